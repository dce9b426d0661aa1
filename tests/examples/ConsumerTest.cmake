# Installs the build tree into a prefix inside the build directory, checks what was installed,
# then builds and runs a consumer program against it twice: through find_package(vlt) and
# through pkg-config. Run with cmake -P; every failure ends the script with an error.
#   -DVLT_BUILD_DIR  the configured and built vlt tree
#   -DWORK_DIR       scratch directory (emptied first)
#   -DCONSUMER_DIR   the consumer project
#   -DQUICKSTART     the documentation's quick-start program (compiled, not run)
#   -DLIBDIR         the install library directory, relative to the prefix
#   -DCXX -DFLAGS -DGENERATOR   compiler, extra flags (the sanitizer of the build), generator
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${VLT_BUILD_DIR} --prefix ${prefix})

foreach(f include/vlt/engine.h include/vlt/framing.h ${LIBDIR}/libvlt.so ${LIBDIR}/cmake/vlt/vltConfig.cmake
          ${LIBDIR}/cmake/vlt/vltConfigVersion.cmake ${LIBDIR}/cmake/vlt/vltTargets.cmake
          ${LIBDIR}/pkgconfig/vlt.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# libvlt.so is the development link; the library itself carries a versioned name (SONAME) so
# that programs bind to the major version they were built against.
if(NOT IS_SYMLINK ${prefix}/${LIBDIR}/libvlt.so)
  message(FATAL_ERROR "libvlt.so is not a link to a versioned library")
endif()
find_program(READELF readelf)
if(READELF)
  run(${READELF} -d ${prefix}/${LIBDIR}/libvlt.so)
  if(NOT RUN_OUTPUT MATCHES "Library soname: \\[libvlt\\.so\\.[0-9]+")
    message(FATAL_ERROR "libvlt.so has no versioned SONAME:\n${RUN_OUTPUT}")
  endif()
  string(REGEX MATCH "libvlt\\.so\\.[0-9]+" soname "${RUN_OUTPUT}")
  if(NOT EXISTS ${prefix}/${LIBDIR}/${soname})
    message(FATAL_ERROR "the SONAME ${soname} is not installed")
  endif()
endif()

# find_package(vlt): the consumer and the quick-start program.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
    -DQUICKSTART_SOURCE=${QUICKSTART})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)
if(NOT RUN_OUTPUT MATCHES "consumer: ok")
  message(FATAL_ERROR "the find_package consumer said: ${RUN_OUTPUT}")
endif()

# pkg-config, where the tool is installed.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs vlt)
  string(STRIP "${RUN_OUTPUT}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(extra UNIX_COMMAND "${FLAGS}")
  # No run path of its own: the .pc file gives it, so the README's line runs as written.
  run(${CXX} -std=c++17 ${extra} ${CONSUMER_DIR}/consumer.cpp -o ${WORK_DIR}/pc-consumer
      ${pc_flags} -pthread)
  run(${WORK_DIR}/pc-consumer)
  if(NOT RUN_OUTPUT MATCHES "consumer: ok")
    message(FATAL_ERROR "the pkg-config consumer said: ${RUN_OUTPUT}")
  endif()
endif()
message(STATUS "installed package: find_package and pkg-config consumers ran")
