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

# The protocol reference, ravik's licence, and the notices of every bundled
# part: each part's own licence text, as its package ships it.
set(_ravik_notices "${CMAKE_BINARY_DIR}/copyright")
file(WRITE "${_ravik_notices}" "ravik ${PROJECT_VERSION} for macOS: the licences of the parts in this folder.\n")
foreach(_part
    "whisper.cpp and ggml|${_m}/whisper/LICENSE"
    "CTranslate2 (linked into ravik)|${_m}/ctranslate2/LICENSE"
    "SentencePiece|${_m}/sentencepiece/LICENSE"
    "PCRE2 (linked into ravik)|${_m}/pcre2/LICENCE"
    "libsndfile|${_m}/sndfile/COPYING"
    "FFmpeg (bin/ffmpeg and bin/ffprobe, GPL)|${_m}/ffmpeg/COPYING.GPLv2"
    "FFmpeg's notices|${_m}/ffmpeg/LICENSE.md"
    "DejaVu fonts|${_mh}/fonts/copyright")
  string(REPLACE "|" ";" _p "${_part}")
  list(GET _p 0 _what)
  list(GET _p 1 _file)
  file(READ "${_file}" _text)
  file(APPEND "${_ravik_notices}" "\n==== ${_what} ====\n\n${_text}")
endforeach()
file(GLOB _ffmpeg_licences "${_m}/ffmpeg/licenses/*")
list(SORT _ffmpeg_licences)
foreach(_file IN LISTS _ffmpeg_licences)
  get_filename_component(_what "${_file}" NAME)
  file(READ "${_file}" _text)
  file(APPEND "${_ravik_notices}" "\n==== ${_what} (linked into bin/ffmpeg and bin/ffprobe) ====\n\n${_text}")
endforeach()
if(RAVIK_MACOS_ARCH STREQUAL "arm64")
  foreach(_file "${_m}/onnxruntime/LICENSE" "${_m}/onnxruntime/ThirdPartyNotices.txt")
    file(READ "${_file}" _text)
    file(APPEND "${_ravik_notices}" "\n==== ONNX Runtime ====\n\n${_text}")
  endforeach()
endif()
install(FILES "${_ravik_notices}" ${CMAKE_SOURCE_DIR}/docs/protocol.md ${CMAKE_SOURCE_DIR}/LICENSE
  DESTINATION ${RAVIK_INSTALL_ROOT})

# The release as it ships, inspected here (ctest -L package): scripts/package
# on this tree, then the zip's Mach-O files, signatures and libraries.
enable_testing()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME release.macos_package
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/release/macos_package_test.py
          --source ${CMAKE_SOURCE_DIR} --build ${CMAKE_BINARY_DIR} --deps ${RAVIK_MACOS_PREFIX}
          --version ${PROJECT_VERSION} --macos-min ${RAVIK_MACOS_MIN})
set_tests_properties(release.macos_package PROPERTIES LABELS package TIMEOUT 900)
