# libfprint 2: the system's fingerprint library, which fills the biometric framework port on Linux
# (src/platform/winbio_fprint*). Its calls run on the GTK main loop.
pkg_check_modules(BV_FPRINT REQUIRED IMPORTED_TARGET libfprint-2)
list(APPEND BV_PLATFORM_DEPS PkgConfig::BV_FPRINT)
