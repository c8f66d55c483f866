# The peers of the front-desk road: the fake workspace (127.0.0.1:443) serving the page that walks
# the page commands, and the fake terminal. Test code: built with the test peers, never shipped.
if(TARGET bv_test_peers)
    add_executable(bv_e2e_front_desk_peers ${CMAKE_CURRENT_LIST_DIR}/front_desk_peers.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/front_desk_sensor.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/front_desk_terminal.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/front_desk_watch.cpp)
    target_link_libraries(bv_e2e_front_desk_peers PRIVATE bv_test_peers)
    # The page is read from the source tree on every GET, so a change to it needs no rebuild.
    target_compile_definitions(bv_e2e_front_desk_peers PRIVATE
        BV_E2E_FRONT_DESK_PAGE="${CMAKE_CURRENT_LIST_DIR}/front_desk_page.html")
endif()
