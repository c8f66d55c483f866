# GTK 3 and WebKitGTK (API 4.1): the window and web view of the program. Only
# src/platform/shell/gtk_shell* (the shell and its parts) includes their headers.
pkg_check_modules(BV_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
list(APPEND BV_PLATFORM_DEPS PkgConfig::BV_WEBKIT)
