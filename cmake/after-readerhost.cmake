# The reader host (src/readerhost): libfprint on a main loop of its own, in a process of its own,
# answering the program's biometric framework port over a socket pair. It lies among the
# program's own files (beside the executable in the build tree, under lib/<identifier> once
# installed: cmake/install.cmake), where the port finds it (platform/program_files.hpp). The
# message format is compiled into both from the same source.
set(bv_reader_host_protocol ${CMAKE_SOURCE_DIR}/src/readerhost/reader_host_protocol.cpp)
target_sources(bv_platform PRIVATE ${bv_reader_host_protocol})
# The port reads a stored print's form too (GLib only), to name a print it no longer hands to
# libfprint by its key on the sensor.
target_sources(bv_platform PRIVATE ${CMAKE_SOURCE_DIR}/src/readerhost/print_form.cpp)

function(bv_reader_host target name)
    add_executable(${target}
                   ${CMAKE_SOURCE_DIR}/src/readerhost/reader_host.cpp
                   ${CMAKE_SOURCE_DIR}/src/readerhost/reader_host_prints.cpp
                   ${CMAKE_SOURCE_DIR}/src/readerhost/print_form.cpp
                   ${bv_reader_host_protocol}
                   ${CMAKE_SOURCE_DIR}/src/util/digest.cpp
                   ${CMAKE_SOURCE_DIR}/src/util/utf8.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${BV_GENERATED_DIR})
    target_link_libraries(${target} PRIVATE PkgConfig::BV_FPRINT OpenSSL::Crypto Threads::Threads
                                            ${CMAKE_DL_LIBS})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    # The port refuses a host that others may change; a umask of 002 must not make the build
    # unusable.
    add_custom_command(TARGET ${target} POST_BUILD COMMAND chmod go-w $<TARGET_FILE:${target}>
                       VERBATIM)
endfunction()

# The file name is the program's (platform/winbio/winbio_fprint.hpp, kReaderHostName).
bv_reader_host(brelvanta_reader_host brelvanta-reader-host)
# The tests' variant can be made to end on a chosen print and to hold its loop while a device
# opens (BV_TEST_HOOKS in reader_host.cpp); the shipped host has neither.
if(BV_BUILD_TESTS)
    bv_reader_host(brelvanta_reader_host_test brelvanta-reader-host-test)
    target_compile_definitions(brelvanta_reader_host_test PRIVATE BV_TEST_HOOKS=1)
endif()

# The print form check, for the tests that give libfprint hostile prints.
add_library(bv_reader_host_print_form STATIC ${CMAKE_SOURCE_DIR}/src/readerhost/print_form.cpp)
target_include_directories(bv_reader_host_print_form PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(bv_reader_host_print_form PUBLIC PkgConfig::BV_FPRINT)
