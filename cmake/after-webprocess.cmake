# The web process extension of the main window (src/webprocess): a module WebKit loads into each
# web process from the one folder the program names among its own files (beside its executable in
# the build tree, under lib/<identifier> once installed: cmake/install.cmake). It judges main-frame
# loads with the program's own rule, compiled from the same sources (position-independent here).
# The test variant of the program gets a test variant of the extension in a folder of its own.
pkg_check_modules(BV_WEB_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)

set(bv_web_process_sources
    ${CMAKE_SOURCE_DIR}/src/webprocess/navigation_extension.cpp
    ${CMAKE_SOURCE_DIR}/src/core/navigation_policy.cpp
    ${CMAKE_SOURCE_DIR}/src/core/url.cpp
    ${CMAKE_SOURCE_DIR}/src/records/text_rules.cpp
    ${CMAKE_SOURCE_DIR}/src/util/utf8.cpp)

function(bv_web_process_extension target folder)
    add_library(${target} MODULE ${bv_web_process_sources} ${ARGN})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${BV_GENERATED_DIR})
    target_link_libraries(${target} PRIVATE PkgConfig::BV_WEB_EXTENSION)
    set_target_properties(${target} PROPERTIES
                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${folder}
                          POSITION_INDEPENDENT_CODE ON
                          CXX_VISIBILITY_PRESET hidden)
    # WebKit's web process carries no sanitizer runtime: the module is built without one.
    foreach(property COMPILE_OPTIONS LINK_OPTIONS)
        get_target_property(options ${target} ${property})
        if(options)
            list(FILTER options EXCLUDE REGEX "sanitize")
            set_target_properties(${target} PROPERTIES ${property} "${options}")
        endif()
    endforeach()
    # The program refuses a module folder that others may write to (src/platform/shell/
    # web_process_folder.hpp); a umask of 002 must not make the build unusable.
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND chmod go-w ${CMAKE_BINARY_DIR}/${folder} $<TARGET_FILE:${target}>
                       VERBATIM)
endfunction()

# The folder names are the program's (src/platform/shell/web_process_protocol.hpp).
set(BV_WEB_PROCESS_FOLDER brelvanta-web-process)
bv_web_process_extension(brelvanta_web_process ${BV_WEB_PROCESS_FOLDER})
if(BV_TEST_BUILD)
    bv_web_process_extension(brelvanta_web_process_test brelvanta-web-process-test
                             ${CMAKE_SOURCE_DIR}/tests/shell/program_hooks.cpp)
    target_compile_definitions(brelvanta_web_process_test PRIVATE BV_TEST_HOOKS=1)
    target_include_directories(brelvanta_web_process_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(brelvanta_web_process_test PRIVATE nlohmann_json::nlohmann_json)
endif()
