# The start page and the injected scripts, run in Debian's Chromium with the machine's node
# (label "page"). The test answers every request itself, so nothing leaves the machine.
add_test(NAME shellpage_scripts
         COMMAND ${CMAKE_COMMAND} -E env BV_WORKSPACE_HOST=${BV_WORKSPACE_HOST}
                 BV_SHELL_DIR=${CMAKE_CURRENT_SOURCE_DIR}/shell
                 BV_SHELL_PAGES_DIR=${BV_GENERATED_DIR}/shell
                 bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/shellpage/run-tests.sh)
set_tests_properties(shellpage_scripts PROPERTIES LABELS page TIMEOUT 900)
