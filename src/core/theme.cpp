/*
 * Reads the workspace's theme cookie from the main window's web view and turns a theme into the
 * start-page script that sets or clears it.
 */
#include "core/theme.hpp"

#include "identity.hpp"

namespace bv::core {

std::optional<std::string> read_theme_cookie(Window& main_window) {
    const std::string origin = "https://" + std::string(identity::kWorkspaceHost) + "/";
    auto cookies = main_window.cookies(origin);
    if (!cookies)
        return std::nullopt;
    for (const Cookie& cookie : *cookies) {
        if (cookie.name != kThemeCookieName)
            continue;
        if (cookie.value == "dark" || cookie.value == "light")
            return cookie.value;
        // The first cookie by that name decides: any other value gives none, even when a later one
        // holds a valid theme.
        return std::nullopt;
    }
    return std::nullopt;
}

std::string_view theme_script(std::optional<std::string_view> theme) {
    // An empty optional compares unequal to both, so none falls through to removal.
    if (theme == "dark")
        return "document.documentElement.dataset.publicTheme='dark';";
    if (theme == "light")
        return "document.documentElement.dataset.publicTheme='light';";
    return "delete document.documentElement.dataset.publicTheme;";
}

}  // namespace bv::core
