# The stand-in SecuGen runtime: three shared libraries with the runtime's Linux file names,
# written straight into the runtime folder beside the test executables, and the control library
# that every test executable links directly (sgfake_control.h).
#
# The libraries are C with no DT_NEEDED on each other; their calls into the control library are
# bound when they are loaded, from the executable's own dependencies. They are compiled with the
# build's flags (sanitizers included) and never stripped or rewritten once built: the digest table
# the tests link is computed from these very files.

set(bv_secugen_standin_dir ${CMAKE_CURRENT_LIST_DIR})
set(bv_secugen_runtime_dir ${CMAKE_BINARY_DIR}/resources/secugen/4.21/x64)

add_library(sgfake_control SHARED ${bv_secugen_standin_dir}/control.c)
set_target_properties(sgfake_control PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                                                C_EXTENSIONS OFF)
target_include_directories(sgfake_control PUBLIC ${bv_secugen_standin_dir}
                                                 ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(sgfake_control PRIVATE Threads::Threads)

foreach(stem sgwsqlib sgfpamx sgfplib)
    set(target bv_secugen_standin_${stem})
    add_library(${target} MODULE ${bv_secugen_standin_dir}/${stem}.c)
    set_target_properties(${target} PROPERTIES
                          OUTPUT_NAME ${stem}
                          PREFIX lib
                          SUFFIX .so
                          LIBRARY_OUTPUT_DIRECTORY ${bv_secugen_runtime_dir}
                          C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
    target_include_directories(${target} PRIVATE ${bv_secugen_standin_dir} ${CMAKE_SOURCE_DIR}/src)
endforeach()

set(bv_secugen_test_digests_source ${BV_GENERATED_DIR}/secugen_test_digests.cpp)
add_custom_command(
    OUTPUT ${bv_secugen_test_digests_source}
    COMMAND ${CMAKE_COMMAND}
            -DSGWSQLIB=$<TARGET_FILE:bv_secugen_standin_sgwsqlib>
            -DSGFPAMX=$<TARGET_FILE:bv_secugen_standin_sgfpamx>
            -DSGFPLIB=$<TARGET_FILE:bv_secugen_standin_sgfplib>
            -DOUT=${bv_secugen_test_digests_source}
            -P ${BV_SECUGEN_DIGEST_SCRIPT}
    DEPENDS bv_secugen_standin_sgwsqlib bv_secugen_standin_sgfpamx bv_secugen_standin_sgfplib
            ${BV_SECUGEN_DIGEST_SCRIPT}
    COMMENT "Digests of the stand-in SecuGen runtime"
    VERBATIM)
add_library(bv_secugen_test_digests OBJECT ${bv_secugen_test_digests_source})
target_include_directories(bv_secugen_test_digests PRIVATE ${CMAKE_SOURCE_DIR}/src)

# The control library stays a dependency of every test executable even where the executable
# calls none of it (the linker drops unused shared libraries by default), because the stand-ins
# bind to it when a test loads them.
set(CMAKE_LINK_LIBRARY_USING_bv_keep_needed
    "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_bv_keep_needed_SUPPORTED TRUE)
target_link_libraries(bv_test_peers
                      PUBLIC "$<LINK_LIBRARY:bv_keep_needed,sgfake_control>"
                      INTERFACE $<TARGET_OBJECTS:bv_secugen_test_digests>)
