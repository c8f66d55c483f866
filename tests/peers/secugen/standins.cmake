# The stand-in SecuGen runtime, shaped like the vendor's Linux build and written straight into the
# runtime folder beside the test executables:
# - libsgfplib.so, the main library, needs libsgimage.so, libsgfpamx.so and libsgnfiq.so by their
#   SONAMEs and opens libsgfdu03.so (a reader family's library) by name when a reader opens;
# - libsgnfiq.so is linked with -z nodelete: the dynamic linker never unloads it;
# - each library's SONAME is its file name, and none carries a search path of its own.
# Beside them, the control library that every test executable links directly (sgfake_control.h),
# and in secugen-planted/ the copies of libsgnfiq.so and libsgfdu03.so that a test plants on the
# library search path (they report themselves as SGFAKE_PLANTED). In secugen-shapes/, other shapes
# the vendor's files may have, each in a folder of its own:
# - family-unnamed/libsgfdu03.so: the family's library without a SONAME, calling back into the
#   main library without needing it;
# - main-runpath/libsgfplib.so: the main library carrying a DT_RUNPATH that leads, through $ORIGIN,
#   to secugen-planted/;
# - main-rpath/libsgfplib.so: the main library carrying a DT_RPATH of empty entries (the working
#   folder);
# - main-routes/libsgfplib.so: the main library needing libltdl too, reaching the dynamic linker by
#   every route a vendor's code may take, from its constructor as well (sgfake_control.h);
# - image-runpath/libsgimage.so: the sibling carrying the DT_RUNPATH "$ORIGIN/user-libs", as a
#   library of the system's folders may carry one to a user's folder;
# - main-routes-origin/libsgfplib.so: main-routes carrying the DT_RUNPATH "$ORIGIN";
#   main-routes-rpath-origin/libsgfplib.so: main-routes carrying the DT_RPATH "${ORIGIN}";
# - main-runpath-root/libsgfplib.so: the main library carrying the DT_RUNPATH secugen-runpath-root/
#   of the build folder, which a test running as root makes (the build's folders are root's then);
# - family-auxiliary/libsgfdu03.so: the family's library naming the auxiliary filtee
#   libsgabsent.so (DT_AUXILIARY), which exists nowhere; family-origin/libsgfdu03.so: the family's
#   library carrying the DT_RUNPATH "$ORIGIN";
# - cached-filtee/libsgabsent.so: a planted copy carrying that name as its SONAME, which a test
#   puts in a cache of the dynamic linker's of its own (ldconfig keys the cache by SONAME).
# secugen-planted/ also holds libsgextra.so, a name only planted copies carry.
# Beside those shapes, libraries that are no part of the vendor's runtime but meet it (opener.c,
# asks_opener.c, before.c), each in a folder of its own below secugen-shapes/:
# - opener-runpath/libsgopener.so: a library that opens names with glibc's dlopen, carrying the
#   DT_RUNPATH <absent>/runpath; opener-unnamed/ and opener-nodelete/ hold it without a SONAME or
#   a search path, the second linked with -z nodelete;
# - asks-opener/libsgasksopener.so: a library that needs libsgopener.so and has it open a name;
# - before-rpath/libsgbefore.so: a library a program may load before the runtime, carrying the
#   DT_RPATH "$ORIGIN" and needing libsgimage.so; before-ltdl/ holds it carrying the DT_RPATH
#   /usr/share (a folder that exists, so that glibc keeps searching it, and that only root can
#   change) and needing libltdl.
# <absent> is a folder that does not exist below root's /usr/share: a search path only root could
# make hold anything.
#
# The libraries are C; their calls into the control library are bound when they are loaded, from
# the executable's own dependencies. They are compiled with the build's flags (sanitizers
# included) and never stripped or rewritten once built: the digest table the tests link is
# computed from these very files.

set(bv_secugen_standin_dir ${CMAKE_CURRENT_LIST_DIR})
set(bv_secugen_runtime_dir ${CMAKE_BINARY_DIR}/resources/secugen/4.21/x64)
set(bv_secugen_planted_dir ${CMAKE_BINARY_DIR}/secugen-planted)
# The further libraries the stand-in runtime loads, approved beside the three.
set(bv_secugen_standin_others libsgnfiq.so libsgfdu03.so)

add_library(sgfake_control SHARED ${bv_secugen_standin_dir}/control.c
                                  ${bv_secugen_standin_dir}/control_throw.cpp)
