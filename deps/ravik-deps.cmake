# Imported targets for the native speech libraries that deps/setup builds into a
# cache outside the tree, the list of files the resource root holds, and a
# helper that lays them out beside an executable.
#
#   ravik::whisper        whisper.cpp + ggml, shared (they ship beside the binary);
#                         the CPU backend is loaded at run time, see below
#   ravik::onnxruntime    ONNX Runtime 1.29.0, shared (ships beside the binary)
#   ravik::whisper_headers, ravik::onnxruntime_headers
#                         their headers alone, for code that loads the shipped
#                         libraries with dlopen rather than linking them
#   ravik::ctranslate2    CTranslate2 4.8, static (oneDNN's shared library for
#                         its GEMMs, Ruy compiled in, GNU OpenMP threads)
#   ravik::sentencepiece  Debian's SentencePiece, through pkg-config
#   RAVIK_RUNTIME_FILES   every file of the resource root besides the executable
#   ravik_runtime_entry(entry dest src)  the two halves of one of its entries
#   ravik_lay_out_resources(target)
#   ravik_install_resources(destination)
#   RAVIK_TEST_WHISPER_MODEL  the whisper base model that set-up rebuilds
#   RAVIK_TEST_T5_MODEL       the folder of google-t5/t5-small's hub files that set-up fetches
#   RAVIK_FFMPEG_EXE, RAVIK_FFPROBE_EXE  the engine's own FFmpeg (deps/ffmpeg)

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_ravik_deps_cache "$ENV{XDG_CACHE_HOME}/ravik-deps")
else()
  set(_ravik_deps_cache "$ENV{HOME}/.cache/ravik-deps")
endif()
set(RAVIK_DEPS_PREFIX "${_ravik_deps_cache}/prefix" CACHE PATH
    "Install prefix of the native dependencies built by scripts/setup")
get_filename_component(_ravik_deps_cache "${RAVIK_DEPS_PREFIX}" DIRECTORY)

set(_ravik_ort_version 1.29.0)
set(_ravik_deps_required
    whisper/include/whisper.h
    whisper/lib/libwhisper.so.1
    whisper/lib/libggml.so.0
    whisper/lib/libggml-base.so.0
    whisper/lib/backends/libggml-cpu-x64.so
    onnxruntime/include/onnxruntime_cxx_api.h
    onnxruntime/lib/libonnxruntime.so.${_ravik_ort_version}
    ctranslate2/include/ctranslate2/translator.h
    ctranslate2/lib/libctranslate2.a
    onednn/lib/libdnnl.so.3
    deepfilter/_native/libdeepfilter.so
    deepfilter/_models/DeepFilterNet3_onnx.tar.gz
    ffmpeg/bin/ffmpeg
    ffmpeg/bin/ffprobe)
foreach(_f IN LISTS _ravik_deps_required)
  if(NOT EXISTS "${RAVIK_DEPS_PREFIX}/${_f}")
    message(FATAL_ERROR
      "ravik: native dependency file missing: ${RAVIK_DEPS_PREFIX}/${_f}\n"
      "Run scripts/setup (it fetches, verifies and builds them), or set "
      "RAVIK_DEPS_PREFIX to a prefix it built.")
  endif()
endforeach()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# whisper.cpp and ggml, linked against the shared libraries that ship; the
# binary finds the copies beside it ($ORIGIN).
set(_w "${RAVIK_DEPS_PREFIX}/whisper")
foreach(_lib whisper ggml ggml-base)
  add_library(ravik_dep_${_lib} SHARED IMPORTED GLOBAL)
  file(REAL_PATH "${_w}/lib/lib${_lib}.so" _real)
  get_filename_component(_soname "${_real}" NAME)
  string(REGEX REPLACE "^(lib${_lib}\\.so\\.[0-9]+).*" "\\1" _soname "${_soname}")
  set_target_properties(ravik_dep_${_lib} PROPERTIES IMPORTED_LOCATION "${_real}" IMPORTED_SONAME "${_soname}")
  list(APPEND _ravik_whisper_runtime "${_soname}|${_real}")
endforeach()
add_library(ravik::whisper INTERFACE IMPORTED GLOBAL)
set_target_properties(ravik::whisper PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_w}/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_w}/include"
  INTERFACE_LINK_LIBRARIES "ravik_dep_whisper;ravik_dep_ggml;ravik_dep_ggml-base")
add_library(ravik::whisper_headers INTERFACE IMPORTED GLOBAL)
set_target_properties(ravik::whisper_headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_w}/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_w}/include")
# ggml's CPU backend, one module per instruction-set level (x64, sse42,
# haswell, skylakex, zen4, ...). None is linked: the engine has ggml score
# them against the running processor and load the best one.
file(GLOB _ravik_cpu_backends "${_w}/lib/backends/libggml-cpu-*.so")
foreach(_f IN LISTS _ravik_cpu_backends)
  get_filename_component(_name "${_f}" NAME)
  list(APPEND _ravik_whisper_runtime "${_name}|${_f}")
endforeach()

