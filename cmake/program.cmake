# The desktop program, and with BV_TEST_BUILD its test variant: the same start-up with the hooks
# of tests/shell/program_* compiled in (a recorded error box, a log of page calls and downloads, a
# loopback origin standing in for the workspace, the scripted hardware of a scenario). The shipped
# program never contains them.
set(bv_program_libraries bv_context bv_platform)
if(TARGET bv_commands)
    list(PREPEND bv_program_libraries bv_commands)
endif()

add_executable(brelvanta_vkm_desktop src/main.cpp)
target_link_libraries(brelvanta_vkm_desktop PRIVATE ${bv_program_libraries})
set_target_properties(brelvanta_vkm_desktop PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The web process extension lives in a folder beside the executable (cmake/after-webprocess.cmake).
add_dependencies(brelvanta_vkm_desktop brelvanta_web_process)
# Its reader host lies beside it too (cmake/after-readerhost.cmake).
add_dependencies(brelvanta_vkm_desktop brelvanta_reader_host)
include(${CMAKE_CURRENT_LIST_DIR}/install.cmake)

if(BV_TEST_BUILD)
    add_executable(brelvanta_vkm_desktop_test src/main.cpp tests/shell/program_hooks.cpp
                                              tests/shell/program_scenario.cpp)
    target_compile_definitions(brelvanta_vkm_desktop_test PRIVATE BV_TEST_HOOKS=1)
    target_include_directories(brelvanta_vkm_desktop_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(brelvanta_vkm_desktop_test PRIVATE ${bv_program_libraries}
                                                             nlohmann_json::nlohmann_json)
    # The scripted simulators, and the stand-in SecuGen runtime's control library and digest
    # table: the test variant sits beside the stand-ins' resources/secugen/4.21/x64 and approves
    # exactly those files.
    if(TARGET bv_test_peers)
        target_link_libraries(brelvanta_vkm_desktop_test PRIVATE bv_test_peers)
    endif()
    set_target_properties(brelvanta_vkm_desktop_test PROPERTIES
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    add_dependencies(brelvanta_vkm_desktop_test brelvanta_web_process_test brelvanta_reader_host)
endif()
