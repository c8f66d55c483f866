# The real program (its test variant) end to end, under a virtual X display with its own D-Bus
# session, inside network and mount namespaces the test makes itself (new_namespaces.sh: as root,
# or as an ordinary user inside a user namespace of its own; skipped where the system refuses
# them). The display, the bus and what it activates get a home and XDG folders of their own
# (own_folders.py), and a test that changes the user's home fails (in_namespace.sh). The watchdog
# test: the start page opens the workspace, nothing answers for the workspace host, and the load
# watchdog brings the window back to the start page, whose next open reports the failure; it waits
# the real 15 seconds. The navigation test and the front desk test run fake hosts on
# 127.0.0.1:443. Label "e2e".
if(BV_TEST_BUILD AND NOT BV_SANITIZE AND EXISTS ${CMAKE_SOURCE_DIR}/src/main.cpp)
    find_program(BV_E2E_UNSHARE unshare)
    set(bv_e2e_namespaces ${CMAKE_CURRENT_LIST_DIR}/new_namespaces.sh)
    # Where the system refuses the namespaces, a test in them is skipped and says why.
    add_test(NAME e2e.namespaces_refused
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/namespaces_refused_test.sh ${bv_e2e_namespaces})
    set_tests_properties(e2e.namespaces_refused PROPERTIES LABELS e2e TIMEOUT 30
                         PASS_REGULAR_EXPRESSION "passed: namespaces_refused")
    find_program(BV_E2E_IP ip PATHS /usr/sbin /sbin)
    find_program(BV_E2E_XVFB_RUN xvfb-run)
    find_program(BV_E2E_DBUS_RUN_SESSION dbus-run-session)
    find_package(Python3 COMPONENTS Interpreter)
    if(BV_E2E_UNSHARE AND BV_E2E_IP AND BV_E2E_XVFB_RUN AND BV_E2E_DBUS_RUN_SESSION
       AND Python3_Interpreter_FOUND)
        # What runs a test script under its display and bus, with folders of its own.
        set(bv_e2e_display ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/own_folders.py
                           ${BV_E2E_XVFB_RUN} -a -s "-screen 0 1600x1000x24"
                           ${BV_E2E_DBUS_RUN_SESSION} -- ${Python3_EXECUTABLE})
        # The watch over the user's home itself: a write there fails and never reaches it, a
        # write to the build folder passes.
        add_test(NAME e2e.home_check
                 COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/home_check_test.sh
                         ${CMAKE_CURRENT_LIST_DIR})
        set_tests_properties(e2e.home_check PROPERTIES LABELS e2e TIMEOUT 30 SKIP_RETURN_CODE 77
                             PASS_REGULAR_EXPRESSION "passed: home_check")
        add_test(NAME e2e.workspace_watchdog
                 COMMAND ${bv_e2e_namespaces} -n -m --
                         ${CMAKE_CURRENT_LIST_DIR}/in_namespace.sh ${BV_WORKSPACE_HOST}
                         ${bv_e2e_display} ${CMAKE_CURRENT_LIST_DIR}/workspace_watchdog.py
                         $<TARGET_FILE:brelvanta_vkm_desktop_test> ${BV_WORKSPACE_HOST})
        set_tests_properties(e2e.workspace_watchdog PROPERTIES LABELS e2e TIMEOUT 180
                             SKIP_RETURN_CODE 77
                             PASS_REGULAR_EXPRESSION "passed: workspace_watchdog")
        # Main-window navigation against a fake workspace and a fake foreign host on
        # 127.0.0.1:443, with a certificate authority of the test's own bound over the system
        # bundle inside the mount namespace.
        set(bv_e2e_foreign_host "files.elsewhere.example")
        add_test(NAME e2e.navigation
                 COMMAND ${bv_e2e_namespaces} -n -m --
                         ${CMAKE_CURRENT_LIST_DIR}/in_namespace.sh
                         "${BV_WORKSPACE_HOST},${bv_e2e_foreign_host}"
                         ${bv_e2e_display} ${CMAKE_CURRENT_LIST_DIR}/navigation.py
                         $<TARGET_FILE:brelvanta_vkm_desktop_test> ${BV_WORKSPACE_HOST}
                         ${bv_e2e_foreign_host})
        set_tests_properties(e2e.navigation PROPERTIES LABELS e2e TIMEOUT 240
                             SKIP_RETURN_CODE 77
                             PASS_REGULAR_EXPRESSION "passed: navigation")
        # A day at the front desk: every page command against a fake workspace and a fake
        # terminal, with a simulated sensor, in its own PID namespace too so that everything it
        # started ends with it; in a zone that is not UTC, as the program's times are tested.
        include(${CMAKE_SOURCE_DIR}/tests/local_zone.cmake)
        include(${CMAKE_CURRENT_LIST_DIR}/front_desk_peers.cmake OPTIONAL)
        # The road's look in the namespaces it runs in: a secret left in the private temporary
        # folders, the web view's folder or encoded in the program's output is found and named,
        # and nothing of it stays on the machine.
        if(TARGET bv_e2e_front_desk_peers)
            add_test(NAME e2e.private_folders
                     COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/private_folders_test.sh
                             ${CMAKE_CURRENT_LIST_DIR} $<TARGET_FILE:bv_e2e_front_desk_peers>)
            set_tests_properties(e2e.private_folders PROPERTIES LABELS e2e TIMEOUT 60
                                 SKIP_RETURN_CODE 77 PASS_REGULAR_EXPRESSION
                                 "passed: private_folders")
        endif()
        find_program(BV_E2E_IMPORT import)
        if(TARGET bv_e2e_front_desk_peers AND BV_E2E_IMPORT)
            add_test(NAME e2e.front_desk
                     COMMAND ${bv_e2e_namespaces} -n -m -p -f --mount-proc --
                             ${CMAKE_CURRENT_LIST_DIR}/in_namespace.sh ${BV_WORKSPACE_HOST}
                             ${bv_e2e_display} ${CMAKE_CURRENT_LIST_DIR}/front_desk.py
                             $<TARGET_FILE:brelvanta_vkm_desktop_test>
                             $<TARGET_FILE:bv_e2e_front_desk_peers> ${BV_WORKSPACE_HOST}
                             ${CMAKE_BINARY_DIR}/e2e-front-desk.png ${BV_APP_IDENTIFIER})
            set_tests_properties(e2e.front_desk PROPERTIES LABELS e2e TIMEOUT 300
                                 SKIP_RETURN_CODE 77 ENVIRONMENT "TZ=${BV_TEST_LOCAL_ZONE}"
                                 PASS_REGULAR_EXPRESSION "passed: front_desk")
        endif()
    else()
        message(WARNING "unshare, ip, xvfb-run, dbus-run-session or python3 missing: no e2e test")
    endif()
endif()

# The front-desk road's look for secrets and its blanking, tested on their own in every build (the
# sanitizer build's unit tests too).
if(TARGET test_e2e_front_desk_watch_test)
    target_sources(test_e2e_front_desk_watch_test
                   PRIVATE ${CMAKE_CURRENT_LIST_DIR}/front_desk_watch.cpp)
endif()
