// The files of the start page and the scripts injected into the main window, embedded into the
// program at build time. Served files are found by their path with a leading "/"; the lookup
// never touches the file system, so no path can reach anything but these files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/navigation_policy.hpp"

namespace bv::core {

// The shell serves the start page as "<kAssetScheme>://localhost/index.html" (the scheme is
// declared with the navigation rules); the navigation guard recognises the start page by it.

// What the injected scripts hold where the workspace origin goes.
inline constexpr std::string_view kOriginPlaceholder = "__ZQ_NATIVE_ORIGIN__";

struct ShellAsset {
    std::span<const std::uint8_t> bytes;
    std::string_view mime;
};

// A served file by path ("/startup.css"); "/" names "/index.html". Injected scripts are not
// served.
std::optional<ShellAsset> find_asset(std::string_view path);

// The script hash, in content-security-policy form ("'sha256-…'"), that the page at `path`
// needs in its script-src: the start page's "startup.js", computed when the program was built.
std::optional<std::string_view> page_script_hash(std::string_view path);

// The injected scripts, before their origin is put in.
std::string_view navigation_guard_script();
std::string_view startup_timing_script();
// The command bridge: the page-visible part (the global `__BRELVANTA__`) and the relay that
// runs in the private script world. Neither holds the origin placeholder.
std::string_view bridge_page_script();
std::string_view bridge_relay_script();

// `script` with every occurrence of the placeholder replaced by `workspace_origin`
// ("https://" and the workspace host, no port, no trailing slash).
std::string prepare_injected_script(std::string_view script, std::string_view workspace_origin);

namespace detail {
// The table written by the build.
struct EmbeddedFile {
    std::string_view name;
    std::string_view mime;
    const unsigned char* data;  // followed by a NUL that `size` does not count
    std::size_t size;
};
std::span<const EmbeddedFile> embedded_pages();
std::span<const EmbeddedFile> embedded_scripts();
std::string_view embedded_startup_script_hash();
}  // namespace detail

}  // namespace bv::core
