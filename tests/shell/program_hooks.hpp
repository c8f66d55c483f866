// Hooks compiled into the test variant of the program only (brelvanta_vkm_desktop_test): they
// record the start-up error box instead of showing it, log every page call with its answer and
// every download request, and let a test serve its pages from a loopback origin that the window
// then treats as the workspace. The shipped program has none of this code.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk_shell.hpp"

namespace bv::test {

struct ProgramHooks {
    // --test-record-box=<file>: the error box's caption and text are written there.
    std::optional<std::filesystem::path> box_record;
    // --test-bridge-log=<file>: one JSON line per page call answered, per download request and
    // per file the asset scheme was asked for.
    std::optional<std::filesystem::path> bridge_log;
    // --test-start-url=<url>: the window's first page.
    std::optional<std::string> start_url;
    // --test-workspace-origin=<origin>: the origin the injected scripts and the window's
    // navigation rule take for the workspace.
    std::optional<std::string> workspace_origin;
    // --test-busy-task: a task that holds the runtime for a minute from the start, as a command
    // waiting on the workspace or a reader would.
    bool busy_task = false;
};

ProgramHooks read_program_hooks(int argc, char** argv);

void record_box(const std::filesystem::path& file, const std::string& caption,
                const std::string& text);

void log_bridge_call(const std::filesystem::path& file, const platform::BridgeCall& call,
                     const std::expected<std::string, std::string>& answer);
void log_asset(const std::filesystem::path& file, std::string_view path);
void log_download(const std::filesystem::path& file, const platform::DownloadRequest& request);

// True for `url` on exactly `origin` ("http://127.0.0.1:8000").
bool is_under_origin(const std::string& url, const std::string& origin);

}  // namespace bv::test
