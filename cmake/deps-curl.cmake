# libcurl (OpenSSL flavour) for the workspace API client.
pkg_check_modules(BV_CURL REQUIRED IMPORTED_TARGET libcurl)
list(APPEND BV_CORE_DEPS PkgConfig::BV_CURL)
