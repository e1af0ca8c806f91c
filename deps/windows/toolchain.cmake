# Cross-building for Windows x86-64 with Debian's mingw-w64 (posix threads),
# the programs run under Wine 8 where CMake and CTest run them.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=deps/windows/toolchain.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian installs the 64-bit loader here and puts no wine64 on the search path.
# Programs run in the Wine prefix that deps/windows/setup prepares, which has
# what the tests need and Windows has, whatever WINEPREFIX the caller's shell
# holds: with none, Wine would make and use a bare ~/.wine.
if("$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(RAVIK_WINE_PREFIX "$ENV{HOME}/.cache/ravik-deps/windows/wine")
else()
  set(RAVIK_WINE_PREFIX "$ENV{XDG_CACHE_HOME}/ravik-deps/windows/wine")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${RAVIK_WINE_PREFIX}" WINEDEBUG=-all /usr/lib/wine/wine64)
