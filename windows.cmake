# The Windows build (deps/windows/toolchain.cmake): every subsystem library
# and ravik.exe, cross-built with mingw-w64, and the test programs
# (tests/windows.cmake), which ctest runs under Wine.
#
# Our own code links the mingw runtime statically; the DLLs built with mingw
# (ggml, SentencePiece, libcurl, libsndfile) bring theirs, which ship beside
# ravik.exe (deps/windows/ravik-deps.cmake).
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -static")
set(CMAKE_SHARED_LINKER_FLAGS "${CMAKE_SHARED_LINKER_FLAGS} -static")
# Unicode calls by default; no declarations of the ANSI ones' names.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)

include(deps/windows/ravik-deps.cmake)

# nlohmann/json is header-only: Debian's copy, without the rest of the host's
# headers.
set(RAVIK_NLOHMANN ${CMAKE_BINARY_DIR}/nlohmann-include)
file(MAKE_DIRECTORY ${RAVIK_NLOHMANN})
file(CREATE_LINK /usr/include/nlohmann ${RAVIK_NLOHMANN}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${RAVIK_NLOHMANN})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

function(ravik_library name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

add_library(ravik_platform STATIC platform/windows.cpp)
target_include_directories(ravik_platform PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(ravik_platform PUBLIC bcrypt ntdll)
ravik_library(ravik_frame frame ravik_platform nlohmann_json::nlohmann_json)
ravik_library(ravik_media media ravik_frame)
# libcurl, libsndfile, ONNX Runtime, whisper.cpp and DeepFilterNet are loaded
# at run time, as on Linux: their headers are all the engine builds against.
ravik_library(ravik_packs packs ravik_frame)
target_link_libraries(ravik_packs PRIVATE ravik::curl_headers)
ravik_library(ravik_speech speech ravik_media ravik_packs ravik::pcre2
  ravik::whisper_headers ravik::onnxruntime_headers ravik::ctranslate2 ravik::sentencepiece)
target_link_libraries(ravik_speech PRIVATE ravik::sndfile_headers)
ravik_library(ravik_actions actions ravik_media ravik_speech)
add_library(ravik_engine STATIC engine/job.cpp engine/entry.cpp)
target_link_libraries(ravik_engine PUBLIC ravik_actions ravik_packs ravik_media)
set_source_files_properties(engine/entry.cpp PROPERTIES COMPILE_DEFINITIONS RAVIK_VERSION="${PROJECT_VERSION}")

# ravik.exe links once every library it links is in the Windows prefix.
set(_ravik_link_needs "${_ct2_lib}" "${_dnnl_implib}" "${_pcre2_lib}")
set(_ravik_can_link ON)
foreach(_f IN LISTS _ravik_link_needs _spm_implib)
  if(NOT EXISTS "${_f}")
    set(_ravik_can_link OFF)
  endif()
endforeach()
if(NOT _spm_implib)
  set(_ravik_can_link OFF)
endif()
if(RAVIK_WINDOWS_MISSING)
  string(REPLACE ";" "\n  " _missing "${RAVIK_WINDOWS_MISSING}")
  message(STATUS "ravik (Windows): not yet in the Windows prefix (deps/windows/setup installs them):\n  ${_missing}")
endif()

set(RAVIK_INSTALL_ROOT .)
if(_ravik_can_link)
  add_executable(ravik main.cpp)
  target_link_libraries(ravik PRIVATE ravik_engine)
  set_target_properties(ravik PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  install(TARGETS ravik RUNTIME DESTINATION ${RAVIK_INSTALL_ROOT})
  ravik_lay_out_resources(ravik)
  ravik_install_resources(${RAVIK_INSTALL_ROOT})
else()
  message(STATUS "ravik (Windows): ravik.exe is not built until CTranslate2 with oneDNN, SentencePiece and PCRE2 are in the Windows prefix")
endif()

enable_testing()
include(tests/windows.cmake)

# The engine folder's notices and licence, and the test of the zip that
# scripts/package makes from an install of this build (ctest -L package).
add_subdirectory(packaging)
include(tests/release/windows.cmake)
