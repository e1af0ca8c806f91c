# The Windows build's native dependencies, from the Windows prefix that the
# steps of deps/windows/setup install ($RAVIK_DEPS_CACHE/windows/prefix), as
# imported targets of the same names as the Linux build's, and the list of
# files the resource root holds beside ravik.exe.
#
#   ravik::whisper, ravik::whisper_headers      whisper.cpp + ggml (DLLs)
#   ravik::onnxruntime, ravik::onnxruntime_headers
#   ravik::ctranslate2                          static, linked, with oneDNN's
#                                               dnnl.dll (its import library)
#   ravik::sentencepiece                        a DLL, linked
#   ravik::pcre2                                static, linked
#   ravik::curl_headers, ravik::sndfile_headers libcurl and libsndfile are
#                                               loaded at run time
#   RAVIK_RUNTIME_FILES, ravik_runtime_entry, ravik_lay_out_resources,
#   ravik_install_resources                     as in deps/ravik-deps.cmake
#   RAVIK_WINDOWS_MISSING                       the prefix's files not there yet
#   RAVIK_FFMPEG_EXE, RAVIK_FFPROBE_EXE         the Windows FFmpeg the tests use
#   RAVIK_TEST_WHISPER_MODEL                    the whisper base model
#   RAVIK_SENTENCEPIECE_TRAIN_DLL               SentencePiece's trainer, for tests
#                                               (it does not ship)
#
# Headers that are the same on every system (ONNX Runtime's, and until the
# Windows steps have installed theirs, whisper's, CTranslate2's and the
# host's SentencePiece, PCRE2, libcurl and libsndfile headers) are taken
# from the Linux prefix or the host, each through a folder of links that
# holds that library's headers alone.

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_ravik_deps_cache "$ENV{XDG_CACHE_HOME}/ravik-deps")
else()
  set(_ravik_deps_cache "$ENV{HOME}/.cache/ravik-deps")
endif()
set(RAVIK_WINDOWS_PREFIX "${_ravik_deps_cache}/windows/prefix" CACHE PATH
    "Install prefix of the Windows dependencies built by deps/windows/setup")
set(RAVIK_DEPS_PREFIX "${_ravik_deps_cache}/prefix" CACHE PATH
    "Install prefix of the native dependencies built by scripts/setup")
set(_w "${RAVIK_WINDOWS_PREFIX}")
set(RAVIK_WINDOWS_MISSING)

# The first of `candidates` that exists, else the first (noted as missing).
function(_ravik_pick var)
  foreach(_c IN LISTS ARGN)
    if(EXISTS "${_c}")
      set(${var} "${_c}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  list(GET ARGN 0 _first)
  set(${var} "${_first}" PARENT_SCOPE)
  set(RAVIK_WINDOWS_MISSING ${RAVIK_WINDOWS_MISSING} "${_first}" PARENT_SCOPE)
endfunction()

# The files matching `pattern` (a glob) in the prefix; noted as missing when none.
function(_ravik_glob var pattern)
  file(GLOB _found "${pattern}")
  list(SORT _found)
  if(NOT _found)
    set(RAVIK_WINDOWS_MISSING ${RAVIK_WINDOWS_MISSING} "${pattern}" PARENT_SCOPE)
  endif()
  set(${var} "${_found}" PARENT_SCOPE)
endfunction()

# A folder holding links to `files` only, so that a host header folder adds
# no other header to the cross build.
function(_ravik_header_folder var name)
  set(_dir "${CMAKE_BINARY_DIR}/dep-headers/${name}")
  file(MAKE_DIRECTORY "${_dir}")
  foreach(_f IN LISTS ARGN)
    get_filename_component(_n "${_f}" NAME)
    if(NOT EXISTS "${_dir}/${_n}")
      file(CREATE_LINK "${_f}" "${_dir}/${_n}" SYMBOLIC)
    endif()
  endforeach()
  set(${var} "${_dir}" PARENT_SCOPE)
endfunction()

function(_ravik_headers target folder)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${folder}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${folder}")
endfunction()

# ---- whisper.cpp and ggml: DLLs, loaded at run time by the engine; the
# library tests link them through their import libraries.
if(EXISTS "${_w}/whisper/include/whisper.h")
  set(_whisper_include "${_w}/whisper/include")
else()
  list(APPEND RAVIK_WINDOWS_MISSING "${_w}/whisper/include/whisper.h")
  set(_whisper_include "${RAVIK_DEPS_PREFIX}/whisper/include")
endif()
_ravik_headers(ravik::whisper_headers "${_whisper_include}")
_ravik_pick(_whisper_dll "${_w}/whisper/bin/libwhisper.dll" "${_w}/whisper/bin/whisper.dll")
_ravik_pick(_ggml_dll "${_w}/whisper/bin/libggml.dll" "${_w}/whisper/bin/ggml.dll")
_ravik_pick(_ggml_base_dll "${_w}/whisper/bin/libggml-base.dll" "${_w}/whisper/bin/ggml-base.dll")
# ggml's CPU backend, one module per instruction-set level, scored against
# the processor at run time; on Windows ggml looks for ggml-cpu-*.dll.
_ravik_glob(_ggml_cpu "${_w}/whisper/bin/ggml-cpu-*.dll")
add_library(ravik::whisper INTERFACE IMPORTED GLOBAL)
set(_whisper_link)
foreach(_lib whisper ggml ggml-base)
  file(GLOB _implib "${_w}/whisper/lib/lib${_lib}.dll.a" "${_w}/whisper/lib/${_lib}.lib")
  if(_implib)
    list(GET _implib 0 _implib)
    list(APPEND _whisper_link "${_implib}")
  endif()
endforeach()
set_target_properties(ravik::whisper PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_whisper_include}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_whisper_include}"
  INTERFACE_LINK_LIBRARIES "${_whisper_link}")

