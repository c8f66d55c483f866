# Tests that run a real 32-bit Windows program under 32-bit Wine inside an emulated Debian guest
# (this host cannot execute 32-bit code). Include this file from the plug-in's CMakeLists.txt.
#
#   bv_add_guest_test(NAME <name> EXE <path> [ARGS <arg>...] [FILES <path>...] TIMEOUT <seconds>)
#
# registers a CTest test, labelled "guest", that makes sure the guest image is built (cached in
# BV_GUEST_CACHE, by default brelvanta-gym-desktop/guest in the user's cache folder) and then runs
# `wine <EXE's file name> <ARGS...>` in the guest, in a folder that holds EXE and FILES. EXE and
# FILES are paths (EXE may also be $<TARGET_FILE:target>), all with distinct file names. The test
# prints the program's output and passes when the program exits with 0. TIMEOUT covers one boot and run: under a minute on an idle machine, several when the
# machine is busy; 600 or more is a sound value. The image build, once per cache, is the separate
# test canvas_guest_image, which every guest test requires and which has its own limit. Where this
# user cannot build the image (an ordinary user without subordinate ids), build-image.sh exits
# with 77 and says why, and every guest test is skipped.

# The image takes minutes to build and depends only on the scripts beside this file and the host's
# Debian mirror (build-image.sh rebuilds it when either changes), so it is kept across clones and
# build folders in this project's own folder of the user's cache.
if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
    set(bv_user_cache "$ENV{XDG_CACHE_HOME}")
elseif(DEFINED ENV{HOME} AND IS_ABSOLUTE "$ENV{HOME}")
    set(bv_user_cache "$ENV{HOME}/.cache")
endif()
if(bv_user_cache)
    set(bv_guest_cache_default "${bv_user_cache}/brelvanta-gym-desktop/guest")
else()
    set(bv_guest_cache_default "${CMAKE_BINARY_DIR}/guest-cache")
endif()
set(BV_GUEST_CACHE "${bv_guest_cache_default}" CACHE PATH
    "Folder that keeps the built guest image between test runs")
set(BV_GUEST_DIR "${CMAKE_CURRENT_LIST_DIR}")

if(NOT TEST canvas_guest_image)
    add_test(NAME canvas_guest_image
             COMMAND bash ${BV_GUEST_DIR}/build-image.sh ${BV_GUEST_CACHE})
    set_tests_properties(canvas_guest_image PROPERTIES
        LABELS guest TIMEOUT 3000 FIXTURES_SETUP bv_guest_image SKIP_RETURN_CODE 77)
endif()

function(bv_add_guest_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;EXE;TIMEOUT" "ARGS;FILES")
    if(NOT arg_NAME OR NOT arg_EXE OR NOT arg_TIMEOUT)
        message(FATAL_ERROR "bv_add_guest_test needs NAME, EXE and TIMEOUT")
    endif()
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "bv_add_guest_test: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(arg_TIMEOUT LESS 120)
        message(FATAL_ERROR "bv_add_guest_test: TIMEOUT must allow a boot (at least 120 s)")
    endif()
    # The guest gives up a little before CTest would, so a slow run says why it failed.
    math(EXPR limit "${arg_TIMEOUT} - 20")
    # EXE is a path, or $<TARGET_FILE:target> for a target built here.
    if(arg_EXE MATCHES "^\\$<TARGET_FILE:([^>]+)>$")
        set(program "$<TARGET_FILE_NAME:${CMAKE_MATCH_1}>")
    else()
        get_filename_component(program ${arg_EXE} NAME)
    endif()
    # build-image.sh returns at once when the fixture has already built the image.
    add_test(NAME ${arg_NAME}
             COMMAND sh -c "bash \"$0\" \"$1\" && shift && exec bash \"$@\""
                     ${BV_GUEST_DIR}/build-image.sh ${BV_GUEST_CACHE}
                     ${BV_GUEST_DIR}/run-in-guest.sh --time-limit ${limit} ${BV_GUEST_CACHE}
                     ${arg_EXE} ${arg_FILES} -- ${program} ${arg_ARGS})
    set_tests_properties(${arg_NAME} PROPERTIES
        LABELS guest TIMEOUT ${arg_TIMEOUT} FIXTURES_REQUIRED bv_guest_image
        SKIP_RETURN_CODE 77)
endfunction()

# The guest's own check: a tiny i686 program that must report itself as a native 32-bit process.
find_program(BV_GUEST_MINGW_CC i686-w64-mingw32-gcc)
if(BV_GUEST_MINGW_CC)
    set(hello_exe ${CMAKE_CURRENT_BINARY_DIR}/guest-selftest/hello.exe)
    add_custom_command(
        OUTPUT ${hello_exe}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/guest-selftest
        COMMAND ${BV_GUEST_MINGW_CC} -Wall -Wextra -Wpedantic -Werror -O2 -s
                -o ${hello_exe} ${BV_GUEST_DIR}/selftest/hello.c
        DEPENDS ${BV_GUEST_DIR}/selftest/hello.c
        COMMENT "Building the 32-bit guest self-test program"
        VERBATIM)
    add_custom_target(canvas_guest_selftest_exe ALL DEPENDS ${hello_exe})
    bv_add_guest_test(NAME canvas_guest_selftest EXE ${hello_exe} ARGS "two words" TIMEOUT 900)
else()
    message(WARNING "i686-w64-mingw32-gcc not found: the guest self-test is not built")
endif()
