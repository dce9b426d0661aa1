# Install rules of the engine's shared library: the public headers (the interface and the
# header-only framing readers), the library with its versioned name links, a relocatable CMake
# package (find_package(vlt) gives vlt::vlt) and a relocatable pkg-config file. Included from the
# top-level CMakeLists.txt after the engine. Every installed path is relative to the prefix,
# so `cmake --install --prefix P` works for any P.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VLT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vlt)

# The build tree names its include directories by absolute source paths; an installed consumer
# finds the header under the prefix instead.
get_target_property(_vlt_includes vlt INTERFACE_INCLUDE_DIRECTORIES)
if(_vlt_includes)
  set(_vlt_wrapped "")
  foreach(_dir IN LISTS _vlt_includes)
    if(_dir MATCHES "^\\$<")
      list(APPEND _vlt_wrapped "${_dir}")
    else()
      list(APPEND _vlt_wrapped "$<BUILD_INTERFACE:${_dir}>")
    endif()
  endforeach()
  set_target_properties(vlt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_vlt_wrapped}")
endif()
if(NOT "${_vlt_includes}" MATCHES "INSTALL_INTERFACE")
  set_property(TARGET vlt APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
               "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
endif()

# Components, which the packages (cmake/VltPackage.cmake) are cut along: runtime, the library
# a program loads; development, what building against it takes; headers, the public headers
# (part of development on Linux; on Windows their own, so that the zip for MSVC users can take
# them without the GNU import library and the CMake and pkg-config files).
if(WIN32)
  set(VLT_HEADERS_COMPONENT headers)
else()
  set(VLT_HEADERS_COMPONENT development)
endif()
install(TARGETS vlt EXPORT vltTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/engine/include/vlt/engine.h
              ${PROJECT_SOURCE_DIR}/engine/include/vlt/framing.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vlt COMPONENT ${VLT_HEADERS_COMPONENT})
install(EXPORT vltTargets NAMESPACE vlt:: FILE vltTargets.cmake
        DESTINATION ${VLT_INSTALL_CMAKEDIR} COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vltConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vltConfig.cmake
                              INSTALL_DESTINATION ${VLT_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vltConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vltConfig.cmake ${PROJECT_BINARY_DIR}/vltConfigVersion.cmake
        DESTINATION ${VLT_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own location. Under any prefix but /usr the
# linker flags carry the library directory as run path, so that a program built with
# `$(pkg-config --cflags --libs vlt)` alone also runs; under /usr (the Debian packages) the
# loader looks there anyway and no run path is written. The prefix is known only at install
# time (cmake --install --prefix, cpack), so both forms are made here and the install picks one.
set(VLT_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VLT_PC_TO_PREFIX /${VLT_PC_DIR} /)
string(REGEX REPLACE "/$" "" VLT_PC_TO_PREFIX "${VLT_PC_TO_PREFIX}")
set(VLT_PC_RPATH "")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vlt.pc.in ${PROJECT_BINARY_DIR}/pc/system/vlt.pc @ONLY)
if(NOT WIN32)
  set(VLT_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vlt.pc.in ${PROJECT_BINARY_DIR}/pc/prefix/vlt.pc @ONLY)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_vlt_pc_form system)
  else()
    set(_vlt_pc_form prefix)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VLT_PC_DIR}\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/pc/\${_vlt_pc_form}/vlt.pc\")
" COMPONENT development)

include(${CMAKE_CURRENT_LIST_DIR}/VltPackage.cmake)
