# Cross build for 32-bit Windows with Debian's mingw-w64 i686 compilers. The -posix variant is
# used because its C++ library has std::thread, std::mutex and std::atomic; -static links the C++
# library, libgcc and the winpthread runtime into every binary, so that executables and vlt.dll
# import only system DLLs. Test binaries run under Wine through the cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(VLT_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VLT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VLT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VLT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VLT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows 7 is the oldest system whose socket and completion-port calls the layer relies on.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

# Every test binary runs in Wine with its own quiet prefix inside the build tree.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh
      CACHE STRING "Runs a cross-built binary under Wine")
endif()
