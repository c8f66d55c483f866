# Fuzz targets: every tests/fuzz/<name>_fuzz.cpp defines LLVMFuzzerTestOneInput, with its seeds
# in corpus/<name>/ and the inputs that once found a fault in regressions/<name>/.
#
# - Every build links each target with a small replay main and registers one CTest test per
#   target, labelled "fuzz-replay" and "unit" (so the sanitizer build replays them as well), that
#   runs every seed and regression input through it once, with a temporary folder of its own that
#   it must leave empty.
# - A build with BV_FUZZ=ON (clang) also links each target with libFuzzer and registers one test
#   per target, labelled "fuzz", that fuzzes it for BV_FUZZ_SECONDS from a copy of its seeds. The
#   target's code is compiled once for both executables. scripts/test makes one such build with
#   the sanitizers, which runs the unit tests and fuzzes.
set(BV_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs in the fuzzing build")

set(bv_fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz)
# Targets whose real inputs are longer than the fuzzer's default 8192 bytes. A stored image print
# keeps the minutiae of each enrollment stage, up to libfprint's 200 per stage at about 12 bytes
# each: about 2.4 KB a stage, 12.3 KB for five stages (real prints measure 7.7 to 10.7 KB).
# 32 KiB leaves room for readers with up to a dozen stages.
set(bv_fuzz_max_len_reader_host_print_form 32768)
file(GLOB bv_fuzz_sources CONFIGURE_DEPENDS ${bv_fuzz_dir}/*_fuzz.cpp)
add_custom_target(bv_fuzz_targets)
# The replay main, compiled once for every target.
add_library(bv_fuzz_replay_main OBJECT ${bv_fuzz_dir}/replay_main.cpp)
bv_test_code(bv_fuzz_replay_main)
target_link_libraries(bv_fuzz_replay_main PRIVATE bv_test_peers)

foreach(src IN LISTS bv_fuzz_sources)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${stem})
    set(corpus ${bv_fuzz_dir}/corpus/${name})
    set(regressions ${bv_fuzz_dir}/regressions/${name})
    set(replay fuzz_replay_${name})
    if(BV_FUZZ)
        # Compiled as the build type says, for the fuzzer's speed; linked twice.
        set(code fuzz_code_${name})
        add_library(${code} OBJECT ${src})
        target_include_directories(${code} PRIVATE ${bv_fuzz_dir})
        target_link_libraries(${code} PRIVATE bv_test_peers)
        set(exe fuzz_${name})
        add_executable(${exe} $<TARGET_OBJECTS:${code}>)
        target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
        add_test(NAME fuzz_${name}
                 COMMAND bash ${bv_fuzz_dir}/run-fuzzer.sh $<TARGET_FILE:${exe}> ${corpus}
                         ${regressions} ${BV_FUZZ_SECONDS} ${CMAKE_BINARY_DIR}/fuzz-findings
                         ${bv_fuzz_max_len_${name}})
        math(EXPR limit "${BV_FUZZ_SECONDS} + 120")
        set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
        add_executable(${replay} $<TARGET_OBJECTS:${code}>)
        set(executables ${exe} ${replay})
    else()
        add_executable(${replay} ${src})
        target_include_directories(${replay} PRIVATE ${bv_fuzz_dir})
        bv_test_code(${replay})
        set(executables ${replay})
    endif()
    target_link_libraries(${replay} PRIVATE bv_fuzz_replay_main)
    add_test(NAME fuzz_replay_${name}
             COMMAND bash ${bv_fuzz_dir}/replay.sh $<TARGET_FILE:${replay}> ${corpus} ${regressions})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "fuzz-replay;unit")
    foreach(exe IN LISTS executables)
        target_link_libraries(${exe} PRIVATE bv_test_peers)
        add_dependencies(bv_fuzz_targets ${exe})
    endforeach()
endforeach()

# The print form target also hands what the check accepts to libfprint itself.
foreach(target fuzz_code_reader_host_print_form fuzz_reader_host_print_form
               fuzz_replay_reader_host_print_form)
    if(TARGET ${target})
        target_link_libraries(${target} PRIVATE bv_reader_host_print_form)
    endif()
endforeach()
