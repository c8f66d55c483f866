/*
 * Builds the compiled-in application context: identity and package constants, security settings
 * whose policy text comes from a fixed directive table, the injected asset provider, and the
 * embedded window icons. `content_security_policy_text` joins the table, putting the workspace
 * origin wherever a directive has no sources of its own. `page_content_security_policy` starts
 * from the policy stored in the context and, per served page, inserts that page's script hash from
 * the asset provider. The context therefore needs the provider given to `generate_app_context`
 * before any page policy can carry a hash.
 */
#include "context/context.hpp"

#include <utility>

#include "context/window_icons.hpp"
#include "identity.hpp"

namespace bv::context {
namespace {

struct Directive {
    std::string_view name;
    std::string_view sources;  // empty: the workspace origin
};

constexpr Directive kDirectives[] = {
    {"default-src", "'self'"}, {"script-src", "'self'"},      {"style-src", "'self'"},
    {"img-src", "'self'"},     {"connect-src", ""},           {"object-src", "'none'"},
    {"base-uri", "'none'"},    {"frame-ancestors", "'none'"},
};

constexpr std::string_view kDescription =
    "Authenticated Brelvanta VKM desktop workspace and attendance driver host";

// The version text is a build constant of the form "major.minor.patch".
SemanticVersion parse_version(std::string_view text) {
    // Digits build up the current part and each dot moves on to the next part. A third dot or any
    // other character ends the parse, and parts never reached stay zero. So "1.2.3" gives 1.2.3,
    // "1.2" gives 1.2.0, and "1.2.3-rc" stops at '-' with 1.2.3.
    SemanticVersion version;
    std::uint32_t* parts[] = {&version.major, &version.minor, &version.patch};
    std::size_t index = 0;
    for (char c : text) {
        if (c == '.') {
            if (++index == 3) {
                break;
            }
        } else if (c >= '0' && c <= '9') {
            *parts[index] = *parts[index] * 10 + static_cast<std::uint32_t>(c - '0');
        } else {
            break;
        }
    }
    return version;
}

}  // namespace

std::string workspace_origin() {
    return "https://" + std::string(identity::kWorkspaceHost);
}

std::string content_security_policy_text(std::string_view origin) {
    std::string policy;
    for (const auto& directive : kDirectives) {
        if (!policy.empty()) {
            policy += "; ";
        }
        policy += directive.name;
        policy += ' ';
        policy += directive.sources.empty() ? origin : directive.sources;
    }
    return policy;
}

// The hash is looked up only when `extend_policy` is set and the provider's `script_hash` is
// callable. A missing or empty hash, or a base without "script-src 'self'", returns the base
// unchanged.
std::string page_content_security_policy(const AppContext& context, std::string_view path) {
    const std::string& base = context.security.content_security_policy;
    std::optional<std::string_view> hash;
    if (context.security.extend_policy && context.assets.script_hash) {
        hash = context.assets.script_hash(path);
    }
    if (!hash || hash->empty()) {
        return base;
    }
    // script-src is followed by the next directive's separator.
    constexpr std::string_view kScriptSrc = "script-src 'self'";
    const std::size_t at = base.find(kScriptSrc);
    if (at == std::string::npos) {
        return base;
    }
    // The source is put together first: GCC 12 at -O3 mistakes " " + string for an overlapping
    // copy.
    std::string source;
    source.reserve(hash->size() + 1);
    source.push_back(' ');
    source.append(*hash);
    std::string policy = base;
    // Inserting right after "'self'" keeps the hash inside the directive: "script-src 'self';
    // style-src" becomes "script-src 'self' H; style-src".
    policy.insert(at + kScriptSrc.size(), source);
    return policy;
}

AppContext generate_app_context(AssetProvider assets) {
    AppContext context;
    context.identity = Identity{
        .product_name = std::string(identity::kProductName),
        .main_executable_name = "brelvanta-vkm",
        .version = std::string(identity::kVersion),
        .identifier = std::string(identity::kAppIdentifier),
        .frontend_folder = "../shell",
        .bundle_icons = {"brelvanta.ico"},
    };
    // With `extend_policy` on, every served page goes through `page_content_security_policy`
    // above. The base text here is built once from the workspace origin.
    context.security = SecuritySettings{
        .content_security_policy = content_security_policy_text(workspace_origin()),
        .freeze_prototype = false,
        .extend_policy = true,
        .file_protocol = false,
        .capabilities = {"vkm-workspace", "vkm-bootstrap"},
        .global_page_api = true,
    };
    context.package = PackageInfo{
        .name = std::string(identity::kProductName),
        .version = parse_version(identity::kVersion),
        .authors = "",
        .description = std::string(kDescription),
        .package_name = "brelvanta-vkm-desktop",
    };
    context.assets = std::move(assets);
    context.window_icons = embedded_window_icons();
    return context;
}

}  // namespace bv::context
