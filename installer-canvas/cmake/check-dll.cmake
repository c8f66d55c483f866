cmake_minimum_required(VERSION 3.25)
# Checks the shipped plug-in's shape from objdump's view of its headers: a 32-bit PE image that
# exports exactly Attach, Buttons and Details and imports only from the system libraries an
# installer can count on.
if(NOT EXISTS "${DLL}")
    message(FATAL_ERROR "missing ${DLL}")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${DLL}")
endif()

if(NOT dump MATCHES "file format pei-i386")
    message(FATAL_ERROR "not a 32-bit PE image")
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

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
list(TRANSFORM imports REPLACE "^DLL Name: " "")
list(TRANSFORM imports TOUPPER)
set(allowed KERNEL32.DLL USER32.DLL GDI32.DLL COMCTL32.DLL MSVCRT.DLL)
foreach(required KERNEL32.DLL USER32.DLL GDI32.DLL COMCTL32.DLL)
    if(NOT required IN_LIST imports)
        message(FATAL_ERROR "does not import ${required}: ${imports}")
    endif()
endforeach()
foreach(dll IN LISTS imports)
    if(NOT dll IN_LIST allowed)
        message(FATAL_ERROR "imports ${dll}, which an installer does not ship")
    endif()
endforeach()
message(STATUS "pei-i386; exports ${names}; imports ${imports}")
