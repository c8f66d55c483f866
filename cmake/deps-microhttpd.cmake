# libmicrohttpd (with its TLS support): the fake access-control terminal of the tests. Its own
# Digest check verifies the client's answers independently of the client's code.
if(BV_BUILD_TESTS)
    pkg_check_modules(BV_MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
    list(APPEND BV_TEST_PEER_DEPS PkgConfig::BV_MICROHTTPD)
endif()