# ---- ONNX Runtime: its headers are the Linux prefix's (the same files);
# the DLL is linked directly where a test links it (GNU ld reads a DLL's
# exports without an import library).
_ravik_headers(ravik::onnxruntime_headers "${RAVIK_DEPS_PREFIX}/onnxruntime/include")
_ravik_pick(_ort_dll "${_w}/onnxruntime/bin/onnxruntime.dll")
_ravik_pick(_ort_shared_dll "${_w}/onnxruntime/bin/onnxruntime_providers_shared.dll")
add_library(ravik::onnxruntime INTERFACE IMPORTED GLOBAL)
set_target_properties(ravik::onnxruntime PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${RAVIK_DEPS_PREFIX}/onnxruntime/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${RAVIK_DEPS_PREFIX}/onnxruntime/include")
if(EXISTS "${_ort_dll}")
  set_target_properties(ravik::onnxruntime PROPERTIES INTERFACE_LINK_LIBRARIES "${_ort_dll}")
endif()
# ONNX Runtime and oneDNN are built with MSVC: real Windows needs its runtime
# beside them, and oneDNN MSVC's OpenMP runtime (vcomp140.dll) too.
set(_msvc_runtime)
foreach(_dll msvcp140.dll msvcp140_1.dll vcruntime140.dll vcruntime140_1.dll vcomp140.dll)
  _ravik_pick(_f "${_w}/msvc/bin/${_dll}")
  list(APPEND _msvc_runtime "${_dll}|${_f}")
endforeach()

# ---- CTranslate2, static, with its third-party libraries folded in. It
# calls oneDNN (Intel's MSVC build, dnnl.dll, shipped beside the engine) for
# its GEMMs, through the wheel's import library dnnl.lib, which GNU ld reads;
# dnnl.dll brings its OpenMP runtime, vcomp140.dll (above).
add_library(ravik::ctranslate2 INTERFACE IMPORTED GLOBAL)
_ravik_pick(_dnnl_dll "${_w}/onednn/bin/dnnl.dll")
_ravik_pick(_dnnl_implib "${_w}/onednn/lib/dnnl.lib")
if(EXISTS "${_w}/ctranslate2/include/ctranslate2/translator.h")
  set(_ct2_include "${_w}/ctranslate2/include")
else()
  list(APPEND RAVIK_WINDOWS_MISSING "${_w}/ctranslate2/include/ctranslate2/translator.h")
  set(_ct2_include "${RAVIK_DEPS_PREFIX}/ctranslate2/include")
endif()
_ravik_pick(_ct2_lib "${_w}/ctranslate2/lib/libctranslate2.a")
set_target_properties(ravik::ctranslate2 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_ct2_include}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_ct2_include}")
if(EXISTS "${_ct2_lib}" AND EXISTS "${_dnnl_implib}")
  set_target_properties(ravik::ctranslate2 PROPERTIES INTERFACE_LINK_LIBRARIES "${_ct2_lib};${_dnnl_implib}")
