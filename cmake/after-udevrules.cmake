# The udev rules file that lets the user of the active local session open the USB fingerprint
# readers the program drives: every id of libfprint's installed list of supported readers (the
# list reader detection reads) and every device of SecuGen's vendor id. It is made at build time
# from that list by a small tool that reads the list exactly as detection does, and named to sort
# before the seat rules (73-seat-late.rules) that turn its "uaccess" tag into the access.
find_file(BV_LIBFPRINT_READER_LIST 60-autosuspend-libfprint-2.hwdb
          PATHS /usr/lib/udev/hwdb.d /lib/udev/hwdb.d NO_DEFAULT_PATH
          DOC "libfprint's list of supported readers (the udev hardware database file)")
if(NOT BV_LIBFPRINT_READER_LIST)
    message(FATAL_ERROR "libfprint's list of supported readers (60-autosuspend-libfprint-2.hwdb, "
                        "from the package libfprint-2-2) is in neither /usr/lib/udev/hwdb.d nor "
                        "/lib/udev/hwdb.d; set BV_LIBFPRINT_READER_LIST to it")
endif()

set(BV_READER_RULES_NAME 70-${BV_APP_IDENTIFIER}.rules)
set(BV_READER_RULES_FILE ${BV_GENERATED_DIR}/udev/${BV_READER_RULES_NAME})

add_executable(bv_reader_access_rules ${CMAKE_CURRENT_SOURCE_DIR}/src/tools/reader_access_rules_main.cpp)
target_link_libraries(bv_reader_access_rules PRIVATE bv_platform)
add_custom_command(
    OUTPUT ${BV_READER_RULES_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BV_GENERATED_DIR}/udev
    COMMAND bv_reader_access_rules ${BV_LIBFPRINT_READER_LIST} ${BV_READER_RULES_FILE}
    DEPENDS bv_reader_access_rules ${BV_LIBFPRINT_READER_LIST}
    COMMENT "Making the reader access rules from ${BV_LIBFPRINT_READER_LIST}"
    VERBATIM)
add_custom_target(bv_reader_rules ALL DEPENDS ${BV_READER_RULES_FILE})
