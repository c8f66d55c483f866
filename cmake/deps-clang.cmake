# Building with clang (the fuzzing build uses clang 16 and libFuzzer).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    # libstdc++ 12 declares std::expected only when __cpp_concepts is at least 202002L. Clang
    # before 19 implements what <expected> needs but still reports 201907L, so the header would
    # come out empty; the value is raised for this one macro and nothing else changes.
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-U__cpp_concepts -D__cpp_concepts=202002L>")
endif()
