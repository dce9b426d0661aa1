# Reads vlt.dll's export and import tables with the cross toolchain's objdump and fails unless
# the library exports exactly one function, VLT_Create, undecorated, at ordinal 1, and imports
# only from DLLs that every Windows installation has (the C and C++ run-time of the toolchain,
# libgcc and the thread library are linked in statically).
#   cmake -DDLL=path/vlt.dll -DOBJDUMP=i686-w64-mingw32-objdump -P check_dll_tables.cmake
if(NOT DLL OR NOT OBJDUMP)
  message(FATAL_ERROR "usage: cmake -DDLL=<vlt.dll> -DOBJDUMP=<objdump> -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${rc})")
endif()

set(failures "")

# Export directory: one address, one name, ordinals counted from 1.
string(REGEX MATCH "Ordinal Base[ \t]+([0-9]+)" _ "${dump}")
set(base "${CMAKE_MATCH_1}")
string(REGEX MATCH "Export Address Table[ \t]+([0-9a-fA-F]+)\n" _ "${dump}")
set(addresses "${CMAKE_MATCH_1}")
string(REGEX MATCH "\\[Name Pointer/Ordinal\\] Table[ \t]+([0-9a-fA-F]+)" _ "${dump}")
set(names "${CMAKE_MATCH_1}")
if(NOT base STREQUAL "1")
  list(APPEND failures "ordinal base is '${base}', not 1")
endif()
if(NOT addresses MATCHES "^0*1$")
  list(APPEND failures "export address table holds '${addresses}' entries, not 1")
endif()
if(NOT names MATCHES "^0*1$")
  list(APPEND failures "name table holds '${names}' entries, not 1")
endif()

# The named exports, each "[index] name" with the index counted from the ordinal base.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[[ 0-9]+\\][^\n]*\n)*)" _ "${dump}")
set(table "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "\\[[ 0-9]+\\] [^\n]+" entries "${table}")
set(expected "[   0] VLT_Create")
if(NOT entries STREQUAL expected)
  list(APPEND failures "named exports are '${entries}', expected '${expected}' (ordinal ${base} + 0)")
endif()
if(NOT dump MATCHES "\\+base\\[[ ]*1\\] [0-9a-fA-F]+ Export RVA")
  list(APPEND failures "ordinal 1 has no exported address")
endif()

# Imports: system DLLs only.
set(system_dlls advapi32.dll kernel32.dll msvcrt.dll mswsock.dll ntdll.dll user32.dll winmm.dll
                ws2_32.dll)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  list(APPEND failures "no import table found")
endif()
set(imported "")
foreach(line ${imports})
  string(REGEX REPLACE "DLL Name: " "" name "${line}")
  string(STRIP "${name}" name)
  list(APPEND imported "${name}")
  string(TOLOWER "${name}" lower)
  list(FIND system_dlls "${lower}" found)
  if(found EQUAL -1)
    list(APPEND failures "imports ${name}, which is not a system DLL")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${DLL}:\n  ${text}")
endif()
message(STATUS "${DLL}: exports VLT_Create at ordinal 1 only; imports ${imported}")