endif()

# ---- SentencePiece, a DLL (Debian's patch drops the static library).
add_library(ravik::sentencepiece INTERFACE IMPORTED GLOBAL)
if(EXISTS "${_w}/sentencepiece/include/sentencepiece_processor.h")
  set(_spm_include "${_w}/sentencepiece/include")
else()
  list(APPEND RAVIK_WINDOWS_MISSING "${_w}/sentencepiece/include/sentencepiece_processor.h")
  _ravik_header_folder(_spm_include sentencepiece /usr/include/sentencepiece_processor.h)
endif()
_ravik_pick(_spm_dlls "${_w}/sentencepiece/bin/libsentencepiece.dll")
# The trainer's library too, as pkg-config gives both on Linux; only the
# tests use it, and an import library that nothing is taken from adds no
# import, so only libsentencepiece.dll ships.
file(GLOB _spm_implib "${_w}/sentencepiece/lib/libsentencepiece.dll.a")
file(GLOB _spm_train_implib "${_w}/sentencepiece/lib/libsentencepiece_train.dll.a")
set(RAVIK_SENTENCEPIECE_TRAIN_DLL "${_w}/sentencepiece/bin/libsentencepiece_train.dll")
set_target_properties(ravik::sentencepiece PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_spm_include}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_spm_include}")
if(_spm_implib)
  set_target_properties(ravik::sentencepiece PROPERTIES INTERFACE_LINK_LIBRARIES "${_spm_implib};${_spm_train_implib}")
else()
  list(APPEND RAVIK_WINDOWS_MISSING "${_w}/sentencepiece/lib/libsentencepiece.dll.a")
endif()

# ---- PCRE2, static.
add_library(ravik::pcre2 INTERFACE IMPORTED GLOBAL)
if(EXISTS "${_w}/pcre2/include/pcre2.h")
  set(_pcre2_include "${_w}/pcre2/include")
else()
  list(APPEND RAVIK_WINDOWS_MISSING "${_w}/pcre2/include/pcre2.h")
  _ravik_header_folder(_pcre2_include pcre2 /usr/include/pcre2.h)
endif()
_ravik_pick(_pcre2_lib "${_w}/pcre2/lib/libpcre2-8.a")
set_target_properties(ravik::pcre2 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_pcre2_include}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_pcre2_include}"
  INTERFACE_COMPILE_DEFINITIONS "PCRE2_STATIC")
if(EXISTS "${_pcre2_lib}")
  set_target_properties(ravik::pcre2 PROPERTIES INTERFACE_LINK_LIBRARIES "${_pcre2_lib}")
endif()

# ---- libcurl (Schannel) and libsndfile: DLLs the engine loads by name from
# its own folder when a download or speech work needs them.
if(EXISTS "${_w}/curl/include/curl/curl.h")
  _ravik_headers(ravik::curl_headers "${_w}/curl/include")
else()
  list(APPEND RAVIK_WINDOWS_MISSING "${_w}/curl/include/curl/curl.h")
  set(_curl_links "${CMAKE_BINARY_DIR}/dep-headers/curl")
  file(MAKE_DIRECTORY "${_curl_links}")
  if(NOT EXISTS "${_curl_links}/curl")
    file(CREATE_LINK /usr/include/x86_64-linux-gnu/curl "${_curl_links}/curl" SYMBOLIC)
  endif()
  _ravik_headers(ravik::curl_headers "${_curl_links}")
endif()
_ravik_glob(_curl_dll "${_w}/curl/bin/libcurl*.dll")
if(EXISTS "${_w}/sndfile/include/sndfile.h")
  _ravik_headers(ravik::sndfile_headers "${_w}/sndfile/include")
