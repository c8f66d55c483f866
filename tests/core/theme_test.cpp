/*
 * Checks read_theme_cookie and theme_script. The cookie table shows that only the exact lowercase
 * cookie name with exactly "dark" or "light" gives a theme, that the first such cookie decides
 * even when its value is unknown, and that a failed cookie read gives none. Each read makes
 * exactly one cookies call, for the root of the workspace host. theme_script maps any optional
 * theme to one of three fixed scripts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/theme.hpp"
#include "fake_window.hpp"
#include "identity.hpp"

namespace bv::core {
namespace {

TEST(ThemeCookie, FirstThemeCookieDecides) {
    using Cookies = std::vector<Cookie>;
    const Cookie session{"__Host-vkm_session", "opaque-test-value", true, true};
    struct Case {
        const char* name;
        std::expected<Cookies, WindowError> cookies;
        std::optional<std::string> theme;
    };
    const Case cases[] = {
        {"dark", Cookies{{"brelvanta_theme", "dark"}}, "dark"},
        {"light after another cookie", Cookies{session, {"brelvanta_theme", "light"}}, "light"},
        {"capital letter", Cookies{{"brelvanta_theme", "Dark"}}, std::nullopt},
        {"trailing space", Cookies{{"brelvanta_theme", "dark "}}, std::nullopt},
        {"other value", Cookies{{"brelvanta_theme", "system"}}, std::nullopt},
        {"first of two decides", Cookies{{"brelvanta_theme", "light"}, {"brelvanta_theme", "dark"}},
         "light"},
        {"first of two is unknown",
         Cookies{{"brelvanta_theme", "blue"}, {"brelvanta_theme", "dark"}}, std::nullopt},
        {"name differs in case", Cookies{{"Brelvanta_Theme", "dark"}}, std::nullopt},
        {"no theme cookie", Cookies{session}, std::nullopt},
        {"cookie read fails", std::unexpected(WindowError::timed_out), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh window per case, so calls() holds only this case's cookie read.
        test::FakeWindow window("main", "brelvanta://localhost/index.html");
        window.set_cookies(c.cookies);
        EXPECT_EQ(read_theme_cookie(window), c.theme);
        // The cookies are read for the workspace host over https, not for the window's own URL.
        EXPECT_EQ(window.calls(),
                  std::vector<std::string>{"cookies https://" +
                                           std::string(identity::kWorkspaceHost) + "/"});
    }
}

TEST(ThemeScript, ThreeFixedScripts) {
    const std::string dark = "document.documentElement.dataset.publicTheme='dark';";
    const std::string light = "document.documentElement.dataset.publicTheme='light';";
    const std::string none = "delete document.documentElement.dataset.publicTheme;";
    struct Case {
        std::optional<std::string_view> theme;
        std::string script;
    };
    // Any value but exact "dark" or "light", including an empty or absent one, maps to the delete
    // script.
    const Case cases[] = {
        {"dark", dark}, {"light", light}, {"Dark", none},
        {"", none},     {"blue", none},   {std::nullopt, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.theme.value_or("(none)"));
        EXPECT_EQ(theme_script(c.theme), c.script);
    }
}

}  // namespace
}  // namespace bv::core
