# Packages of the engine, made by cpack from a configured and built tree (the release preset for
# what is handed out):
#   Linux      Debian packages under /usr: libvlt0 (the versioned library) and libvlt-dev (the
#              headers, the libvlt.so development link, the CMake package and vlt.pc).
#   Windows    (the mingw32 build) one zip for hosts built with MSVC: bin/vlt.dll, include/vlt/,
#              lib/vlt.lib, an import library in the form MSVC's linker reads, made from
#              engine/vlt.def by llvm-dlltool, and README-windows.txt.
#   cmake --preset release && cmake --build --preset release && (cd build/release && cpack)
# Included from cmake/VltInstall.cmake once the install rules and their components exist; only
# when vlt is the top-level project, so that a host's add_subdirectory gets no package rules.
if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  return()
endif()

set(CPACK_PACKAGE_NAME vlt)
set(CPACK_PACKAGE_VENDOR vlt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network engine for game servers")
set(CPACK_PACKAGE_CONTACT "vlt developers <vlt-dev@example.invalid>")
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_STRIP_FILES ON)  # debug information stays in the build tree

if(WIN32)
  # The import library MSVC links against. The GNU one (libvlt.dll.a, component development)
  # names the symbols as g++ does; this one is written from the .def file with the decorated
  # name MSVC's compiler asks for (_VLT_Create for a __cdecl function) and imports by name.
  find_program(VLT_DLLTOOL NAMES llvm-dlltool llvm-dlltool-19 llvm-dlltool-18 llvm-dlltool-17
                                 llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
  set(VLT_MSVC_LIB ${PROJECT_BINARY_DIR}/msvc/vlt.lib)
  if(VLT_DLLTOOL)
    add_custom_command(OUTPUT ${VLT_MSVC_LIB}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/msvc
                       COMMAND ${VLT_DLLTOOL} -m i386 -D vlt.dll
                               -d ${PROJECT_SOURCE_DIR}/engine/vlt.def -l ${VLT_MSVC_LIB}
                       DEPENDS ${PROJECT_SOURCE_DIR}/engine/vlt.def
                       COMMENT "Import library for MSVC: msvc/vlt.lib")
    add_custom_target(vlt_msvc_lib ALL DEPENDS ${VLT_MSVC_LIB})
  else()
    message(WARNING "llvm-dlltool not found (Debian package llvm): the zip lacks vlt.lib; "
                    "scripts/lib/deps.sh installs it with the mingw32 tools")
    file(WRITE ${VLT_MSVC_LIB}.missing "llvm-dlltool was not found when the build was configured\n")
    set(VLT_MSVC_LIB ${VLT_MSVC_LIB}.missing)
  endif()
  install(FILES ${VLT_MSVC_LIB} DESTINATION lib RENAME vlt.lib COMPONENT msvc)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/package/README-windows.txt DESTINATION . COMPONENT msvc)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL runtime headers msvc)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)  # vlt-<version>-win32/ at the top
  set(CPACK_PACKAGE_FILE_NAME vlt-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_FILE_NAME vlt-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The runtime package's name carries the SONAME's major version, as Debian names libraries.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvlt${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "The shared library libvlt.so.${PROJECT_VERSION_MAJOR}, exporting VLT_Create only.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvlt-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
      "libvlt${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
      "The headers <vlt/engine.h> and <vlt/framing.h>, the CMake package (find_package(vlt)) and the pkg-config file vlt.pc.")
endif()

include(CPack)