target_compile_options(sgfake_control PRIVATE $<$<COMPILE_LANGUAGE:C>:-fexceptions>)
set_target_properties(sgfake_control PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                                                C_EXTENSIONS OFF)
target_include_directories(sgfake_control PUBLIC ${bv_secugen_standin_dir}
                                                 ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(sgfake_control PRIVATE Threads::Threads)

# bv_secugen_standin(<target> <stem> <folder>): lib<stem>.so in <folder>, its SONAME its file name.
function(bv_secugen_standin target stem folder)
    add_library(${target} SHARED ${bv_secugen_standin_dir}/${stem}.c)
    set_target_properties(${target} PROPERTIES
                          OUTPUT_NAME ${stem}
                          PREFIX lib
                          SUFFIX .so
                          LIBRARY_OUTPUT_DIRECTORY ${folder}
                          SKIP_BUILD_RPATH ON
                          C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
    target_include_directories(${target} PRIVATE ${bv_secugen_standin_dir} ${CMAKE_SOURCE_DIR}/src)
    # The vendor's libraries are C++: an exception may pass through them.
    target_compile_options(${target} PRIVATE -fexceptions)
endfunction()

foreach(stem sgimage sgfpamx sgnfiq sgfdu03 sgfplib)
    bv_secugen_standin(bv_secugen_standin_${stem} ${stem} ${bv_secugen_runtime_dir})
endforeach()
target_link_options(bv_secugen_standin_sgnfiq PRIVATE LINKER:-z,nodelete)
# The program refuses a runtime folder that others may write to: a umask of 002 must not make the
# build's own stand-in runtime unusable.
add_custom_command(TARGET bv_secugen_standin_sgfplib POST_BUILD
                   COMMAND chmod go-w ${bv_secugen_runtime_dir} VERBATIM)
target_link_libraries(bv_secugen_standin_sgfplib PRIVATE bv_secugen_standin_sgimage
                      bv_secugen_standin_sgfpamx bv_secugen_standin_sgnfiq)

foreach(stem sgnfiq sgfdu03)
    bv_secugen_standin(bv_secugen_planted_${stem} ${stem} ${bv_secugen_planted_dir})
    target_compile_definitions(bv_secugen_planted_${stem} PRIVATE SGFAKE_PLANTED_COPY=1)
endforeach()
bv_secugen_standin(bv_secugen_planted_sgextra sgfdu03 ${bv_secugen_planted_dir})
set_target_properties(bv_secugen_planted_sgextra PROPERTIES OUTPUT_NAME sgextra)
target_compile_definitions(bv_secugen_planted_sgextra PRIVATE SGFAKE_PLANTED_COPY=1)

set(bv_secugen_shapes_dir ${CMAKE_BINARY_DIR}/secugen-shapes)
bv_secugen_standin(bv_secugen_shape_family_unnamed sgfdu03 ${bv_secugen_shapes_dir}/family-unnamed)
set_target_properties(bv_secugen_shape_family_unnamed PROPERTIES NO_SONAME ON)
target_compile_definitions(bv_secugen_shape_family_unnamed PRIVATE SGFAKE_CALLS_BACK=1)
foreach(shape runpath rpath)
    bv_secugen_standin(bv_secugen_shape_main_${shape} sgfplib ${bv_secugen_shapes_dir}/main-${shape})
    target_link_libraries(bv_secugen_shape_main_${shape} PRIVATE bv_secugen_standin_sgimage
                          bv_secugen_standin_sgfpamx bv_secugen_standin_sgnfiq)
endforeach()
# The main library reaching the dynamic linker by every route, and needing libltdl (a system
# library) for one of them.
bv_secugen_standin(bv_secugen_shape_main_routes sgfplib ${bv_secugen_shapes_dir}/main-routes)
target_compile_definitions(bv_secugen_shape_main_routes PRIVATE SGFAKE_ROUTES=1)
target_link_libraries(bv_secugen_shape_main_routes PRIVATE bv_secugen_standin_sgimage
                      bv_secugen_standin_sgfpamx bv_secugen_standin_sgnfiq "-l:libltdl.so.7")
bv_secugen_standin(bv_secugen_shape_main_routes_origin sgfplib
                   ${bv_secugen_shapes_dir}/main-routes-origin)
target_compile_definitions(bv_secugen_shape_main_routes_origin PRIVATE SGFAKE_ROUTES=1)
bv_secugen_standin(bv_secugen_shape_main_routes_rpath_origin sgfplib
                   ${bv_secugen_shapes_dir}/main-routes-rpath-origin)
target_compile_definitions(bv_secugen_shape_main_routes_rpath_origin PRIVATE SGFAKE_ROUTES=1)
bv_secugen_standin(bv_secugen_shape_main_runpath_root sgfplib
                   ${bv_secugen_shapes_dir}/main-runpath-root)
# The siblings linked by name, not as targets: CMake would put their folder on the search path.
foreach(shape routes_origin routes_rpath_origin runpath_root)
    target_link_libraries(bv_secugen_shape_main_${shape} PRIVATE "-L${bv_secugen_runtime_dir}"
                          "-l:libsgimage.so" "-l:libsgfpamx.so" "-l:libsgnfiq.so")
    add_dependencies(bv_secugen_shape_main_${shape} bv_secugen_standin_sgimage
                     bv_secugen_standin_sgfpamx bv_secugen_standin_sgnfiq)
endforeach()
foreach(shape routes_origin routes_rpath_origin)
    target_link_libraries(bv_secugen_shape_main_${shape} PRIVATE "-l:libltdl.so.7")
endforeach()
set(bv_secugen_runpath_root_dir ${CMAKE_BINARY_DIR}/secugen-runpath-root)
set_target_properties(bv_secugen_shape_main_runpath_root PROPERTIES
                      SKIP_BUILD_RPATH OFF
                      BUILD_RPATH ${bv_secugen_runpath_root_dir})
# Set as the build's own search path, the one place CMake writes "$ORIGIN" through unchanged.
set_target_properties(bv_secugen_shape_main_runpath PROPERTIES
                      SKIP_BUILD_RPATH OFF
                      BUILD_RPATH "$ORIGIN/../../..${bv_secugen_planted_dir}")
target_link_options(bv_secugen_shape_main_runpath PRIVATE LINKER:--enable-new-dtags)
set_target_properties(bv_secugen_shape_main_routes_origin PROPERTIES
                      SKIP_BUILD_RPATH OFF
                      BUILD_RPATH "$ORIGIN")
target_link_options(bv_secugen_shape_main_routes_origin PRIVATE LINKER:--enable-new-dtags)
set_target_properties(bv_secugen_shape_main_routes_rpath_origin PROPERTIES
                      SKIP_BUILD_RPATH OFF
                      BUILD_RPATH "\${ORIGIN}")
target_link_options(bv_secugen_shape_main_routes_rpath_origin PRIVATE LINKER:--disable-new-dtags)
target_link_options(bv_secugen_shape_main_runpath_root PRIVATE LINKER:--enable-new-dtags)
target_link_options(bv_secugen_shape_main_rpath PRIVATE LINKER:--disable-new-dtags "LINKER:-rpath,:")
# A reader family's library carrying the DT_RUNPATH "$ORIGIN", as the main library may.
bv_secugen_standin(bv_secugen_shape_family_origin sgfdu03 ${bv_secugen_shapes_dir}/family-origin)
set_target_properties(bv_secugen_shape_family_origin PROPERTIES
                      SKIP_BUILD_RPATH OFF
                      BUILD_RPATH "$ORIGIN")
target_link_options(bv_secugen_shape_family_origin PRIVATE LINKER:--enable-new-dtags)
# A reader family's library naming an auxiliary filtee that exists nowhere.
bv_secugen_standin(bv_secugen_shape_family_auxiliary sgfdu03
                   ${bv_secugen_shapes_dir}/family-auxiliary)
target_link_options(bv_secugen_shape_family_auxiliary PRIVATE LINKER:--auxiliary=libsgabsent.so)
bv_secugen_standin(bv_secugen_shape_cached_filtee sgfdu03 ${bv_secugen_shapes_dir}/cached-filtee)
set_target_properties(bv_secugen_shape_cached_filtee PROPERTIES OUTPUT_NAME sgabsent)
target_compile_definitions(bv_secugen_shape_cached_filtee PRIVATE SGFAKE_PLANTED_COPY=1)
bv_secugen_standin(bv_secugen_shape_image_runpath sgimage ${bv_secugen_shapes_dir}/image-runpath)
set_target_properties(bv_secugen_shape_image_runpath PROPERTIES
                      SKIP_BUILD_RPATH OFF
                      BUILD_RPATH "$ORIGIN/user-libs")
target_link_options(bv_secugen_shape_image_runpath PRIVATE LINKER:--enable-new-dtags)

set(bv_secugen_absent_dir /usr/share/brelvanta-test-absent)
# bv_secugen_other(<target> <source stem> <file stem> <shape>): lib<file stem>.so of <source
# stem>.c in secugen-shapes/<shape>, its SONAME its file name.
function(bv_secugen_other target source file shape)
    bv_secugen_standin(${target} ${source} ${bv_secugen_shapes_dir}/${shape})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${file})
endfunction()
bv_secugen_other(bv_secugen_opener_runpath opener sgopener opener-runpath)
set_target_properties(bv_secugen_opener_runpath PROPERTIES
                      SKIP_BUILD_RPATH OFF
                      BUILD_RPATH "${bv_secugen_absent_dir}/runpath")
target_link_options(bv_secugen_opener_runpath PRIVATE LINKER:--enable-new-dtags)
bv_secugen_other(bv_secugen_opener_unnamed opener sgopener opener-unnamed)
bv_secugen_other(bv_secugen_opener_nodelete opener sgopener opener-nodelete)
set_target_properties(bv_secugen_opener_unnamed bv_secugen_opener_nodelete PROPERTIES
                      NO_SONAME ON)
target_link_options(bv_secugen_opener_nodelete PRIVATE LINKER:-z,nodelete)
bv_secugen_other(bv_secugen_asks_opener asks_opener sgasksopener asks-opener)
target_link_libraries(bv_secugen_asks_opener PRIVATE bv_secugen_opener_runpath)
bv_secugen_other(bv_secugen_before_rpath before sgbefore before-rpath)
# Linked by name, not as a target: CMake would put the image library's folder on the search path.
target_link_libraries(bv_secugen_before_rpath PRIVATE "-L${bv_secugen_runtime_dir}" "-l:libsgimage.so")
add_dependencies(bv_secugen_before_rpath bv_secugen_standin_sgimage)
bv_secugen_other(bv_secugen_before_ltdl before sgbefore before-ltdl)
target_compile_definitions(bv_secugen_before_ltdl PRIVATE SGFAKE_BEFORE_LTDL=1)
target_link_libraries(bv_secugen_before_ltdl PRIVATE "-l:libltdl.so.7")
set_target_properties(bv_secugen_before_rpath PROPERTIES SKIP_BUILD_RPATH OFF BUILD_RPATH "$ORIGIN")
set_target_properties(bv_secugen_before_ltdl PROPERTIES
                      SKIP_BUILD_RPATH OFF
                      BUILD_RPATH /usr/share)
target_link_options(bv_secugen_before_rpath PRIVATE LINKER:--disable-new-dtags)
target_link_options(bv_secugen_before_ltdl PRIVATE LINKER:--disable-new-dtags)

set(bv_secugen_test_digests_source ${BV_GENERATED_DIR}/secugen_test_digests.cpp)
string(REPLACE ";" "|" bv_secugen_standin_others_arg "${bv_secugen_standin_others}")
add_custom_command(
    OUTPUT ${bv_secugen_test_digests_source}
    COMMAND ${CMAKE_COMMAND}
            -DFOLDER=${bv_secugen_runtime_dir}
            -DOTHERS=${bv_secugen_standin_others_arg}
            -DOUT=${bv_secugen_test_digests_source}
            -P ${BV_SECUGEN_DIGEST_SCRIPT}
    DEPENDS bv_secugen_standin_sgimage bv_secugen_standin_sgfpamx bv_secugen_standin_sgfplib
            bv_secugen_standin_sgnfiq bv_secugen_standin_sgfdu03 ${BV_SECUGEN_DIGEST_SCRIPT}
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
add_dependencies(bv_test_peers bv_secugen_planted_sgnfiq bv_secugen_planted_sgfdu03
                 bv_secugen_planted_sgextra bv_secugen_shape_family_unnamed
                 bv_secugen_shape_main_runpath bv_secugen_shape_main_rpath
                 bv_secugen_shape_main_routes bv_secugen_shape_image_runpath
                 bv_secugen_shape_main_routes_origin bv_secugen_shape_main_routes_rpath_origin
                 bv_secugen_shape_main_runpath_root bv_secugen_shape_family_auxiliary
                 bv_secugen_shape_family_origin bv_secugen_shape_cached_filtee
                 bv_secugen_opener_runpath bv_secugen_opener_unnamed bv_secugen_opener_nodelete
                 bv_secugen_asks_opener bv_secugen_before_rpath bv_secugen_before_ltdl)
