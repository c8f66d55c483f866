cmake_minimum_required(VERSION 3.25)
# Checks a built plug-in's shape from objdump's and nm's view of it: a PE image of the expected
# format that exports exactly Attach, Buttons and Details, imports from exactly the four system
# libraries it calls (no C runtime), runs no thread-local callbacks at load, and whose entry
# point is the plug-in's own DllMain (not a C runtime start-up).
#   cmake -DOBJDUMP=<objdump> -DNM=<nm> -DDLL=<dll> -DFORMAT=<pei-i386|pei-x86-64>
#         -DENTRY=<DllMain's symbol> -P check-dll.cmake
foreach(var OBJDUMP NM DLL FORMAT ENTRY)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "check-dll.cmake needs -D${var}=...")
    endif()
endforeach()
if(NOT EXISTS "${DLL}")
    message(FATAL_ERROR "missing ${DLL}")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${DLL}")
endif()

if(NOT dump MATCHES "file format ${FORMAT}\n")
    message(FATAL_ERROR "not a ${FORMAT} image")
endif()

# Export names follow the "[Ordinal/Name Pointer] Table" heading, one "[ n] Name" per line.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([\t ]+\\[ *[0-9]+\\] [^\n]*\n)*)"
       _ "${dump}")
set(table "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "\\] [A-Za-z0-9_@?]+" names "${table}")
string(REPLACE "] " "" names "${names}")
list(SORT names)
if(NOT names STREQUAL "Attach;Buttons;Details")
    message(FATAL_ERROR "exports are '${names}', expected Attach;Buttons;Details")
endif()

# Exactly the system libraries the plug-in calls; anything else (msvcrt, a compiler runtime)
# means code the installer did not ask for runs in its process.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
list(TRANSFORM imports REPLACE "^DLL Name: " "")
list(TRANSFORM imports TOUPPER)
list(SORT imports)
if(NOT imports STREQUAL "COMCTL32.DLL;GDI32.DLL;KERNEL32.DLL;USER32.DLL")
    message(FATAL_ERROR "imports '${imports}', expected exactly COMCTL32, GDI32, KERNEL32, USER32")
endif()

# Thread-local callbacks would run before the entry point.
if(NOT dump MATCHES "\nEntry 9 0+ 0+ Thread Storage Directory")
    message(FATAL_ERROR "has a thread-local storage directory (code that runs at load)")
endif()

# The entry point's address must be DllMain's.
if(NOT dump MATCHES "\nImageBase[\t ]+([0-9a-fA-F]+)\n")
    message(FATAL_ERROR "no ImageBase in objdump's view")
endif()
set(image_base "${CMAKE_MATCH_1}")
if(NOT dump MATCHES "\nAddressOfEntryPoint[\t ]+([0-9a-fA-F]+)\n")
    message(FATAL_ERROR "no AddressOfEntryPoint in objdump's view")
endif()
set(entry_rva "${CMAKE_MATCH_1}")
math(EXPR entry_address "0x${image_base} + 0x${entry_rva}" OUTPUT_FORMAT HEXADECIMAL)

execute_process(COMMAND ${NM} ${DLL} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${DLL}")
endif()
string(REPLACE "@" "\\@" entry_pattern "${ENTRY}")
string(REPLACE "?" "\\?" entry_pattern "${entry_pattern}")
if(NOT symbols MATCHES "(^|\n)([0-9a-fA-F]+) T ${entry_pattern}\n")
    message(FATAL_ERROR "no symbol ${ENTRY} in ${DLL}")
endif()
math(EXPR dllmain_address "0x${CMAKE_MATCH_2}" OUTPUT_FORMAT HEXADECIMAL)
if(NOT entry_address STREQUAL dllmain_address)
    string(REGEX REPLACE "^0x" "" entry_hex "${entry_address}")
    # nm and math() both write lower-case hexadecimal.
    string(REGEX MATCH "(^|\n)0*${entry_hex} [A-Za-z] ([^\n]+)" _ "${symbols}")
    message(FATAL_ERROR "entry point ${entry_address} (${CMAKE_MATCH_2}) is not ${ENTRY} "
                        "at ${dllmain_address}")
endif()
message(STATUS "${FORMAT}; exports ${names}; imports ${imports}; entry ${ENTRY}")
