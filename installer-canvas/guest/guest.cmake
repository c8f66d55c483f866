# Tests that run a real 32-bit Windows program under 32-bit Wine inside an emulated Debian guest
# (this host cannot execute 32-bit code). Include this file from the plug-in's CMakeLists.txt.
#
#   bv_add_guest_test(NAME <name> EXE <path> [ARGS <arg>...] [FILES <path>...] TIMEOUT <seconds>)
#
# registers a CTest test, labelled "guest", that shows what `wine <EXE's file name> <ARGS...>`
# printed in the guest, run in a folder that holds EXE and FILES, and passes when the program
# exited with 0. EXE and FILES are paths (EXE may also be $<TARGET_FILE:target>), all with
# distinct file names. TIMEOUT is what one boot and run may take on a busy machine: 600 or more is
# a sound value; the program itself gets that less the time a boot needs.
#
# Booting the emulated guest costs more than most programs run in it, so every program registered
# here runs in one boot: the test canvas_guest_boot (a fixture every guest test requires) runs them
# one after the other, each in a folder and a Wine prefix of its own, and leaves each outcome in
# the build folder; each test then shows its own. The image is built, once per cache, by the test
# canvas_guest_image, which has its own limit. Where this user cannot build the image (an ordinary
# user without subordinate ids), build-image.sh exits with 77 and says why, and every guest test
# is skipped.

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
    # Started with descriptors 3 to 10 open, as a caller may leave them (`time -o`, make's job
    # server, an editor's terminal): the image builds all the same.
    add_test(NAME canvas_guest_image
             COMMAND bash -c "for n in 3 4 5 6 7 8 9 10; do eval \"exec $n</dev/null\"; done
                              exec bash \"$0\" \"$1\""
                     ${BV_GUEST_DIR}/build-image.sh ${BV_GUEST_CACHE})
    set_tests_properties(canvas_guest_image PROPERTIES
        LABELS guest TIMEOUT 3000 FIXTURES_SETUP bv_guest_image SKIP_RETURN_CODE 77)
    # The same in seconds, with stand-ins for mmdebstrap and the emulator, and a check that
    # neither gets the caller's descriptors.
    add_test(NAME canvas_guest_descriptors
             COMMAND bash ${BV_GUEST_DIR}/selftest/descriptors_test.sh ${BV_GUEST_DIR})
    set_tests_properties(canvas_guest_descriptors PROPERTIES
        LABELS guest TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()

set(BV_GUEST_RESULTS "${CMAKE_CURRENT_BINARY_DIR}/guest-results")
set(BV_GUEST_JOBS "${CMAKE_CURRENT_BINARY_DIR}/guest-jobs")
# The time a boot and a power-off take on a busy machine, beside the programs' own time.
set(bv_guest_boot_allowance 180)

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
    if(NOT arg_NAME MATCHES "^[A-Za-z0-9._-]+$")
        message(FATAL_ERROR "bv_add_guest_test: NAME must be letters, digits, . _ -")
    endif()
    # The program's own limit leaves the time of a boot.
    math(EXPR margin "${arg_TIMEOUT} / 2")
    if(margin GREATER bv_guest_boot_allowance)
        set(margin ${bv_guest_boot_allowance})
    endif()
    math(EXPR program_limit "${arg_TIMEOUT} - ${margin}")
    # EXE is a path, or $<TARGET_FILE:target> for a target built here.
    if(arg_EXE MATCHES "^\\$<TARGET_FILE:([^>]+)>$")
        set(program "$<TARGET_FILE_NAME:${CMAKE_MATCH_1}>")
    else()
        get_filename_component(program ${arg_EXE} NAME)
    endif()
    # One item a line, as run-in-guest.sh --jobs reads it.
    set(job "name ${arg_NAME}\nlimit ${program_limit}\nfile ${arg_EXE}\n")
    foreach(file IN LISTS arg_FILES)
        string(APPEND job "file ${file}\n")
    endforeach()
    string(APPEND job "program ${program}\n")
    foreach(argument IN LISTS arg_ARGS)
        if(argument MATCHES "\n")
            message(FATAL_ERROR "bv_add_guest_test: an argument holds a line break")
        endif()
        string(APPEND job "arg ${argument}\n")
    endforeach()
    file(GENERATE OUTPUT ${BV_GUEST_JOBS}/${arg_NAME}.job CONTENT "${job}")
    set_property(GLOBAL APPEND PROPERTY bv_guest_jobs ${BV_GUEST_JOBS}/${arg_NAME}.job)
    set_property(GLOBAL APPEND PROPERTY bv_guest_program_limits ${program_limit})

    # build-image.sh returns at once when the fixture has already built the image, and exits with
    # 77 again where this user cannot build it.
    add_test(NAME ${arg_NAME}
             COMMAND sh -c "bash \"$0\" \"$1\" && shift && exec bash \"$@\""
                     ${BV_GUEST_DIR}/build-image.sh ${BV_GUEST_CACHE}
                     ${BV_GUEST_DIR}/guest-result.sh ${BV_GUEST_RESULTS} ${arg_NAME})
    set_tests_properties(${arg_NAME} PROPERTIES
        LABELS guest TIMEOUT 60 FIXTURES_REQUIRED "bv_guest_image;bv_guest_boot"
        SKIP_RETURN_CODE 77)
endfunction()

# The one boot that runs every program registered above, made once the directory that included
# this file has registered them all. Its limit is a boot, every program's own limit, and a second
# boot after one that stopped before the guest's init started.
function(bv_add_guest_boot)
    get_property(jobs GLOBAL PROPERTY bv_guest_jobs)
    get_property(limits GLOBAL PROPERTY bv_guest_program_limits)
    if(NOT jobs)
        return()
    endif()
    set(limit ${bv_guest_boot_allowance})
    foreach(program_limit IN LISTS limits)
        math(EXPR limit "${limit} + ${program_limit} + 15")
    endforeach()
    math(EXPR limit "${limit} + ${bv_guest_boot_allowance}")
    math(EXPR test_limit "${limit} + 30")
    add_test(NAME canvas_guest_boot
             COMMAND sh -c "bash \"$0\" \"$1\" && shift && exec bash \"$@\""
                     ${BV_GUEST_DIR}/build-image.sh ${BV_GUEST_CACHE}
                     ${BV_GUEST_DIR}/run-in-guest.sh --jobs ${BV_GUEST_RESULTS}
                     --time-limit ${limit} ${BV_GUEST_CACHE} ${jobs})
    set_tests_properties(canvas_guest_boot PROPERTIES
        LABELS guest TIMEOUT ${test_limit} FIXTURES_REQUIRED bv_guest_image
        FIXTURES_SETUP bv_guest_boot SKIP_RETURN_CODE 77)
endfunction()
cmake_language(DEFER CALL bv_add_guest_boot)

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
    # A boot that panics before the guest's init starts is tried once more, and says so.
    add_test(NAME canvas_guest_boot_retry
             COMMAND bash ${BV_GUEST_DIR}/selftest/boot_retry_test.sh ${BV_GUEST_DIR}
                     ${BV_GUEST_CACHE} ${hello_exe})
    set_tests_properties(canvas_guest_boot_retry PROPERTIES
        LABELS guest TIMEOUT 900 FIXTURES_REQUIRED bv_guest_image SKIP_RETURN_CODE 77)
else()
    message(WARNING "i686-w64-mingw32-gcc not found: the guest self-test is not built")
endif()
