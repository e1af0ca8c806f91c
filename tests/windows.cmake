# The Windows build's test programs, run by ctest under Wine (the toolchain's
# emulator): the same test programs as on Linux, from the same sources, less
# the files of tests that check what only POSIX systems or Linux have
# (posix_test.cpp, linux_test.cpp, and the files in RAVIK_LINUX_ONLY_TESTS),
# plus each folder's windows/ tests, which check the same promises the
# Windows way.

# GoogleTest from Debian's sources, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

set(RAVIK_TESTS ${CMAKE_CURRENT_LIST_DIR})
# The Windows programs see the host's files through Wine's drive Z:.
set(RAVIK_WINE_ROOT "Z:")
set(RAVIK_FIXTURES ${CMAKE_SOURCE_DIR}/../shared/fixtures)
cmake_path(NORMAL_PATH RAVIK_FIXTURES)
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_tests_deps_cache "$ENV{XDG_CACHE_HOME}/ravik-deps")
else()
  set(_tests_deps_cache "$ENV{HOME}/.cache/ravik-deps")
endif()
set(RAVIK_WINDOWS_PREFIX "${_tests_deps_cache}/windows/prefix")
if(NOT RAVIK_TEST_WHISPER_MODEL)
  set(RAVIK_TEST_WHISPER_MODEL "${_tests_deps_cache}/models/ggml-base.bin")
endif()
if(NOT RAVIK_TEST_T5_MODEL)
  set(RAVIK_TEST_T5_MODEL "${_tests_deps_cache}/models/t5-small")
endif()
# Programs of the host (espeak-ng, Python) that the tests run go through the
# host runner; ctest starts it before the first test and ends it after the
# last (support/host_runner.py).
set(RAVIK_HOST_SPOOL ${CMAKE_BINARY_DIR}/host-runner)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME host_runner.start COMMAND ${Python3_EXECUTABLE} ${RAVIK_TESTS}/support/host_runner.py start ${RAVIK_HOST_SPOOL})
add_test(NAME host_runner.stop COMMAND ${Python3_EXECUTABLE} ${RAVIK_TESTS}/support/host_runner.py stop ${RAVIK_HOST_SPOOL})
set_tests_properties(host_runner.start PROPERTIES FIXTURES_SETUP host_runner)
set_tests_properties(host_runner.stop PROPERTIES FIXTURES_CLEANUP host_runner)

include(${RAVIK_TESTS}/platform/platform_tests.cmake)

if(TARGET ravik)
  set(_ravik_exe "${RAVIK_WINE_ROOT}$<TARGET_FILE:ravik>")
else()
  set(_ravik_exe "")
