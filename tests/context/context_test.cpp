/*
 * Pins the Content Security Policy text, the per-page variant that adds a script hash, and the
 * identity, package and security fields that generate_app_context fills in. The connect-src source
 * is the workspace origin. The per-page policy is the context's base policy with one page's hash
 * added to script-src, and that hash is taken from the AssetProvider passed in.
 */
#include "context/context.hpp"

#include <gtest/gtest.h>

#include "identity.hpp"

namespace bv::context {
namespace {

TEST(ContentSecurityPolicy, IsTheEightDirectivesInOrder) {
    EXPECT_EQ(content_security_policy_text("https://workspace.example"),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
              "connect-src https://workspace.example; object-src 'none'; base-uri 'none'; "
              "frame-ancestors 'none'");
}

TEST(ContentSecurityPolicy, ConnectSourceIsTheWorkspaceOriginWithoutPortOrSlash) {
    EXPECT_EQ(workspace_origin(), "https://" + std::string(identity::kWorkspaceHost));
    const AppContext context = generate_app_context({});
    // Searching for the origin followed directly by ';' proves that no port or trailing slash was
    // appended to it.
    EXPECT_NE(
        context.security.content_security_policy.find("connect-src " + workspace_origin() + ";"),
        std::string::npos);
}

TEST(PageContentSecurityPolicy, AddsOnlyThatPagesScriptHash) {
    AssetProvider assets;
    // The stub returns a hash only for /index.html; every other path gets nullopt and must keep
    // the base policy unchanged.
    assets.script_hash = [](std::string_view path) -> std::optional<std::string_view> {
        if (path == "/index.html") {
            return "'sha256-AAAA'";
        }
        return std::nullopt;
    };
    const AppContext context = generate_app_context(std::move(assets));
    const std::string base = context.security.content_security_policy;
    struct Case {
        const char* path;
        std::string expected;
    };
    std::string with_hash = base;
    // The 17 characters of "script-src 'self'" are replaced by the same directive with the hash
    // appended, giving script-src 'self' 'sha256-AAAA'; the other seven directives stay exactly as
    // they were.
    with_hash.replace(with_hash.find("script-src 'self'"), 17, "script-src 'self' 'sha256-AAAA'");
    const Case cases[] = {
        {"/index.html", with_hash}, {"/startup.css", base}, {"/other.html", base}};
    for (const auto& c : cases) {
        EXPECT_EQ(page_content_security_policy(context, c.path), c.expected) << c.path;
    }
}

TEST(AppContext, CarriesTheProgramsIdentity) {
    const AppContext context = generate_app_context({});
    EXPECT_EQ(context.identity.product_name, "Brelvanta Gym");
    EXPECT_EQ(context.identity.main_executable_name, "brelvanta-vkm");
    EXPECT_EQ(context.identity.version, "0.1.3");
    EXPECT_EQ(context.identity.identifier, identity::kAppIdentifier);
    // The braced value is wrapped in parentheses so that its commas are not read as macro argument
    // separators; the vector further down is wrapped for the same reason.
    EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 3}));
    EXPECT_EQ(context.package.package_name, "brelvanta-vkm-desktop");
    EXPECT_EQ(context.package.description,
              "Authenticated Brelvanta VKM desktop workspace and attendance driver host");
    EXPECT_EQ(context.security.capabilities,
              (std::vector<std::string>{"vkm-workspace", "vkm-bootstrap"}));
    EXPECT_FALSE(context.security.freeze_prototype);
    EXPECT_TRUE(context.security.global_page_api);
}

}  // namespace
}  // namespace bv::context
