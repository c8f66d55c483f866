# The shipped program installed into a fresh prefix (cmake --install), from this build and from
# scripts/run's (install.tests_off_build below makes it): the desktop entry and the metainfo
# validated, the icons and the program's own files in place, the readers' udev rule checked
# against the libfprint list it was made from, and the installed program started from its
# entry under a virtual display, with its own D-Bus session, inside network and mount namespaces
# the test makes itself (tests/e2e/new_namespaces.sh: as root, or as an ordinary user inside a user
# namespace of its own; skipped where the system refuses them), until its start page's first page
# call, with a home and XDG folders of its own (tests/e2e/own_folders.py), leaving the user's home
# as it was (tests/e2e/in_namespace.sh). Label "install".
if(NOT BV_SANITIZE AND EXISTS ${CMAKE_SOURCE_DIR}/src/main.cpp)
    find_program(BV_INSTALL_UNSHARE unshare)
    find_program(BV_INSTALL_XVFB_RUN xvfb-run)
    find_program(BV_INSTALL_DBUS_RUN_SESSION dbus-run-session)
    find_program(BV_INSTALL_DESKTOP_FILE_VALIDATE desktop-file-validate)
    find_program(BV_INSTALL_APPSTREAMCLI appstreamcli)
    find_package(Python3 COMPONENTS Interpreter)
    if(BV_INSTALL_UNSHARE AND BV_INSTALL_XVFB_RUN AND BV_INSTALL_DBUS_RUN_SESSION
       AND BV_INSTALL_DESKTOP_FILE_VALIDATE AND BV_INSTALL_APPSTREAMCLI
       AND Python3_Interpreter_FOUND)
        add_test(NAME install.prefix
                 COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/new_namespaces.sh -n -m --
                         ${CMAKE_SOURCE_DIR}/tests/e2e/in_namespace.sh ${BV_WORKSPACE_HOST}
                         ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/own_folders.py
                         ${BV_INSTALL_XVFB_RUN} -a -s "-screen 0 1600x1000x24"
                         ${BV_INSTALL_DBUS_RUN_SESSION} -- ${Python3_EXECUTABLE}
                         ${CMAKE_CURRENT_LIST_DIR}/install_test.py ${CMAKE_COMMAND}
                         ${CMAKE_BINARY_DIR} ${BV_APP_IDENTIFIER} ${BV_WORKSPACE_HOST}
                         ${BV_LIBFPRINT_READER_LIST})
        set_tests_properties(install.prefix PROPERTIES LABELS install TIMEOUT 180
                             SKIP_RETURN_CODE 77
                             PASS_REGULAR_EXPRESSION "passed: install")
    else()
        message(WARNING "unshare, xvfb-run, dbus-run-session, desktop-file-validate, appstreamcli "
                        "or python3 missing: no install test")
    endif()
endif()

# The build scripts/run makes, configured and built as it does: with the tests off, no test and
# no test-only library. The build stays for install.prefix, which installs it as the README says
# (the one build of the program without the tests; a later run rebuilds only what changed).
# Warnings are errors there when they are here. Its compile commands are then this build's own, so
# through a compiler cache it takes this build's objects instead of compiling them again; ccache
# rewrites paths relative to the build folder, so a folder as deep as this one's
# (scripts/test uses build/tests-off beside build/test) makes the commands match word for word.
set(BV_TESTS_OFF_BUILD ${CMAKE_BINARY_DIR}/tests-off-build CACHE PATH
    "Folder of the build install.tests_off_build makes as scripts/run does")
set(bv_run_build ${BV_TESTS_OFF_BUILD})
add_test(NAME install.tests_off_build
         COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DBINARY=${bv_run_build}
                 "-DGENERATOR=${CMAKE_GENERATOR}"
                 -DCXX=${CMAKE_CXX_COMPILER} -DC=${CMAKE_C_COMPILER} -DWERROR=${BV_WERROR}
                 -P ${CMAKE_CURRENT_LIST_DIR}/tests_off.cmake)
set_tests_properties(install.tests_off_build PROPERTIES LABELS install TIMEOUT 1800
                     PASS_REGULAR_EXPRESSION "passed: tests_off" FIXTURES_SETUP run_build)
if(TEST install.prefix)
    set_property(TEST install.prefix APPEND PROPERTY FIXTURES_REQUIRED run_build)
    set_property(TEST install.prefix APPEND PROPERTY ENVIRONMENT BV_RUN_BUILD=${bv_run_build})
endif()

# scripts/run's -D settings stay from one run to the next (a stand-in cmake, nothing is built).
add_test(NAME install.run_settings_stay
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_settings_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(install.run_settings_stay PROPERTIES LABELS install TIMEOUT 60
                     PASS_REGULAR_EXPRESSION "passed: run_settings")
