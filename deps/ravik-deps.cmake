# Imported targets for the native speech libraries that deps/setup builds into a
# cache outside the tree, and a helper that lays out the files an executable
# needs beside it at run time.
#
#   ravik::whisper        whisper.cpp + ggml, static (CPU only)
#   ravik::onnxruntime    ONNX Runtime 1.29.0, shared (ships beside the binary)
#   ravik::ctranslate2    CTranslate2 4.8, static (Ruy, no OpenMP)
#   ravik::sentencepiece  Debian's SentencePiece, through pkg-config
#   RAVIK_RUNTIME_FILES   what the engine needs beside it at run time
#   ravik_lay_out_resources(target)      copies them beside a build target
#   ravik_install_resources(destination) installs the same files
#   ravik_runtime_items(out)             the files one by one
#   RAVIK_TEST_WHISPER_MODEL  the real whisper base model, or empty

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
    whisper/lib/libwhisper.a
    whisper/lib/libggml.a
    whisper/lib/libggml-cpu.a
    whisper/lib/libggml-base.a
    onnxruntime/include/onnxruntime_cxx_api.h
    onnxruntime/lib/libonnxruntime.so.${_ravik_ort_version}
    ctranslate2/include/ctranslate2/translator.h
    ctranslate2/lib/libctranslate2.a
    deepfilter/_native/libdeepfilter.so
    deepfilter/_models/DeepFilterNet3_onnx.tar.gz)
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

# whisper.cpp and ggml. The order matters for static linking: whisper needs
# ggml, which needs the CPU backend, which needs ggml-base.
set(_w "${RAVIK_DEPS_PREFIX}/whisper")
foreach(_lib ggml-base ggml-cpu ggml whisper)
  add_library(ravik_dep_${_lib} STATIC IMPORTED GLOBAL)
  set_target_properties(ravik_dep_${_lib} PROPERTIES IMPORTED_LOCATION "${_w}/lib/lib${_lib}.a")
endforeach()
set_target_properties(ravik_dep_ggml-base PROPERTIES INTERFACE_LINK_LIBRARIES "Threads::Threads;m")
set_target_properties(ravik_dep_ggml-cpu PROPERTIES INTERFACE_LINK_LIBRARIES "ravik_dep_ggml-base")
set_target_properties(ravik_dep_ggml PROPERTIES
  INTERFACE_LINK_LIBRARIES "ravik_dep_ggml-cpu;ravik_dep_ggml-base;${CMAKE_DL_LIBS}")
add_library(ravik::whisper INTERFACE IMPORTED GLOBAL)
set_target_properties(ravik::whisper PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_w}/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_w}/include"
  INTERFACE_LINK_LIBRARIES "ravik_dep_whisper;ravik_dep_ggml")

