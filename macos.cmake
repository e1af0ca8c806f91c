# The macOS build (deps/macos/toolchain.cmake): every subsystem library and
# the engine, cross-built with zig's clang for arm64 (or x86_64), linked
# against what deps/macos/setup installs. Nothing it makes can run here: the
# release test inspects the engine folder instead (tests/release/macos).
#
# The engine and every dylib beside it find each other through the rpath
# @loader_path: the folder works wherever it lies.
include(deps/macos/ravik-deps.cmake)

# nlohmann/json is header-only: Debian's copy, without the rest of the host's
# headers.
set(RAVIK_NLOHMANN ${CMAKE_BINARY_DIR}/nlohmann-include)
file(MAKE_DIRECTORY ${RAVIK_NLOHMANN})
file(CREATE_LINK /usr/include/nlohmann ${RAVIK_NLOHMANN}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${RAVIK_NLOHMANN})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
find_package(Threads REQUIRED)

function(ravik_library name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# The POSIX half with macOS's, and the POSIX form of the mechanisms that
# come in two (platform/unix.h).
add_library(ravik_platform STATIC platform/posix.cpp platform/darwin.cpp platform/posix_child.cpp
  platform/posix_output.cpp)
target_include_directories(ravik_platform PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ravik_platform PUBLIC Threads::Threads)
ravik_library(ravik_frame frame ravik_platform nlohmann_json::nlohmann_json)
ravik_library(ravik_media media ravik_frame)
# libcurl (the system's), libsndfile, ONNX Runtime, whisper.cpp and
# DeepFilterNet are loaded at run time, as on Linux: their headers alone.
ravik_library(ravik_packs packs ravik_frame)
target_link_libraries(ravik_packs PRIVATE ravik::curl_headers)
ravik_library(ravik_speech speech ravik_media ravik_packs ravik::pcre2
  ravik::whisper_headers ravik::onnxruntime_headers ravik::ctranslate2 ravik::sentencepiece)
target_link_libraries(ravik_speech PRIVATE ravik::sndfile_headers)
ravik_library(ravik_actions actions ravik_media ravik_speech)
add_library(ravik_engine STATIC engine/job.cpp engine/entry.cpp)
target_link_libraries(ravik_engine PUBLIC ravik_actions ravik_packs ravik_media)
set_source_files_properties(engine/entry.cpp PROPERTIES COMPILE_DEFINITIONS RAVIK_VERSION="${PROJECT_VERSION}")

add_executable(ravik main.cpp)
target_link_libraries(ravik PRIVATE ravik_engine)
set_target_properties(ravik PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  BUILD_RPATH "@loader_path" INSTALL_RPATH "@loader_path")
set(RAVIK_INSTALL_ROOT .)
install(TARGETS ravik RUNTIME DESTINATION ${RAVIK_INSTALL_ROOT})
ravik_install_resources(${RAVIK_INSTALL_ROOT})
