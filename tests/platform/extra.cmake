# The libsecret credential store against a real Secret Service: a private session bus with a
# fresh GNOME Keyring (tests/platform/with_secret_service.sh). Not a unit test: it needs
# dbus-daemon and gnome-keyring-daemon, both installed by scripts/install-deps. The session
# reaper ends every process the session started once the test program has ended.
add_executable(bv_session_reaper ${CMAKE_CURRENT_LIST_DIR}/session_reaper.cpp)
add_executable(test_platform_secret_service
               ${CMAKE_CURRENT_LIST_DIR}/secret_service_integration.cpp)
target_link_libraries(test_platform_secret_service PRIVATE bv_test_peers GTest::gtest_main)
add_test(NAME platform.secret_service
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/with_secret_service.sh
                 $<TARGET_FILE:bv_session_reaper> $<TARGET_FILE:test_platform_secret_service>)
set_tests_properties(platform.secret_service PROPERTIES LABELS integration TIMEOUT 120)
# The reaper itself: a daemon that left its session and ignores SIGTERM while holding the output
# must not keep the test waiting, and the program's status comes back.
add_test(NAME platform.session_reaper
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/session_reaper_test.sh
                 $<TARGET_FILE:bv_session_reaper>)
set_tests_properties(platform.session_reaper PROPERTIES LABELS integration TIMEOUT 30
                     PASS_REGULAR_EXPRESSION "passed: session_reaper")

# The udev device inventory against umockdev test beds (cmake/deps-udev.cmake).
bv_umockdev_tests(test_platform_device_inventory_udev_beds
                  ${CMAKE_CURRENT_LIST_DIR}/device_inventory_udev_beds.cpp)

# The framework port drives libfprint's virtual sensors through the reader host, and reads the
# prints it stores with libfprint itself.
add_dependencies(test_platform_winbio_fprint_test brelvanta_reader_host
                 brelvanta_reader_host_test)
target_link_libraries(test_platform_winbio_fprint_test PRIVATE bv_reader_host_print_form)
add_dependencies(test_platform_winbio_fprint_host_faults_test brelvanta_reader_host_test)
target_link_libraries(test_platform_winbio_fprint_host_faults_test PRIVATE bv_reader_host_print_form)
add_dependencies(test_platform_winbio_fprint_image_test brelvanta_reader_host_test)
target_link_libraries(test_platform_winbio_fprint_image_test PRIVATE bv_reader_host_print_form)
# A reader this user may not open: the shipped host, as the user nobody.
add_dependencies(test_platform_winbio_fprint_access_test brelvanta_reader_host)
# The port's one reader host while umockdev plugs a USB reader in and out.
bv_umockdev_tests(test_platform_winbio_fprint_hotplug_beds
                  ${CMAKE_CURRENT_LIST_DIR}/winbio/winbio_fprint_hotplug_beds.cpp)
add_dependencies(test_platform_winbio_fprint_hotplug_beds brelvanta_reader_host_test)
# Requests arriving together at the port's reader host.
add_dependencies(test_platform_winbio_fprint_together_test brelvanta_reader_host_test)
target_link_libraries(test_platform_winbio_fprint_together_test PRIVATE bv_reader_host_print_form
                      ${CMAKE_DL_LIBS})
# The port's private databases when their records are damaged or cannot be written.
add_dependencies(test_platform_winbio_fprint_databases_test brelvanta_reader_host_test)
target_link_libraries(test_platform_winbio_fprint_databases_test PRIVATE bv_reader_host_print_form)
# The copies a sensor that keeps prints holds for the port's templates.
add_dependencies(test_platform_winbio_fprint_copies_test brelvanta_reader_host_test)
target_link_libraries(test_platform_winbio_fprint_copies_test PRIVATE bv_reader_host_print_form)
# The port's waits for the protected storage, and set-asides of its list at the file-name limit.
add_dependencies(test_platform_winbio_fprint_storage_test brelvanta_reader_host_test)
target_link_libraries(test_platform_winbio_fprint_storage_test PRIVATE bv_reader_host_print_form)
