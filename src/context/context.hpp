// The program's compiled-in configuration: who the program is (name, version, identifier,
// package information), the content security policy of its local pages, the embedded start-page
// assets it serves, and the window icons. Built once per process by `generate_app_context`,
// before the shell starts, and read-only from then on.
//
// Promises:
// - Building has no failure path: every value is a constant of the build.
// - The policy text is one line of eight directives in a fixed order; the only per-page addition
//   is the script hash the assets hold for that page, appended to "script-src".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::context {

// One embedded file as the shell serves it.
struct ServedAsset {
    std::span<const std::uint8_t> bytes;
    std::string_view mime;
};

// The start page's files, embedded at build time. `find` takes a path with a leading "/";
// `script_hash` gives the page's script hash in policy form ("'sha256-…'"), if it has one.
struct AssetProvider {
    std::function<std::optional<ServedAsset>(std::string_view path)> find;
    std::function<std::optional<std::string_view>(std::string_view path)> script_hash;
};

struct SemanticVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Identity {
    std::string product_name;
    std::string main_executable_name;
    std::string version;
    std::string identifier;
    std::string frontend_folder;
    std::vector<std::string> bundle_icons;
};

struct SecuritySettings {
    std::string content_security_policy;
    bool freeze_prototype = false;
    // The shell adds the page's script hashes to the policy of every local page it serves.
    bool extend_policy = true;
    // No protocol serves local files by their path.
    bool file_protocol = false;
    std::vector<std::string> capabilities;
    bool global_page_api = true;
};

// One square window icon, PNG bytes.
struct WindowIcon {
    int size = 0;
    std::span<const std::uint8_t> png;
};

struct AppContext {
    Identity identity;
    SecuritySettings security;
    PackageInfo package;
    AssetProvider assets;
    // Largest last; empty when the build had no icon source.
    std::vector<WindowIcon> window_icons;
};

// The icon sizes of the program's icon group.
inline constexpr int kIconSizes[] = {16, 20, 24, 32, 40, 48, 64, 128, 256};

// "https://" and the workspace host: no port, no path, no trailing "/".
std::string workspace_origin();

// The eight directives joined by "; ".
std::string content_security_policy_text(std::string_view workspace_origin);

// The policy a served HTML page carries: the context's policy with the page's script hash, when
// the assets hold one, appended to "script-src".
std::string page_content_security_policy(const AppContext& context, std::string_view path);

AppContext generate_app_context(AssetProvider assets);

}  // namespace bv::context
