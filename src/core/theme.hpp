// The workspace's colour theme carried over to the start page, so the window never flashes the
// wrong colours before the workspace opens. The theme is the workspace's own cookie
// "brelvanta_theme" ("dark" or "light", exactly); anything else means the system preference.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/window.hpp"

namespace bv::core {

inline constexpr std::string_view kThemeCookieName = "brelvanta_theme";

// "dark", "light" or none, from the first theme cookie the web view holds for the workspace
// origin. Never fails: a cookie read that fails gives none. Blocks on the web view, so it runs on
// a worker, never on the UI thread.
std::optional<std::string> read_theme_cookie(Window& main_window);

// The start-page script for a theme: sets the page's theme to "dark" or "light", or removes it
// for any other text or none.
std::string_view theme_script(std::optional<std::string_view> theme);

}  // namespace bv::core
