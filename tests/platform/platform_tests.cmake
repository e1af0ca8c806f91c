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
