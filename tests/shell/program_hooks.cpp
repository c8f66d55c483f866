/*
 * Test-only hooks: read_program_hooks scans the command line for --test-* switches, and the
 * logging functions append one JSON object per line to a given file. Every write goes through
 * append_line, which holds one process-wide mutex while it opens the file in append mode and
 * writes, so lines from different threads do not interleave. with_inline_probe keeps its edited
 * page in a function-local static, and is_under_origin is the origin test for the loopback
 * workspace.
 */
#include "shell/program_hooks.hpp"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

namespace bv::test {
namespace {

std::mutex log_mutex;

void append_line(const std::filesystem::path& file, const nlohmann::json& line) {
    // The file is reopened on each call, so no handle stays open between writes.
    std::lock_guard lock(log_mutex);
    std::ofstream out(file, std::ios::app);
    out << line.dump() << '\n';
}

// Matches only "name=value": for name "--test-scenario", "--test-scenario=a.json" gives "a.json",
// "--test-scenario=" gives an empty value, and "--test-scenario" or "--test-scenarios=x" give
// nothing.
std::optional<std::string> option(std::string_view argument, std::string_view name) {
    if (argument.size() > name.size() && argument.substr(0, name.size()) == name &&
        argument[name.size()] == '=') {
        return std::string(argument.substr(name.size() + 1));
    }
    return std::nullopt;
}

}  // namespace

ProgramHooks read_program_hooks(int argc, char** argv) {
    ProgramHooks hooks;
    // Starts at 1 to skip the program name; unknown arguments are ignored and a repeated option
    // keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (auto v = option(argument, "--test-record-box")) {
            hooks.box_record = *v;
        } else if (auto v = option(argument, "--test-bridge-log")) {
            hooks.bridge_log = *v;
        } else if (auto v = option(argument, "--test-start-url")) {
            hooks.start_url = *v;
        } else if (auto v = option(argument, "--test-workspace-origin")) {
            hooks.workspace_origin = *v;
        } else if (auto v = option(argument, "--test-scenario")) {
            hooks.scenario = *v;
        } else if (argument == "--test-inline-probe") {
            hooks.inline_probe = true;
        } else if (argument == "--test-busy-task") {
            hooks.busy_task = true;
        }
    }
    return hooks;
}

void record_box(const std::filesystem::path& file, const std::string& caption,
                const std::string& text) {
    append_line(file, {{"caption", caption}, {"text", text}});
}

void log_bridge_call(const std::filesystem::path& file, const platform::BridgeCall& call,
                     const std::expected<std::string, std::string>& answer) {
    nlohmann::json line{{"name", call.name},
                        {"args", call.args_json},
                        {"window", call.window_label},
                        {"url", call.sender_url}};
    // A line carries either "value" or "error", never both.
    if (answer) {
        line["value"] = *answer;
    } else {
        line["error"] = answer.error();
    }
    append_line(file, line);
}

void log_asset(const std::filesystem::path& file, std::string_view path) {
    append_line(file, {{"asset", std::string(path)}});
}

void log_committed(const std::filesystem::path& file, std::string_view url) {
    append_line(file, {{"committed", std::string(url)}});
}

void log_download(const std::filesystem::path& file, const platform::DownloadRequest& request) {
    append_line(file, {{"download", request.file_url},
                       {"page", request.page_url},
                       {"name", request.suggested_name}});
}

std::span<const std::uint8_t> with_inline_probe(std::span<const std::uint8_t> page) {
    static const std::string probed = [page] {
        std::string text(reinterpret_cast<const char*>(page.data()), page.size());
        const std::string probe =
            "<script>window.__BRELVANTA__.invoke('desktop_begin_navigation', {inline: true});"
            "</script>";
        const std::size_t head = text.find("</head>");
        // Without "</head>" the probe goes at the very start of the page.
        text.insert(head == std::string::npos ? 0 : head, probe);
        return text;
    }();
    return {reinterpret_cast<const std::uint8_t*>(probed.data()), probed.size()};
}

bool is_under_origin(const std::string& url, const std::string& origin) {
    return url == origin || url.rfind(origin + "/", 0) == 0;
}

}  // namespace bv::test