# ONNX Runtime: linked against the exact shared library that ships, because
# its symbols are versioned; the binary finds the copy beside it ($ORIGIN).
set(_o "${RAVIK_DEPS_PREFIX}/onnxruntime")
add_library(ravik::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(ravik::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${_o}/lib/libonnxruntime.so.${_ravik_ort_version}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${_o}/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_o}/include")

# CTranslate2, with ruy, cpuinfo and cpu_features folded into one archive.
set(_c "${RAVIK_DEPS_PREFIX}/ctranslate2")
add_library(ravik::ctranslate2 STATIC IMPORTED GLOBAL)
set_target_properties(ravik::ctranslate2 PROPERTIES
  IMPORTED_LOCATION "${_c}/lib/libctranslate2.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_c}/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_c}/include"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")

# SentencePiece from Debian (libsentencepiece-dev 0.1.97).
pkg_check_modules(RAVIK_SENTENCEPIECE REQUIRED IMPORTED_TARGET GLOBAL sentencepiece=0.1.97)
add_library(ravik::sentencepiece ALIAS PkgConfig::RAVIK_SENTENCEPIECE)

# The DeepFilterNet runtime is loaded by path at run time, never linked.
set(RAVIK_DEEPFILTER_LIBRARY "${RAVIK_DEPS_PREFIX}/deepfilter/_native/libdeepfilter.so")
set(RAVIK_DEEPFILTER_MODEL "${RAVIK_DEPS_PREFIX}/deepfilter/_models/DeepFilterNet3_onnx.tar.gz")

if(EXISTS "${_ravik_deps_cache}/models/ggml-base.bin")
  set(_ravik_model "${_ravik_deps_cache}/models/ggml-base.bin")
else()
  set(_ravik_model "")
endif()
set(RAVIK_TEST_WHISPER_MODEL "${_ravik_model}" CACHE FILEPATH
    "The real whisper.cpp base model for tests and benchmarks (empty when absent)" FORCE)

# The files an executable needs beside it at run time, in the deps prefix.
# Each entry is "SOURCE" or "SOURCE|FOLDER": SOURCE is relative to the prefix
# and may be a file, a link (copied as a link), a folder (copied whole under
# its own name) or a glob pattern; FOLDER is where it goes inside the resource
# root ("." when left out). This one list makes both the copy beside build
# targets and the installed resource root, so adding an entry here is all a
# new runtime file needs.
set(RAVIK_RUNTIME_FILES
  "onnxruntime/lib/libonnxruntime.so.${_ravik_ort_version}"
  "onnxruntime/lib/libonnxruntime.so.1"
  "deepfilter/_native|deepfilter"
  "deepfilter/_models|deepfilter")

# Sets OUT to RAVIK_RUNTIME_FILES taken apart into single files and links,
# each as "ABSOLUTE-SOURCE|PATH-IN-THE-RESOURCE-ROOT".
function(ravik_runtime_items out)
  set(_items "")
  foreach(_entry IN LISTS RAVIK_RUNTIME_FILES)
    if(_entry MATCHES "^([^|]+)\\|(.+)$")
      set(_source "${CMAKE_MATCH_1}")
      set(_folder "${CMAKE_MATCH_2}")
    else()
      set(_source "${_entry}")
      set(_folder ".")
    endif()
    file(GLOB _matches LIST_DIRECTORIES true CONFIGURE_DEPENDS "${RAVIK_DEPS_PREFIX}/${_source}")
    if(NOT _matches)
      message(FATAL_ERROR "ravik: runtime file missing: ${RAVIK_DEPS_PREFIX}/${_source}\n"
        "Run scripts/setup, or set RAVIK_DEPS_PREFIX to a prefix it built.")
    endif()
    foreach(_match IN LISTS _matches)
      get_filename_component(_name "${_match}" NAME)
      if(IS_DIRECTORY "${_match}" AND NOT IS_SYMLINK "${_match}")
        file(GLOB_RECURSE _inside LIST_DIRECTORIES false CONFIGURE_DEPENDS RELATIVE "${_match}" "${_match}/*")
        list(SORT _inside)
        set(_paths "")
        foreach(_file IN LISTS _inside)
          list(APPEND _paths "${_match}/${_file}|${_folder}/${_name}/${_file}")
        endforeach()
      else()
        set(_paths "${_match}|${_folder}/${_name}")
      endif()
      foreach(_pair IN LISTS _paths)
        string(REPLACE "|" ";" _pair "${_pair}")
        list(GET _pair 0 _from)
        list(GET _pair 1 _to)
        cmake_path(NORMAL_PATH _to)
        list(APPEND _items "${_from}|${_to}")
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${_items}" PARENT_SCOPE)
endfunction()

# Copies the runtime files beside TARGET's output file after every build. The
# target's rpath becomes $ORIGIN only, so the copies beside it are the ones
# that load.
function(ravik_lay_out_resources target)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN")
  set(_dir "$<TARGET_FILE_DIR:${target}>")
  ravik_runtime_items(_items)
  set(_commands "")
  foreach(_item IN LISTS _items)
    string(REPLACE "|" ";" _item "${_item}")
    list(GET _item 0 _from)
    list(GET _item 1 _to)
    get_filename_component(_parent "${_dir}/${_to}" DIRECTORY)
    list(APPEND _commands COMMAND ${CMAKE_COMMAND} -E make_directory "${_parent}")
    if(IS_SYMLINK "${_from}")
      file(READ_SYMLINK "${_from}" _link)
      list(APPEND _commands COMMAND ${CMAKE_COMMAND} -E create_symlink "${_link}" "${_dir}/${_to}")
    else()
      list(APPEND _commands COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_from}" "${_dir}/${_to}")
    endif()
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD ${_commands} VERBATIM)
endfunction()

# Installs the runtime files into DESTINATION (relative to the install
# prefix), laid out as beside a build target; links stay links.
function(ravik_install_resources destination)
  ravik_runtime_items(_items)
  foreach(_item IN LISTS _items)
    string(REPLACE "|" ";" _item "${_item}")
    list(GET _item 0 _from)
    list(GET _item 1 _to)
    get_filename_component(_parent "${destination}/${_to}" DIRECTORY)
    install(FILES "${_from}" DESTINATION "${_parent}" ${ARGN})
  endforeach()
endfunction()
