# libsecret: the credential store of the program (Secret Service over the session bus).
pkg_check_modules(BV_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
list(APPEND BV_PLATFORM_DEPS PkgConfig::BV_SECRET)
