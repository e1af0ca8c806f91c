# The Windows build's test programs, run by ctest under Wine (the toolchain's
# emulator).

# GoogleTest from Debian's sources, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

include(${CMAKE_CURRENT_LIST_DIR}/platform/platform_tests.cmake)

# The frame's tests that need no POSIX system, with the test helpers they use.
add_library(ravik_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/support/capture.cpp ${CMAKE_CURRENT_LIST_DIR}/support/failure.cpp)
target_link_libraries(ravik_test_support PUBLIC ravik_frame GTest::gtest)
target_include_directories(ravik_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# No engine, fixtures or models in this build yet.
target_compile_definitions(ravik_test_support PUBLIC RAVIK_EXE="" RAVIK_FIXTURES="" RAVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  RAVIK_VERSION="${PROJECT_VERSION}" RAVIK_WHISPER_MODEL="")
add_executable(test_frame ${CMAKE_CURRENT_LIST_DIR}/frame/frame_test.cpp)
target_link_libraries(test_frame PRIVATE ravik_test_support GTest::gtest_main)
gtest_discover_tests(test_frame DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)

# The offline guard as it holds on Windows, from inside the process.
add_library(net_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/platform/windows/net_probe.c)
target_link_libraries(net_probe PRIVATE ws2_32)
add_executable(test_windows_guard ${CMAKE_CURRENT_LIST_DIR}/platform/windows/guard_test.cpp)
target_link_libraries(test_windows_guard PRIVATE ravik_platform GTest::gtest_main ws2_32)
target_compile_definitions(test_windows_guard PRIVATE NET_PROBE="$<TARGET_FILE:net_probe>")
add_dependencies(test_windows_guard net_probe)
gtest_discover_tests(test_windows_guard DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
