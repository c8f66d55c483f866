# libudev: the device inventory reader detection walks (the present USB fingerprint readers).
pkg_check_modules(BV_UDEV REQUIRED IMPORTED_TARGET libudev)
list(APPEND BV_PLATFORM_DEPS PkgConfig::BV_UDEV)
# libfprint's version, reported as the driver version of the readers it drives. Only the one
# file that reports it sees the definition, so a libfprint update rebuilds nothing else.
pkg_check_modules(BV_UDEV_LIBFPRINT REQUIRED libfprint-2)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/platform/device_inventory_udev.cpp
    PROPERTIES COMPILE_DEFINITIONS "BV_LIBFPRINT_VERSION=\"${BV_UDEV_LIBFPRINT_VERSION}\"")
# umockdev fakes udev devices for the tests (test beds, no root, no hardware); tests only.
if(BV_BUILD_TESTS)
    pkg_check_modules(BV_UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
    list(APPEND BV_TEST_PEER_DEPS PkgConfig::BV_UMOCKDEV)
    # bv_umockdev_tests(<target> <source>): a test program that fakes udev devices, so it runs with
    # umockdev's preload library, for the test list as well. Its source is not named *_test.cpp, so
    # the plain test programs do not pick it up. In a sanitizer build with g++, which links the
    # sanitizer's runtime as a shared library, that runtime must come first among the preloaded
    # libraries; clang links it into the program itself.
    set(bv_umockdev_preload libumockdev-preload.so.0)
    if(BV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                        OUTPUT_VARIABLE bv_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
        set(bv_umockdev_preload ${bv_asan_runtime}:${bv_umockdev_preload})
    endif()
    function(bv_umockdev_tests name source)
        add_executable(${name} ${source})
        target_link_libraries(${name} PRIVATE bv_test_peers GTest::gtest_main GTest::gmock)
        set_target_properties(${name} PROPERTIES
                              CROSSCOMPILING_EMULATOR "env;LD_PRELOAD=${bv_umockdev_preload}")
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit
                             DISCOVERY_TIMEOUT 60)
    endfunction()
endif()
