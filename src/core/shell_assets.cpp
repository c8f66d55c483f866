/*
 * Serves the start-page files and hands out injected scripts from tables written by the build, and
 * puts the workspace origin into script text. Every lookup is a linear scan by exact name.
 */
#include "core/shell_assets.hpp"

#include <cstdlib>

namespace bv::core {

namespace {

std::string_view canonical_path(std::string_view path) {
    // Only an exact "/" is mapped; no other normalisation happens, so a path such as
    // "/a/../index.html" matches nothing.
    return path == "/" ? std::string_view{"/index.html"} : path;
}

std::string_view script_named(std::string_view name) {
    for (const auto& file : detail::embedded_scripts()) {
        if (file.name == name) {
            return {reinterpret_cast<const char*>(file.data), file.size};
        }
    }
    // The build embeds every script this file names; a missing one is a broken build.
    std::abort();
}

}  // namespace

std::optional<ShellAsset> find_asset(std::string_view path) {
    path = canonical_path(path);
    for (const auto& file : detail::embedded_pages()) {
        if (file.name == path) {
            // The span covers size bytes, which excludes the NUL that follows the data.
            return ShellAsset{{file.data, file.size}, file.mime};
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> page_script_hash(std::string_view path) {
    // Both "/" and "/index.html" get the hash; every other page gets none.
    if (canonical_path(path) == "/index.html") {
        return detail::embedded_startup_script_hash();
    }
    return std::nullopt;
}

std::string_view navigation_guard_script() {
    return script_named("navigation-guard.js");
}
std::string_view startup_timing_script() {
    return script_named("startup-timing.js");
}
std::string_view bridge_page_script() {
    return script_named("bridge.js");
}
std::string_view bridge_relay_script() {
    return script_named("bridge-relay.js");
}

std::string prepare_injected_script(std::string_view script, std::string_view workspace_origin) {
    std::string out;
    out.reserve(script.size() + workspace_origin.size());
    std::size_t from = 0;
    for (auto at = script.find(kOriginPlaceholder); at != std::string_view::npos;
         at = script.find(kOriginPlaceholder, from)) {
        out.append(script, from, at - from);
        out.append(workspace_origin);
        from = at + kOriginPlaceholder.size();
    }
    out.append(script, from);
    return out;
}

}  // namespace bv::core