endif()
file(GLOB _support_sources CONFIGURE_DEPENDS ${RAVIK_TESTS}/support/*.cpp ${RAVIK_TESTS}/support/windows/*.cpp)
add_library(ravik_test_support STATIC ${_support_sources})
target_link_libraries(ravik_test_support PUBLIC ravik_frame GTest::gtest bcrypt)
target_include_directories(ravik_test_support PUBLIC ${RAVIK_TESTS})
target_compile_definitions(ravik_test_support PUBLIC
  RAVIK_EXE="${_ravik_exe}"
  RAVIK_FIXTURES="${RAVIK_WINE_ROOT}${RAVIK_FIXTURES}"
  RAVIK_SOURCE_DIR="${RAVIK_WINE_ROOT}${CMAKE_SOURCE_DIR}"
  RAVIK_VERSION="${PROJECT_VERSION}"
  RAVIK_WHISPER_MODEL="${RAVIK_WINE_ROOT}${RAVIK_TEST_WHISPER_MODEL}"
  RAVIK_T5_MODEL="${RAVIK_WINE_ROOT}${RAVIK_TEST_T5_MODEL}"
  RAVIK_TEST_TOOLS="${RAVIK_WINE_ROOT}${RAVIK_WINDOWS_PREFIX}/ffmpeg/bin"
  RAVIK_TEST_HOST_SPOOL="${RAVIK_WINE_ROOT}${RAVIK_HOST_SPOOL}")

# Tests of Linux's own mechanisms (seccomp, ptrace, the strace trace of
# what the engine opens); their Windows counterparts are in windows/.
set(RAVIK_LINUX_ONLY_TESTS
  ${RAVIK_TESTS}/engine/offline_test.cpp
  ${RAVIK_TESTS}/engine/privacy_test.cpp
  ${RAVIK_TESTS}/packs/guard_test.cpp)

# One test program per subsystem, as on Linux; built once its libraries are,
# and, unless it is the frame's, once ravik.exe is.
function(ravik_windows_tests folder)
  set(_needs ${ARGN})
  if(NOT folder STREQUAL "frame" AND NOT RAVIK_TESTS_WITHOUT_ENGINE)
    list(APPEND _needs ravik)
  endif()
  foreach(_lib IN LISTS _needs)
    if(NOT TARGET ${_lib})
      message(STATUS "tests (Windows): test_${folder} waits for ${_lib}")
      return()
    endif()
  endforeach()
  file(GLOB _sources CONFIGURE_DEPENDS ${RAVIK_TESTS}/${folder}/*.cpp ${RAVIK_TESTS}/${folder}/windows/*.cpp)
  list(FILTER _sources EXCLUDE REGEX "/(posix|linux)_test\\.cpp$")
  list(REMOVE_ITEM _sources ${RAVIK_LINUX_ONLY_TESTS})
  if(NOT _sources)
    return()
  endif()
  add_executable(test_${folder} ${_sources})
  target_link_libraries(test_${folder} PRIVATE ravik_test_support GTest::gtest_main ${ARGN})
  if(TARGET ravik)
    add_dependencies(test_${folder} ravik)
  endif()
  gtest_discover_tests(test_${folder} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 600 ENVIRONMENT ORT_DISABLE_TELEMETRY=1 FIXTURES_REQUIRED host_runner)
endfunction()

ravik_windows_tests(frame ravik_frame)
ravik_windows_tests(media ravik_media)
# The runner's stand-in child, started in FFmpeg's place.
if(TARGET test_media)
  add_executable(media_stand_in ${RAVIK_TESTS}/media/windows/child/stand_in.cpp)
  target_link_libraries(media_stand_in PRIVATE ravik_platform)
  add_dependencies(test_media media_stand_in)
  target_compile_definitions(test_media PRIVATE MEDIA_STAND_IN="${RAVIK_WINE_ROOT}$<TARGET_FILE:media_stand_in>")
endif()
ravik_windows_tests(actions ravik_actions)
ravik_windows_tests(packs ravik_packs)
if(TARGET test_packs)
  target_sources(test_packs PRIVATE ${RAVIK_TESTS}/packs/local.cpp)
endif()
ravik_windows_tests(speech ravik_speech)
if(TARGET test_speech)
  ravik_lay_out_resources(test_speech)
endif()
ravik_windows_tests(docs ravik_packs)
if(TARGET test_docs)
  target_sources(test_docs PRIVATE ${RAVIK_TESTS}/packs/local.cpp ${RAVIK_TESTS}/speech/pair.cpp)
  set_property(SOURCE ${RAVIK_TESTS}/docs/protocol_test.cpp APPEND PROPERTY
    OBJECT_DEPENDS ${CMAKE_SOURCE_DIR}/docs/protocol.md)
endif()
ravik_windows_tests(engine ravik_engine)
if(TARGET test_engine)
  target_sources(test_engine PRIVATE ${RAVIK_TESTS}/packs/local.cpp ${RAVIK_TESTS}/speech/pair.cpp)
  # The offline guard's test loads this into the engine in the speech
  # cleanup library's place.
  add_library(cleanup_stand_in SHARED ${RAVIK_TESTS}/engine/windows/child/routes.c)
  target_link_libraries(cleanup_stand_in PRIVATE ws2_32)
  add_dependencies(test_engine cleanup_stand_in)
  target_link_libraries(test_engine PRIVATE ws2_32)
  # ... and this in FFmpeg's place.
  add_executable(ffmpeg_stand_in ${RAVIK_TESTS}/engine/windows/child/inherited.c)
  target_link_libraries(ffmpeg_stand_in PRIVATE ws2_32)
  add_dependencies(test_engine ffmpeg_stand_in)
  target_compile_definitions(test_engine PRIVATE CLEANUP_STAND_IN="${RAVIK_WINE_ROOT}$<TARGET_FILE:cleanup_stand_in>"
    FFMPEG_STAND_IN="${RAVIK_WINE_ROOT}$<TARGET_FILE:ffmpeg_stand_in>")
endif()

# The engine as a program of the host starts it: a host pipe whose reader
# goes away, SIGINT at the start, a folder path past Windows' old limit.
if(TARGET ravik)
  add_test(NAME engine.windows.host COMMAND ${Python3_EXECUTABLE} ${RAVIK_TESTS}/engine/windows/host_test.py
    $<TARGET_FILE:ravik> ${RAVIK_WINDOWS_PREFIX}/ffmpeg/bin/ffmpeg.exe ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(engine.windows.host PROPERTIES TIMEOUT 600)
endif()

# The offline guard as it holds on Windows, from inside the process.
add_library(net_probe SHARED ${RAVIK_TESTS}/platform/windows/net_probe.c)
target_link_libraries(net_probe PRIVATE ws2_32)
add_executable(test_windows_guard ${RAVIK_TESTS}/platform/windows/guard_test.cpp)
target_link_libraries(test_windows_guard PRIVATE ravik_frame GTest::gtest_main ws2_32)
target_compile_definitions(test_windows_guard PRIVATE NET_PROBE="$<TARGET_FILE:net_probe>")
add_dependencies(test_windows_guard net_probe)
gtest_discover_tests(test_windows_guard DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)

# The library tests, once the Windows libraries have their targets
# (deps/windows/ravik-deps.cmake).
if(COMMAND ravik_lay_out_resources)
  add_subdirectory(${RAVIK_TESTS}/deps ${CMAKE_BINARY_DIR}/tests/deps)
endif()
