# Install rules: `cmake --install <build> --prefix <prefix>` lays the program out the way Linux
# programs are:
#   bin/brelvanta-vkm                                   the program
#   lib/<identifier>/brelvanta-web-process/             its web process extension (installed,
#                                                       the program finds its own files in
#                                                       lib/<identifier>: program_files.hpp)
#   lib/<identifier>/brelvanta-reader-host              its reader host (libfprint runs there)
#   share/applications/<identifier>.desktop             the desktop entry
#   share/icons/hicolor/<n>x<n>/apps/<identifier>.png   the icon group, one file per size
#   share/metainfo/<identifier>.metainfo.xml            AppStream metainfo
#   lib/udev/rules.d/70-<identifier>.rules              the readers' access rule (BV_UDEV_RULES_DIR)
# The folder names are fixed rather than GNUInstallDirs': the program derives lib/<identifier>
# from the bin/ it runs from.
set(BV_EXECUTABLE_NAME "brelvanta-vkm")
set(BV_DESCRIPTION "Authenticated Brelvanta VKM desktop workspace and attendance driver host")
set(bv_install_dir ${BV_GENERATED_DIR}/install)

# `cmake --install` ends by writing the list of what it installed into the build folder. When root
# installs from a user's build (as the README says, with su -c), a new list would be root's and
# every later install by that user would fail on it; written into a file the user made at
# configure time, it stays the user's.
file(TOUCH ${CMAKE_BINARY_DIR}/install_manifest.txt)

# Building the program builds every file the install takes from the build (the program's own
# dependencies bring the extension, the reader host and the icons; the readers' rule is the one
# file it does not need to run): scripts/run builds the program alone, and `cmake --install`
# right after it must find everything.
add_dependencies(brelvanta_vkm_desktop bv_reader_rules)

# The program refuses an extension folder that others may write to: folders made by the install
# get fixed permissions whatever the installing user's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Those permissions pass through mkdir, which the umask still narrows (under 077 every new folder
# would be 0700): whether the prefix was there before decides, at the end, whether the install
# made it.
install(CODE [[
    cmake_path(SET bv_install_root NORMALIZE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    set(bv_root_existed FALSE)
    if(IS_DIRECTORY "${bv_install_root}")
        set(bv_root_existed TRUE)
    endif()
]])

install(PROGRAMS $<TARGET_FILE:brelvanta_vkm_desktop> DESTINATION bin RENAME ${BV_EXECUTABLE_NAME})
# `--strip` strips targets only; the program is installed as a plain file under its own name.
if(CMAKE_STRIP)
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_STRIP}\"
                                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${BV_EXECUTABLE_NAME}\"
                            RESULT_VARIABLE bv_stripped)
            if(NOT bv_stripped EQUAL 0)
                message(FATAL_ERROR \"stripping bin/${BV_EXECUTABLE_NAME} failed\")
            endif()
        endif()
    ")
endif()
install(TARGETS brelvanta_web_process
        LIBRARY DESTINATION lib/${BV_APP_IDENTIFIER}/${BV_WEB_PROCESS_FOLDER}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# A target, so that `--strip` strips the reader host as it does the extension.
install(TARGETS brelvanta_reader_host RUNTIME DESTINATION lib/${BV_APP_IDENTIFIER}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                    WORLD_EXECUTE)

# The desktop entry names the installed program by its absolute path, known only at install time
# (`--prefix`): the template keeps that one placeholder until then.
set(BV_INSTALLED_EXECUTABLE "@BV_INSTALLED_EXECUTABLE@")
configure_file(${CMAKE_SOURCE_DIR}/data/app.desktop.in ${bv_install_dir}/app.desktop.in @ONLY)
set(bv_entry ${bv_install_dir}/${BV_APP_IDENTIFIER}.desktop)
install(CODE "
    get_filename_component(bv_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
    set(BV_INSTALLED_EXECUTABLE \"\${bv_prefix}/bin/${BV_EXECUTABLE_NAME}\")
    configure_file(\"${bv_install_dir}/app.desktop.in\" \"${bv_entry}\" @ONLY)
")
install(FILES ${bv_entry} DESTINATION share/applications)

configure_file(${CMAKE_SOURCE_DIR}/data/app.metainfo.xml.in
               ${bv_install_dir}/${BV_APP_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${bv_install_dir}/${BV_APP_IDENTIFIER}.metainfo.xml DESTINATION share/metainfo)

# The icon group as the window has it (cmake/after-context.cmake makes the files).
if(bv_icon_pngs)
    foreach(size IN LISTS BV_ICON_SIZES)
        install(FILES ${BV_GENERATED_DIR}/icons/brelvanta-${size}.png
                DESTINATION share/icons/hicolor/${size}x${size}/apps
                RENAME ${BV_APP_IDENTIFIER}.png)
    endforeach()
endif()

# The readers' access rule (cmake/after-udevrules.cmake). udev reads lib/udev/rules.d of the
# prefixes /usr and /usr/local (with /etc/udev/rules.d and /run/udev/rules.d), so the default
# serves a system install; a packager whose udev lives elsewhere sets the folder, absolute or
# relative to the prefix (`pkg-config --variable=udevdir udev` names it, plus "/rules.d").
set(BV_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Folder of the installed udev rules, absolute or relative to the install prefix")
install(FILES ${BV_READER_RULES_FILE} DESTINATION ${BV_UDEV_RULES_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Every folder on the way to an installed file (and the prefix, when the install made it) opens
# for reading and searching by everyone, whatever the umask made of it: the program is for every
# user of the machine. Bits are only added, so a folder that already had them (a shared prefix's
# share/, say, group-writable by design) keeps its mode. Keep this the last install rule: it
# covers the files installed before it.
install(CODE [[
    set(bv_folders)
    if(NOT bv_root_existed)
        list(APPEND bv_folders "${bv_install_root}")
    endif()
    foreach(bv_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
        cmake_path(SET bv_folder NORMALIZE "$ENV{DESTDIR}${bv_file}")
        cmake_path(GET bv_folder PARENT_PATH bv_folder)
        while(NOT bv_folder STREQUAL bv_install_root)
            cmake_path(IS_PREFIX bv_install_root "${bv_folder}" bv_inside)
            if(NOT bv_inside)
                break()
            endif()
            list(APPEND bv_folders "${bv_folder}")
            cmake_path(GET bv_folder PARENT_PATH bv_folder)
        endwhile()
    endforeach()
    list(REMOVE_DUPLICATES bv_folders)
    if(bv_folders)
        execute_process(COMMAND chmod go+rx ${bv_folders} RESULT_VARIABLE bv_opened)
        if(NOT bv_opened EQUAL 0)
            message(FATAL_ERROR "could not open the installed folders to every user")
        endif()
    endif()
]])
