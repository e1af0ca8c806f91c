# The macOS cross build with zig's clang (deps/macos/toolchain unpacks it):
#   cmake -DCMAKE_TOOLCHAIN_FILE=deps/macos/toolchain.cmake -DRAVIK_MACOS_ARCH=arm64
# RAVIK_MACOS_ARCH is arm64 (the default) or x86_64. zig brings macOS's libc
# headers and stubs of libSystem; there is no SDK and no framework.

# The oldest macOS the engine runs on (deps/macos/fetch.sh reads it here):
# Microsoft's ONNX Runtime 1.29.0 for arm64 asks for macOS 14.0.
set(RAVIK_MACOS_MIN 14.0)

if(NOT RAVIK_MACOS_ARCH)
  set(RAVIK_MACOS_ARCH arm64)
endif()
set(RAVIK_MACOS_ARCH ${RAVIK_MACOS_ARCH} CACHE STRING "arm64 or x86_64")
# Try-compile projects see the same architecture.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RAVIK_MACOS_ARCH)

set(CMAKE_SYSTEM_NAME Darwin)
# Darwin 23 is macOS 14. CMake reads the kernel's version from here when it
# cannot run sw_vers, and without it turns rpaths off.
set(CMAKE_SYSTEM_VERSION 23.0)
set(CMAKE_OSX_DEPLOYMENT_TARGET ${RAVIK_MACOS_MIN})
set(CMAKE_OSX_SYSROOT "")
set(CMAKE_OSX_ARCHITECTURES "")
if(RAVIK_MACOS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
  set(_ravik_zig_target aarch64-macos.${RAVIK_MACOS_MIN})
elseif(RAVIK_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(_ravik_zig_target x86_64-macos.${RAVIK_MACOS_MIN})
else()
  message(FATAL_ERROR "RAVIK_MACOS_ARCH must be arm64 or x86_64, not ${RAVIK_MACOS_ARCH}")
endif()

set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++)
set(CMAKE_C_COMPILER_TARGET ${_ravik_zig_target})
set(CMAKE_CXX_COMPILER_TARGET ${_ravik_zig_target})
set(CMAKE_ASM_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-cc)
set(CMAKE_ASM_COMPILER_TARGET ${_ravik_zig_target})
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig-ranlib CACHE FILEPATH "")
# Install names are set when linking (@rpath/...); there is no
# install_name_tool to change them afterwards.
set(CMAKE_INSTALL_NAME_TOOL ${CMAKE_CURRENT_LIST_DIR}/no-install-name-tool CACHE FILEPATH "")
set(CMAKE_BUILD_WITH_INSTALL_NAME_DIR ON)
set(CMAKE_INSTALL_NAME_DIR "@rpath")
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)

set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/rules.cmake)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