# ONNX Runtime: linked against the exact shared library that ships, because
# its symbols are versioned; the binary finds the copy beside it ($ORIGIN).
set(_o "${RAVIK_DEPS_PREFIX}/onnxruntime")
add_library(ravik::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(ravik::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${_o}/lib/libonnxruntime.so.${_ravik_ort_version}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${_o}/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_o}/include")
add_library(ravik::onnxruntime_headers INTERFACE IMPORTED GLOBAL)
set_target_properties(ravik::onnxruntime_headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_o}/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_o}/include")

# CTranslate2, with ruy, cpuinfo and cpu_features folded into one archive. It
# calls oneDNN (libdnnl.so.3, shipped beside the engine) for its GEMMs and
# runs its own kernels on GNU OpenMP threads: only the runtime library is
# linked (the system's libgomp.so.1, which ggml's CPU backend loads too), the
# engine's own code is not compiled with -fopenmp.
find_package(OpenMP REQUIRED COMPONENTS CXX)
if(NOT OpenMP_gomp_LIBRARY)
  message(FATAL_ERROR "ravik: CTranslate2 is built with GNU OpenMP, but libgomp was not found")
endif()
set(RAVIK_ONEDNN_LIBRARY "${RAVIK_DEPS_PREFIX}/onednn/lib/libdnnl.so.3")
add_library(ravik::onednn SHARED IMPORTED GLOBAL)
set_target_properties(ravik::onednn PROPERTIES
  IMPORTED_LOCATION "${RAVIK_ONEDNN_LIBRARY}"
  IMPORTED_SONAME "libdnnl.so.3")
set(_c "${RAVIK_DEPS_PREFIX}/ctranslate2")
add_library(ravik::ctranslate2 STATIC IMPORTED GLOBAL)
set_target_properties(ravik::ctranslate2 PROPERTIES
  IMPORTED_LOCATION "${_c}/lib/libctranslate2.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_c}/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_c}/include"
  INTERFACE_LINK_LIBRARIES "ravik::onednn;${OpenMP_gomp_LIBRARY};Threads::Threads;${CMAKE_DL_LIBS}")

# SentencePiece from Debian (libsentencepiece-dev 0.1.97).
pkg_check_modules(RAVIK_SENTENCEPIECE REQUIRED IMPORTED_TARGET GLOBAL sentencepiece=0.1.97)
add_library(ravik::sentencepiece ALIAS PkgConfig::RAVIK_SENTENCEPIECE)

# The DeepFilterNet runtime is loaded by path at run time, never linked.
set(RAVIK_DEEPFILTER_LIBRARY "${RAVIK_DEPS_PREFIX}/deepfilter/_native/libdeepfilter.so")
set(RAVIK_DEEPFILTER_MODEL "${RAVIK_DEPS_PREFIX}/deepfilter/_models/DeepFilterNet3_onnx.tar.gz")

# The engine's own ffmpeg and ffprobe (deps/ffmpeg); the engine prefers the
# copies in its resource root's bin/ to any on the PATH.
set(RAVIK_FFMPEG_EXE "${RAVIK_DEPS_PREFIX}/ffmpeg/bin/ffmpeg")
set(RAVIK_FFPROBE_EXE "${RAVIK_DEPS_PREFIX}/ffmpeg/bin/ffprobe")

set(RAVIK_TEST_WHISPER_MODEL "${_ravik_deps_cache}/models/ggml-base.bin")
if(NOT EXISTS "${RAVIK_TEST_WHISPER_MODEL}")
  message(FATAL_ERROR
    "ravik: the whisper base model is missing: ${RAVIK_TEST_WHISPER_MODEL}\n"
    "Run scripts/setup (deps/models rebuilds it).")
endif()
set(RAVIK_TEST_T5_MODEL "${_ravik_deps_cache}/models/t5-small")

# The resource root: every file that lies beside the engine at run time,
# besides the executable itself. Each entry is "DESTINATION|SOURCE": the path
# relative to the resource root, and the real (never symbolic-link) file it
# is a copy of. Shared libraries go under their SONAME, the only name the
# loader asks for. Packaging installs exactly these.
set(RAVIK_RUNTIME_FILES
  "models.json|${CMAKE_CURRENT_LIST_DIR}/../models.json"
  "libonnxruntime.so.1|${RAVIK_DEPS_PREFIX}/onnxruntime/lib/libonnxruntime.so.${_ravik_ort_version}"
  "libdnnl.so.3|${RAVIK_ONEDNN_LIBRARY}"
  ${_ravik_whisper_runtime}
  "deepfilter/_native/libdeepfilter.so|${RAVIK_DEEPFILTER_LIBRARY}"
  "deepfilter/_models/DeepFilterNet3_onnx.tar.gz|${RAVIK_DEEPFILTER_MODEL}"
  "bin/ffmpeg|${RAVIK_FFMPEG_EXE}"
  "bin/ffprobe|${RAVIK_FFPROBE_EXE}")

include(${CMAKE_CURRENT_LIST_DIR}/resources.cmake)