else()
  list(APPEND RAVIK_WINDOWS_MISSING "${_w}/sndfile/include/sndfile.h")
  _ravik_header_folder(_sndfile_include sndfile /usr/include/sndfile.h)
  _ravik_headers(ravik::sndfile_headers "${_sndfile_include}")
endif()
_ravik_glob(_sndfile_dll "${_w}/sndfile/bin/*sndfile*.dll")

# ---- FFmpeg 6.0 for Windows, the font for burned-in captions, DeepFilterNet.
_ravik_pick(RAVIK_FFMPEG_EXE "${_w}/ffmpeg/bin/ffmpeg.exe")
_ravik_pick(RAVIK_FFPROBE_EXE "${_w}/ffmpeg/bin/ffprobe.exe")
_ravik_pick(_font "${_w}/fonts/DejaVuSans.ttf")
_ravik_pick(RAVIK_DEEPFILTER_LIBRARY "${_w}/deepfilter/_native/deepfilter.dll")
_ravik_pick(RAVIK_DEEPFILTER_MODEL "${_w}/deepfilter/_models/DeepFilterNet3_onnx.tar.gz")

# ---- The mingw runtime, which the DLLs built with mingw (ggml's OpenMP,
# SentencePiece, libcurl, libsndfile) import. Our own programs link it
# statically.
set(_mingw_runtime)
foreach(_dll libgomp-1.dll libstdc++-6.dll libgcc_s_seh-1.dll)
  _ravik_pick(_f "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/${_dll}")
  list(APPEND _mingw_runtime "${_dll}|${_f}")
endforeach()
_ravik_pick(_f "/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll")
list(APPEND _mingw_runtime "libwinpthread-1.dll|${_f}")

set(RAVIK_TEST_WHISPER_MODEL "${_ravik_deps_cache}/models/ggml-base.bin")
set(RAVIK_TEST_T5_MODEL "${_ravik_deps_cache}/models/t5-small")

# The resource root: every file beside ravik.exe, as "DESTINATION|SOURCE"
# (the path relative to the resource root, and the file it is a copy of).
# The DLLs keep their own names, which are the names their importers and
# library_file() ask for, but for the two below.
set(RAVIK_RUNTIME_FILES "models.json|${CMAKE_CURRENT_LIST_DIR}/../../models.json")
foreach(_f IN LISTS _whisper_dll _ggml_dll _ggml_base_dll _ggml_cpu _ort_dll _ort_shared_dll _dnnl_dll _spm_dlls)
  get_filename_component(_n "${_f}" NAME)
  list(APPEND RAVIK_RUNTIME_FILES "${_n}|${_f}")
endforeach()
# libcurl and libsndfile are loaded by the names library_file() gives
# (platform/windows.cpp); nothing imports them, so they take those names.
foreach(_pair "libcurl.dll|_curl_dll" "sndfile.dll|_sndfile_dll")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _n)
  list(GET _pair 1 _var)
  foreach(_f IN LISTS ${_var})
    list(APPEND RAVIK_RUNTIME_FILES "${_n}|${_f}")
    break()
  endforeach()
endforeach()
list(APPEND RAVIK_RUNTIME_FILES
  ${_msvc_runtime}
  ${_mingw_runtime}
  "deepfilter/_native/deepfilter.dll|${RAVIK_DEEPFILTER_LIBRARY}"
  "deepfilter/_models/DeepFilterNet3_onnx.tar.gz|${RAVIK_DEEPFILTER_MODEL}"
  "bin/ffmpeg.exe|${RAVIK_FFMPEG_EXE}"
  "bin/ffprobe.exe|${RAVIK_FFPROBE_EXE}"
  "fonts/DejaVuSans.ttf|${_font}")
# Only what exists is laid out; RAVIK_WINDOWS_MISSING says what is not.
set(_present)
foreach(_entry IN LISTS RAVIK_RUNTIME_FILES)
  string(REPLACE "|" ";" _pair "${_entry}")
  list(GET _pair 1 _src)
  if(EXISTS "${_src}")
    list(APPEND _present "${_entry}")
  endif()
endforeach()
set(RAVIK_RUNTIME_FILES ${_present})
list(REMOVE_DUPLICATES RAVIK_WINDOWS_MISSING)

include(${CMAKE_CURRENT_LIST_DIR}/../resources.cmake)
