# The real program (its test variant) under a virtual X display with its own D-Bus session, the
# display, the bus and what it activates with a home and XDG folders of their own
# (tests/e2e/own_folders.py):
# hidden at start, single instance, the start-up error box, the page bridge and its frames, the
# start page's protection from framing, and a window closed by another client. Label "shell".
# The program is defined after the tests (cmake/program.cmake); its file is resolved later.
if(BV_TEST_BUILD AND NOT BV_SANITIZE AND EXISTS ${CMAKE_SOURCE_DIR}/src/main.cpp)
    find_program(BV_XVFB_RUN xvfb-run)
    find_program(BV_DBUS_RUN_SESSION dbus-run-session)
    find_package(Python3 COMPONENTS Interpreter)
    if(BV_XVFB_RUN AND BV_DBUS_RUN_SESSION AND Python3_Interpreter_FOUND)
        # The start page sends the window to the workspace host: that case runs in the network
        # namespace of the end-to-end test, where the host is 127.0.0.1 and nothing else exists,
        # so no name is ever looked up outside.
        find_program(BV_SHELL_UNSHARE unshare)
        foreach(case second_launch launch_while_ending refused_protected_folder
                     bridge_and_frames start_page_not_framable start_page_inline_script
                     failed_start_cleans_up closed_by_another_client)
            set(bv_shell_prefix "")
            if(case STREQUAL "second_launch" OR case STREQUAL "launch_while_ending"
               OR case STREQUAL "start_page_inline_script")
                set(bv_shell_prefix ${CMAKE_SOURCE_DIR}/tests/e2e/new_namespaces.sh -n -m --
                    ${CMAKE_SOURCE_DIR}/tests/e2e/in_namespace.sh ${BV_WORKSPACE_HOST})
            endif()
            add_test(NAME shell.${case}
                     COMMAND ${bv_shell_prefix} ${Python3_EXECUTABLE}
                             ${CMAKE_SOURCE_DIR}/tests/e2e/own_folders.py
                             ${BV_XVFB_RUN} -a -s "-screen 0 1600x1000x24"
                             ${BV_DBUS_RUN_SESSION} -- ${Python3_EXECUTABLE}
                             ${CMAKE_CURRENT_LIST_DIR}/shell_test.py ${case}
                             $<TARGET_FILE:brelvanta_vkm_desktop_test>)
            # Where the system refuses this user the namespaces, the cases in them are skipped.
            set_tests_properties(shell.${case} PROPERTIES LABELS shell TIMEOUT 120
                                 SKIP_RETURN_CODE 77
                                 PASS_REGULAR_EXPRESSION "passed: ${case}")
        endforeach()
    else()
        message(WARNING "xvfb-run, dbus-run-session or python3 missing: no shell tests")
    endif()
endif()
