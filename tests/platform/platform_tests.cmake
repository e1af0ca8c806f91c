# The platform layer's test program, the same on every system: the child it
# starts and the library it loads are built beside it.
add_executable(platform_child ${CMAKE_CURRENT_LIST_DIR}/child/child.cpp)
target_link_libraries(platform_child PRIVATE ravik_platform)
add_library(platform_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/child/probe.c)
set_target_properties(platform_probe PROPERTIES C_VISIBILITY_PRESET hidden)
add_executable(test_platform ${CMAKE_CURRENT_LIST_DIR}/platform_test.cpp)
target_link_libraries(test_platform PRIVATE ravik_frame GTest::gtest_main)
target_include_directories(test_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_definitions(test_platform PRIVATE
  PLATFORM_CHILD="$<TARGET_FILE:platform_child>" PLATFORM_PROBE="$<TARGET_FILE:platform_probe>")
add_dependencies(test_platform platform_child platform_probe)
gtest_discover_tests(test_platform DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)

if(TARGET ravik_platform_posix)
  # POSIX systems: what their platform files promise beyond the header.
  target_sources(test_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/posix_test.cpp)
  # The same tests once more, on a frame over the POSIX form of the
  # mechanisms that come in two (platform/unix.h): macOS's watcher for
  # children and its standard output, run here.
  file(GLOB _frame_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/frame/*.cpp)
  add_library(ravik_frame_posix STATIC ${_frame_sources})
  target_include_directories(ravik_frame_posix PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(ravik_frame_posix PUBLIC ravik_platform_posix nlohmann_json::nlohmann_json)
  add_executable(platform_child_posix ${CMAKE_CURRENT_LIST_DIR}/child/child.cpp)
  target_link_libraries(platform_child_posix PRIVATE ravik_platform_posix)
  add_executable(test_platform_posix ${CMAKE_CURRENT_LIST_DIR}/platform_test.cpp ${CMAKE_CURRENT_LIST_DIR}/posix_test.cpp)
  target_link_libraries(test_platform_posix PRIVATE ravik_frame_posix GTest::gtest_main)
  target_include_directories(test_platform_posix PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_compile_definitions(test_platform_posix PRIVATE
    PLATFORM_CHILD="$<TARGET_FILE:platform_child_posix>" PLATFORM_PROBE="$<TARGET_FILE:platform_probe>")
  add_dependencies(test_platform_posix platform_child_posix platform_probe)
  gtest_discover_tests(test_platform_posix TEST_PREFIX posix_forms. DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300)
endif()
