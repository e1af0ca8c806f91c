# Read after CMake's platform files (CMAKE_USER_MAKE_RULES_OVERRIDE in
# toolchain.cmake): they turn rpaths off when they cannot ask sw_vers which
# macOS runs, and an @rpath install name is then refused.
foreach(_lang C CXX)
  set(CMAKE_SHARED_LIBRARY_RUNTIME_${_lang}_FLAG "-Wl,-rpath,")
  set(CMAKE_SHARED_LIBRARY_RUNTIME_${_lang}_FLAG_SEP "")
  set(CMAKE_EXECUTABLE_RUNTIME_${_lang}_FLAG "-Wl,-rpath,")
  set(CMAKE_EXECUTABLE_RUNTIME_${_lang}_FLAG_SEP "")
endforeach()
set(CMAKE_PLATFORM_HAS_INSTALLNAME 1)
