# Makes the Windows zip of the mingw32 tree with cpack, checks what it holds, then builds a host
# from it as MSVC would (clang in MSVC mode, lld-link, the zip's headers and lib/vlt.lib only, no
# C runtime) and runs that host under the emulator beside the zip's vlt.dll.
# Run with cmake -P; every failure ends the script with an error.
#   -DVLT_BUILD_DIR  the configured and built mingw32 tree
#   -DWORK_DIR       scratch directory (emptied first)
#   -DCONSUMER       the MSVC-style host (tests/examples/package/msvc_consumer.cpp)
#   -DCPACK -DCLANG -DLLD_LINK -DEMULATOR   the tools (CLANG and LLD_LINK may be -NOTFOUND)
#   -DVERSION
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
run(${CPACK} -G ZIP --config ${VLT_BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})
set(zip ${WORK_DIR}/vlt-${VERSION}-win32.zip)
if(NOT EXISTS ${zip})
  file(GLOB made ${WORK_DIR}/*.zip)
  message(FATAL_ERROR "expected ${zip}, cpack made: ${made}")
endif()
run(${CMAKE_COMMAND} -E chdir ${WORK_DIR}/unpacked ${CMAKE_COMMAND} -E tar xf ${zip})

# Exactly these files: nothing of the GNU toolchain's (import library, CMake or pkg-config files).
set(top ${WORK_DIR}/unpacked/vlt-${VERSION}-win32)
file(GLOB_RECURSE held RELATIVE ${top} ${top}/*)
list(SORT held)
set(expected README-windows.txt bin/vlt.dll include/vlt/engine.h include/vlt/framing.h
             lib/vlt.lib)
if(NOT held STREQUAL expected)
  message(FATAL_ERROR "the zip holds:\n  ${held}\nexpected:\n  ${expected}")
endif()
file(READ ${top}/lib/vlt.lib head LIMIT 8)
if(NOT head STREQUAL "!<arch>\n")
  message(FATAL_ERROR "lib/vlt.lib is no import library (llvm-dlltool missing at configure?)")
endif()

if(NOT CLANG OR NOT LLD_LINK)
  message(FATAL_ERROR "clang and lld-link build the MSVC-style host (Debian packages clang and "
                      "lld; scripts/lib/deps.sh installs them with the mingw32 tools)")
endif()
set(host ${WORK_DIR}/host)
file(MAKE_DIRECTORY ${host})
run(${CLANG} --target=i686-pc-windows-msvc -std=c++17 -ffreestanding -fno-exceptions -fno-rtti
    -O1 -I${top}/include -c ${CONSUMER} -o ${host}/host.obj)
run(${LLD_LINK} /nologo /entry:start /subsystem:console /nodefaultlib /out:${host}/host.exe
    ${host}/host.obj ${top}/lib/vlt.lib)
file(COPY ${top}/bin/vlt.dll DESTINATION ${host})
execute_process(COMMAND ${EMULATOR} ${host}/host.exe RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the MSVC-style host failed at step ${rc} (see msvc_consumer.cpp)")
endif()
message(STATUS "Windows zip: contents checked, an MSVC-style host linked against vlt.lib ran")
