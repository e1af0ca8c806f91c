# The Windows release as it ships: scripts/package on this build tree, the
# zip unpacked and the engine run under Wine through what it holds
# (ctest -L package). There is no zip to test before the build has the engine.
if(NOT TARGET ravik)
  return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(NOT RAVIK_TEST_WHISPER_MODEL)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(RAVIK_TEST_WHISPER_MODEL "$ENV{XDG_CACHE_HOME}/ravik-deps/models/ggml-base.bin")
  else()
    set(RAVIK_TEST_WHISPER_MODEL "$ENV{HOME}/.cache/ravik-deps/models/ggml-base.bin")
  endif()
endif()
add_test(NAME release.windows_package
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/release/windows_package_test.py
          --source ${CMAKE_SOURCE_DIR} --build ${CMAKE_BINARY_DIR} --version ${PROJECT_VERSION}
          --fixtures ${CMAKE_SOURCE_DIR}/../shared/fixtures --whisper-model ${RAVIK_TEST_WHISPER_MODEL})
set_tests_properties(release.windows_package PROPERTIES LABELS package TIMEOUT 1800)
