# A clerk's desktop is rarely set to UTC. The tests of the times the program writes, reads and
# compares run in a zone whose offset is not whole hours and that has daylight saving time, so a
# time written in local time, or a local time read as UTC, fails there as it would at that desk.
include_guard(GLOBAL)
set(BV_TEST_LOCAL_ZONE "America/St_Johns")

# Without the zone's data the C library falls back to UTC without a word, and every test of this
# zone would pass whatever the program does: this test fails instead (scripts/install-deps installs
# the data, tzdata). 15 January is outside daylight saving time there.
add_test(NAME local_zone.in_effect COMMAND date -d 2024-01-15T12:00Z +%z)
set_tests_properties(local_zone.in_effect PROPERTIES LABELS unit ENVIRONMENT
                     "TZ=${BV_TEST_LOCAL_ZONE}" PASS_REGULAR_EXPRESSION "^-0330\n$")

# bv_tests_in_local_zone(<test program>...): every test found in those programs runs with TZ set
# to the zone. Their tests are found when CTest runs, so the setting is a CTest script that runs
# after the one that adds them and sets it on the list of tests that one leaves.
function(bv_tests_in_local_zone)
    foreach(program IN LISTS ARGN)
        set(script ${CMAKE_CURRENT_BINARY_DIR}/${program}_local_zone.cmake)
        file(WRITE ${script}
             "if(${program}_TESTS)\n"
             "  set_tests_properties(\${${program}_TESTS} PROPERTIES ENVIRONMENT_MODIFICATION\n"
             "                       \"TZ=set:${BV_TEST_LOCAL_ZONE}\")\n"
             "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endforeach()
endfunction()
