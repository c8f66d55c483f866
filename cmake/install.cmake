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
# The folder names are fixed rather than GNUInstallDirs': the program derives lib/<identifier>
# from the bin/ it runs from.
set(BV_EXECUTABLE_NAME "brelvanta-vkm")
set(BV_DESCRIPTION "Authenticated Brelvanta VKM desktop workspace and attendance driver host")
set(bv_install_dir ${BV_GENERATED_DIR}/install)

# The program refuses an extension folder that others may write to: folders made by the install
# get fixed permissions whatever the installing user's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(PROGRAMS $<TARGET_FILE:brelvanta_vkm_desktop> DESTINATION bin RENAME ${BV_EXECUTABLE_NAME})
install(TARGETS brelvanta_web_process
        LIBRARY DESTINATION lib/${BV_APP_IDENTIFIER}/${BV_WEB_PROCESS_FOLDER}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(PROGRAMS $<TARGET_FILE:brelvanta_reader_host> DESTINATION lib/${BV_APP_IDENTIFIER}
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
