# GLib: GUri parses every URL the navigation policy judges.
pkg_check_modules(BV_GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
list(APPEND BV_CORE_DEPS PkgConfig::BV_GLIB)
