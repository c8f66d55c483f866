# The libsecret credential store against a real Secret Service: a private session bus with a
# fresh GNOME Keyring (tests/platform/with_secret_service.sh). Not a unit test: it needs
# dbus-run-session and gnome-keyring-daemon, both installed by scripts/install-deps.
add_executable(test_platform_secret_service
               ${CMAKE_CURRENT_LIST_DIR}/secret_service_integration.cpp)
target_link_libraries(test_platform_secret_service PRIVATE bv_test_peers GTest::gtest_main)
add_test(NAME platform.secret_service
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/with_secret_service.sh
                 $<TARGET_FILE:test_platform_secret_service>)
set_tests_properties(platform.secret_service PROPERTIES LABELS integration TIMEOUT 120)

# The udev device inventory against umockdev test beds (cmake/deps-udev.cmake).
bv_umockdev_tests(test_platform_device_inventory_udev_beds
                  ${CMAKE_CURRENT_LIST_DIR}/device_inventory_udev_beds.cpp)
