# Test peers are included by their folder ("peers/fake_window.hpp"), so tests/ joins the include
# path of everything linked with bv_test_peers.
if(BV_BUILD_TESTS AND NOT TARGET bv_tests_include_runtime)
    add_library(bv_tests_include_runtime INTERFACE)
    target_include_directories(bv_tests_include_runtime INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    list(APPEND BV_TEST_PEER_DEPS bv_tests_include_runtime)
endif()
