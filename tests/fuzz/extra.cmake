# Fuzz targets: every tests/fuzz/<name>_fuzz.cpp defines LLVMFuzzerTestOneInput, with its seeds
# in corpus/<name>/ and the inputs that once found a fault in regressions/<name>/.
#
# - Ordinary builds link each target with a small replay main and register one CTest test per
#   target, labelled "fuzz-replay" and "unit" (so the sanitizer build replays them as well), that
#   runs every seed and regression input through it once, with a temporary folder of its own that
#   it must leave empty.
# - The fuzzing build (BV_FUZZ=ON, clang) links libFuzzer instead and registers one test per
#   target, labelled "fuzz", that fuzzes it for BV_FUZZ_SECONDS from a copy of its seeds.
set(BV_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs in the fuzzing build")

set(bv_fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz)
# Targets whose real inputs are longer than the fuzzer's default 8192 bytes. A stored image print
# keeps the minutiae of each enrollment stage, up to libfprint's 200 per stage at about 12 bytes
# each: about 2.4 KB a stage, 12.3 KB for five stages (real prints measure 7.7 to 10.7 KB).
# 32 KiB leaves room for readers with up to a dozen stages.
set(bv_fuzz_max_len_reader_host_print_form 32768)
file(GLOB bv_fuzz_sources CONFIGURE_DEPENDS ${bv_fuzz_dir}/*_fuzz.cpp)
add_custom_target(bv_fuzz_targets)

foreach(src IN LISTS bv_fuzz_sources)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${stem})
    set(corpus ${bv_fuzz_dir}/corpus/${name})
    set(regressions ${bv_fuzz_dir}/regressions/${name})
    if(BV_FUZZ)
        set(exe fuzz_${name})
        add_executable(${exe} ${src})
        target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
        add_test(NAME fuzz_${name}
                 COMMAND bash ${bv_fuzz_dir}/run-fuzzer.sh $<TARGET_FILE:${exe}> ${corpus}
                         ${regressions} ${BV_FUZZ_SECONDS} ${CMAKE_BINARY_DIR}/fuzz-findings
                         ${bv_fuzz_max_len_${name}})
        math(EXPR limit "${BV_FUZZ_SECONDS} + 120")
        set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
    else()
        set(exe fuzz_replay_${name})
        add_executable(${exe} ${src} ${bv_fuzz_dir}/replay_main.cpp)
        add_test(NAME fuzz_replay_${name}
                 COMMAND bash ${bv_fuzz_dir}/replay.sh $<TARGET_FILE:${exe}> ${corpus}
                         ${regressions})
        set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "fuzz-replay;unit")
    endif()
    target_include_directories(${exe} PRIVATE ${bv_fuzz_dir})
    target_link_libraries(${exe} PRIVATE bv_test_peers)
    if(NOT BV_FUZZ)
        bv_test_code(${exe})
    endif()
    add_dependencies(bv_fuzz_targets ${exe})
endforeach()

# The print form target also hands what the check accepts to libfprint itself.
foreach(exe fuzz_reader_host_print_form fuzz_replay_reader_host_print_form)
    if(TARGET ${exe})
        target_link_libraries(${exe} PRIVATE bv_reader_host_print_form)
    endif()
endforeach()
