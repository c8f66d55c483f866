# cpp-httplib as Debian builds it: a compiled library whose header must see the same OpenSSL,
# zlib and brotli switches as the library, which pkg-config supplies. Only the test peers use it.
if(BV_BUILD_TESTS)
    pkg_check_modules(BV_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    list(APPEND BV_TEST_PEER_DEPS PkgConfig::BV_HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
endif()
