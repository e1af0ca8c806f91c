# The Windows engine folder's own files: the notices of everything it bundles
# (copyright), the text of ravik's licence, the protocol reference, and the
# list of the runtime files laid beside ravik.exe. scripts/package installs
# this build into a folder and zips it.

if(NOT DEFINED RAVIK_INSTALL_ROOT)
  set(RAVIK_INSTALL_ROOT .)
endif()
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_cache "$ENV{XDG_CACHE_HOME}/ravik-deps")
else()
  set(_cache "$ENV{HOME}/.cache/ravik-deps")
endif()

# The folder travels on its own: the licences it names are written out in
# full, the long ones taken from the texts every Debian system has.
ravik_copyright_body(RAVIK_APACHE_2_0 "${PROJECT_SOURCE_DIR}/LICENSE")
ravik_copyright_body(RAVIK_GPL_3 /usr/share/common-licenses/GPL-3)
ravik_copyright_body(RAVIK_LGPL_2_1 /usr/share/common-licenses/LGPL-2.1)
# ONNX Runtime's Windows and Linux libraries come out of one npm package,
# with one ThirdPartyNotices.txt.
set(_notices "")
foreach(_candidate "${_cache}/windows/prefix/onnxruntime/ThirdPartyNotices.txt"
                   "${_cache}/prefix/onnxruntime/ThirdPartyNotices.txt")
  if(EXISTS "${_candidate}")
    set(_notices "${_candidate}")
    break()
  endif()
endforeach()
if(NOT _notices)
  message(FATAL_ERROR "ravik: ONNX Runtime's ThirdPartyNotices.txt is missing from ${_cache}; run deps/windows/setup")
endif()
ravik_copyright_body(RAVIK_ONNXRUNTIME_NOTICES "${_notices}")
set(_onednn_notices "${_cache}/windows/prefix/onednn/THIRD-PARTY-PROGRAMS")
if(NOT EXISTS "${_onednn_notices}")
  message(FATAL_ERROR "ravik: oneDNN's THIRD-PARTY-PROGRAMS is missing from ${_cache}/windows/prefix/onednn; run deps/windows/setup")
endif()
ravik_copyright_body(RAVIK_ONEDNN_NOTICES "${_onednn_notices}")
configure_file(copyright-windows.in ${CMAKE_BINARY_DIR}/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/copyright-windows.in)

install(FILES ${CMAKE_BINARY_DIR}/copyright ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/docs/protocol.md
        DESTINATION ${RAVIK_INSTALL_ROOT})

# Where each runtime file lands in the engine folder, one per line, so the
# release test can hold the zip against the build's own list.
set(_paths "")
foreach(_entry IN LISTS RAVIK_RUNTIME_FILES)
  ravik_runtime_entry("${_entry}" _dest _src)
  string(APPEND _paths "${_dest}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/runtime-files.txt "${_paths}")
