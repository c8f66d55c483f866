# The fuzzing build (clang with libFuzzer; tests/fuzz/extra.cmake makes its targets). Every
# library is instrumented for the engine's coverage; only the fuzz targets link the engine.
option(BV_FUZZ "Build the fuzz targets with libFuzzer and register timed fuzzing runs (clang)" OFF)
if(BV_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "BV_FUZZ needs clang (libFuzzer); configure with CXX=clang++-16")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
