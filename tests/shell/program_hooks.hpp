// Hooks compiled into the test variant of the program only (brelvanta_vkm_desktop_test): they
// record the start-up error box instead of showing it, log every page call with its answer and
// every download request, and let a test serve its pages from a loopback origin that the window
// then treats as the workspace. The shipped program has none of this code.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell/gtk_shell.hpp"

namespace bv::test {

struct ProgramHooks {
    // --test-record-box=<file>: the error box's caption and text are written there.
    std::optional<std::filesystem::path> box_record;
    // --test-bridge-log=<file>: one JSON line per page call answered, per download request, per
    // file the asset scheme was asked for and per main-frame document committed.
    std::optional<std::filesystem::path> bridge_log;
    // --test-start-url=<url>: the window's first page.
    std::optional<std::string> start_url;
    // --test-workspace-origin=<origin>: the origin the injected scripts and the window's
    // navigation rule take for the workspace.
    std::optional<std::string> workspace_origin;
    // --test-inline-probe: the start page is served with an inline script added (under its own
    // content security policy), which would call desktop_begin_navigation with {"inline": true}.
    bool inline_probe = false;
    // --test-busy-task: a task that holds the runtime for a minute from the start, as a command
    // waiting on the workspace or a reader would.
    bool busy_task = false;
    // --test-scenario=<file>: the scripted hardware (shell/program_scenario.hpp).
    std::optional<std::filesystem::path> scenario;
};

ProgramHooks read_program_hooks(int argc, char** argv);

void record_box(const std::filesystem::path& file, const std::string& caption,
                const std::string& text);

void log_bridge_call(const std::filesystem::path& file, const platform::BridgeCall& call,
                     const std::expected<std::string, std::string>& answer);
void log_asset(const std::filesystem::path& file, std::string_view path);
// A main-frame document the window committed and shows.
void log_committed(const std::filesystem::path& file, std::string_view url);
void log_download(const std::filesystem::path& file, const platform::DownloadRequest& request);

// The start page's bytes with the inline probe script added before "</head>"; the copy lives for
// the rest of the process.
std::span<const std::uint8_t> with_inline_probe(std::span<const std::uint8_t> page);

// True for `url` on exactly `origin` ("http://127.0.0.1:8000").
bool is_under_origin(const std::string& url, const std::string& origin);

}  // namespace bv::test
