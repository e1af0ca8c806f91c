# Imported targets of the macOS build (macos.cmake), from what deps/macos/setup
# installs into $RAVIK_DEPS_CACHE/macos/prefix-<arch>, and the files laid
# out beside the engine (RAVIK_RUNTIME_FILES, DESTINATION|SOURCE entries, as
# on Linux).
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_ravik_deps_cache "$ENV{XDG_CACHE_HOME}/ravik-deps")
else()
  set(_ravik_deps_cache "$ENV{HOME}/.cache/ravik-deps")
endif()
set(RAVIK_MACOS_PREFIX "${_ravik_deps_cache}/macos/prefix-${RAVIK_MACOS_ARCH}" CACHE PATH
    "Install prefix of the macOS dependencies built by deps/macos/setup")
set(_m "${RAVIK_MACOS_PREFIX}")
set(_mh "${_ravik_deps_cache}/macos/prefix")

set(_ravik_required
    whisper/include/whisper.h
    whisper/lib/libwhisper.1.dylib
    ctranslate2/include/ctranslate2/translator.h
    ctranslate2/lib/libctranslate2.a
    sentencepiece/include/sentencepiece_processor.h
    sentencepiece/lib/libsentencepiece.0.dylib
    pcre2/include/pcre2.h
    pcre2/lib/libpcre2-8.a
    sndfile/include/sndfile.h
    sndfile/lib/libsndfile.1.dylib
    ffmpeg/bin/ffmpeg
    ffmpeg/bin/ffprobe)
if(RAVIK_MACOS_ARCH STREQUAL "arm64")
  list(APPEND _ravik_required onnxruntime/include/onnxruntime_c_api.h onnxruntime/lib/libonnxruntime.1.dylib
       deepfilter/_native/libdeepfilter.dylib deepfilter/_models/DeepFilterNet3_onnx.tar.gz)
  set(_ort_include "${_m}/onnxruntime/include")
else()
  # Only the headers, which are the same for every system: no ONNX Runtime
  # 1.29 exists for x86-64 macOS (docs/platforms.md).
  set(_ort_include "${_ravik_deps_cache}/macos/prefix-arm64/onnxruntime/include")
endif()
foreach(_f IN LISTS _ravik_required)
  if(NOT EXISTS "${_m}/${_f}")
    message(FATAL_ERROR "ravik (macOS): dependency file missing: ${_m}/${_f}\nRun deps/macos/setup ${RAVIK_MACOS_ARCH}.")
  endif()
endforeach()
if(NOT EXISTS "${_mh}/curl/include/curl/curl.h" OR NOT EXISTS "${_mh}/fonts/DejaVuSans.ttf")
  message(FATAL_ERROR "ravik (macOS): libcurl's headers or the caption font are missing from ${_mh}. Run deps/macos/setup.")
endif()

function(_ravik_headers target folder)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${folder}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${folder}")
endfunction()

_ravik_headers(ravik::whisper_headers "${_m}/whisper/include")
_ravik_headers(ravik::onnxruntime_headers "${_ort_include}")
_ravik_headers(ravik::sndfile_headers "${_m}/sndfile/include")
_ravik_headers(ravik::curl_headers "${_mh}/curl/include")

# CTranslate2 with Ruy and cpuinfo, static.
file(GLOB _ct2_archives "${_m}/ctranslate2/lib/*.a")
list(REMOVE_ITEM _ct2_archives "${_m}/ctranslate2/lib/libctranslate2.a")
list(SORT _ct2_archives)
add_library(ravik::ctranslate2 INTERFACE IMPORTED GLOBAL)
set_target_properties(ravik::ctranslate2 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_m}/ctranslate2/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_m}/ctranslate2/include"
  INTERFACE_LINK_LIBRARIES "${_m}/ctranslate2/lib/libctranslate2.a;${_ct2_archives};${_ct2_archives}")

add_library(ravik::sentencepiece INTERFACE IMPORTED GLOBAL)
set_target_properties(ravik::sentencepiece PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_m}/sentencepiece/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_m}/sentencepiece/include"
  INTERFACE_LINK_LIBRARIES "${_m}/sentencepiece/lib/libsentencepiece.0.dylib")

add_library(ravik::pcre2 INTERFACE IMPORTED GLOBAL)
set_target_properties(ravik::pcre2 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_m}/pcre2/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_m}/pcre2/include"
  INTERFACE_COMPILE_DEFINITIONS "PCRE2_STATIC"
  INTERFACE_LINK_LIBRARIES "${_m}/pcre2/lib/libpcre2-8.a")

# Everything that lies beside the engine: the libraries it loads or links
# (found through its rpath @loader_path), ggml's CPU variants, DeepFilterNet,
# FFmpeg's programs in bin/, the caption font, the manifest.
set(RAVIK_RUNTIME_FILES
  "models.json|${CMAKE_SOURCE_DIR}/models.json"
  "libwhisper.1.dylib|${_m}/whisper/lib/libwhisper.1.dylib"
  "libggml.0.dylib|${_m}/whisper/lib/libggml.0.dylib"
  "libggml-base.0.dylib|${_m}/whisper/lib/libggml-base.0.dylib"
  "libsentencepiece.0.dylib|${_m}/sentencepiece/lib/libsentencepiece.0.dylib"
  "libsndfile.1.dylib|${_m}/sndfile/lib/libsndfile.1.dylib"
  "bin/ffmpeg|${_m}/ffmpeg/bin/ffmpeg"
  "bin/ffprobe|${_m}/ffmpeg/bin/ffprobe"
  "fonts/DejaVuSans.ttf|${_mh}/fonts/DejaVuSans.ttf")
file(GLOB _ggml_cpu "${_m}/whisper/lib/backends/libggml-cpu-*.so")
list(SORT _ggml_cpu)
foreach(_f IN LISTS _ggml_cpu)
  get_filename_component(_n "${_f}" NAME)
  list(APPEND RAVIK_RUNTIME_FILES "${_n}|${_f}")
endforeach()
if(RAVIK_MACOS_ARCH STREQUAL "arm64")
  list(APPEND RAVIK_RUNTIME_FILES
    "libonnxruntime.1.dylib|${_m}/onnxruntime/lib/libonnxruntime.1.dylib"
    "deepfilter/_native/libdeepfilter.dylib|${_m}/deepfilter/_native/libdeepfilter.dylib"
    "deepfilter/_models/DeepFilterNet3_onnx.tar.gz|${_m}/deepfilter/_models/DeepFilterNet3_onnx.tar.gz")
endif()

function(ravik_install_resources destination)
  foreach(_entry IN LISTS RAVIK_RUNTIME_FILES)
    string(REPLACE "|" ";" _parts "${_entry}")
    list(GET _parts 0 _dest)
    list(GET _parts 1 _src)
    # The file itself, where the prefix holds a link to it (libwhisper.1.dylib
    # to libwhisper.1.9.1.dylib): the folder holds no links.
    file(REAL_PATH "${_src}" _src)
    get_filename_component(_dir "${_dest}" DIRECTORY)
    get_filename_component(_name "${_dest}" NAME)
    if(_dir STREQUAL "bin")
      install(PROGRAMS "${_src}" DESTINATION "${destination}/${_dir}" RENAME "${_name}")
    else()
      install(FILES "${_src}" DESTINATION "${destination}/${_dir}" RENAME "${_name}")
    endif()
  endforeach()
endfunction()
