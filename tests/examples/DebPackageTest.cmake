# Makes the Debian packages of a built tree with cpack, checks their names, fields and contents,
# unpacks both into a scratch root with `dpkg -x` (no package database is touched) and builds
# and runs the consumer against that root: through find_package(vlt) and through pkg-config.
# Run with cmake -P; every failure ends the script with an error.
#   -DVLT_BUILD_DIR  the configured and built vlt tree
#   -DWORK_DIR       scratch directory (emptied first)
#   -DCONSUMER_DIR   the consumer project
#   -DCPACK -DDPKG -DDPKG_DEB   the tools
#   -DVERSION -DSOVERSION       the project's version and the library's major version
#   -DCXX -DGENERATOR           compiler and generator for the consumer
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(debs ${WORK_DIR}/debs)
run(${CPACK} -G DEB --config ${VLT_BUILD_DIR}/CPackConfig.cmake -B ${debs})

set(runtime_name libvlt${SOVERSION})
file(GLOB runtime_deb ${debs}/${runtime_name}_${VERSION}_*.deb)
file(GLOB dev_deb ${debs}/libvlt-dev_${VERSION}_*.deb)
list(LENGTH runtime_deb n_runtime)
list(LENGTH dev_deb n_dev)
if(NOT n_runtime EQUAL 1 OR NOT n_dev EQUAL 1)
  file(GLOB made ${debs}/*.deb)
  message(FATAL_ERROR "expected one ${runtime_name} and one libvlt-dev package, cpack made: ${made}")
endif()

# The control fields a package manager acts on.
run(${DPKG_DEB} -f ${runtime_deb} Package Version Section Depends)
set(fields "${RUN_OUTPUT}")
if(NOT fields MATCHES "Package: ${runtime_name}\n" OR NOT fields MATCHES "Version: ${VERSION}\n"
   OR NOT fields MATCHES "Section: libs\n" OR NOT fields MATCHES "Depends: [^\n]*libc6")
  message(FATAL_ERROR "${runtime_name}'s control fields:\n${fields}")
endif()
run(${DPKG_DEB} -f ${dev_deb} Package Depends)
if(NOT RUN_OUTPUT MATCHES "Package: libvlt-dev\n"
   OR NOT RUN_OUTPUT MATCHES "Depends: ${runtime_name} \\(= ${VERSION}\\)")
  message(FATAL_ERROR "libvlt-dev's control fields:\n${RUN_OUTPUT}")
endif()

# The library only in the runtime package; everything for building only in the other.
function(expect_contents deb)
  cmake_parse_arguments(ARG "" "" "HAS;LACKS" ${ARGN})
  run(${DPKG_DEB} -c ${deb})
  foreach(pattern ${ARG_HAS})
    if(NOT RUN_OUTPUT MATCHES "${pattern}")
      message(FATAL_ERROR "${deb} lacks ${pattern}:\n${RUN_OUTPUT}")
    endif()
  endforeach()
  foreach(pattern ${ARG_LACKS})
    if(RUN_OUTPUT MATCHES "${pattern}")
      message(FATAL_ERROR "${deb} holds ${pattern}:\n${RUN_OUTPUT}")
    endif()
  endforeach()
endfunction()
expect_contents(${runtime_deb}
  HAS "\\./usr/lib/libvlt\\.so\\.${VERSION}\n" "\\./usr/lib/libvlt\\.so\\.${SOVERSION} -> "
  LACKS "include/" "pkgconfig" "cmake/" "libvlt\\.so -> ")
expect_contents(${dev_deb}
  HAS "\\./usr/include/vlt/engine\\.h\n" "\\./usr/include/vlt/framing\\.h\n"
      "\\./usr/lib/libvlt\\.so -> libvlt\\.so\\.${SOVERSION}\n"
      "\\./usr/lib/cmake/vlt/vltConfig\\.cmake\n" "\\./usr/lib/pkgconfig/vlt\\.pc\n"
  LACKS "libvlt\\.so\\.${VERSION}\n")

set(root ${WORK_DIR}/root)
run(${DPKG} -x ${runtime_deb} ${root})
run(${DPKG} -x ${dev_deb} ${root})

# find_package(vlt) from the unpacked root: the imported target gives the run path.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${root}/usr -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)
if(NOT RUN_OUTPUT MATCHES "consumer: ok")
  message(FATAL_ERROR "the find_package consumer said: ${RUN_OUTPUT}")
endif()

# pkg-config: the packaged file has no run path (under /usr the loader looks there), so the
# program unpacked elsewhere is pointed at the library for its run.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${root}/usr/lib/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs vlt)
  string(STRIP "${RUN_OUTPUT}" pc_flags)
  if(pc_flags MATCHES "rpath" OR NOT pc_flags MATCHES "-I${root}/usr")
    message(FATAL_ERROR "the packaged vlt.pc gives: ${pc_flags}")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  run(${CXX} -std=c++17 ${CONSUMER_DIR}/consumer.cpp -o ${WORK_DIR}/pc-consumer ${pc_flags}
      -pthread)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/usr/lib ${WORK_DIR}/pc-consumer)
  if(NOT RUN_OUTPUT MATCHES "consumer: ok")
    message(FATAL_ERROR "the pkg-config consumer said: ${RUN_OUTPUT}")
  endif()
endif()
message(STATUS "Debian packages: ${runtime_name} and libvlt-dev unpacked, consumers ran")
