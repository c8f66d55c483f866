# nghttp2's library, which the HTTP library already speaks HTTP/2 with: the test peers use it for a
# workspace stand-in that speaks HTTP/2. Only the test peers use it.
if(BV_BUILD_TESTS)
    pkg_check_modules(BV_NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
    list(APPEND BV_TEST_PEER_DEPS PkgConfig::BV_NGHTTP2)
endif()
