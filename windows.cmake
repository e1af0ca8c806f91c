# The Windows build (deps/windows/toolchain.cmake), for now its bottom layers
# and their tests alone: the platform layer, the frame, and the test
# programs, which ctest runs under Wine. The media and speech layers and the
# engine come later.
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -static")
set(CMAKE_SHARED_LINKER_FLAGS "${CMAKE_SHARED_LINKER_FLAGS} -static")
# Unicode calls by default; no declarations of the ANSI ones' names.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)

# nlohmann/json is header-only: Debian's copy, without the rest of the host's
# headers.
set(RAVIK_NLOHMANN ${CMAKE_BINARY_DIR}/nlohmann-include)
file(MAKE_DIRECTORY ${RAVIK_NLOHMANN})
file(CREATE_LINK /usr/include/nlohmann ${RAVIK_NLOHMANN}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${RAVIK_NLOHMANN})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

add_library(ravik_platform STATIC platform/windows.cpp)
target_include_directories(ravik_platform PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ravik_platform PUBLIC bcrypt ntdll)
add_library(ravik_frame STATIC frame/frame.cpp frame/files.cpp frame/libraries.cpp)
target_include_directories(ravik_frame PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ravik_frame PUBLIC ravik_platform nlohmann_json::nlohmann_json)

enable_testing()
include(tests/windows.cmake)

# The engine folder's notices and licence, and the test of the zip that
# scripts/package makes from an install of this build (ctest -L package).
add_subdirectory(packaging)
include(tests/release/windows.cmake)
