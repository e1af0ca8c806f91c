# The functions that lay out and install the resource root, one set for
# every system's build: each build's dependency file fills
# RAVIK_RUNTIME_FILES, then includes this file.
#
#   ravik_runtime_entry(entry dest src)  the two halves of one of its entries
#   ravik_lay_out_resources(target)      copies them beside TARGET's output
#   ravik_install_resources(destination) installs them there

# The two halves of one RAVIK_RUNTIME_FILES entry.
function(ravik_runtime_entry entry dest_var src_var)
  string(REPLACE "|" ";" _pair "${entry}")
  list(GET _pair 0 _dest)
  list(GET _pair 1 _src)
  set(${dest_var} "${_dest}" PARENT_SCOPE)
  set(${src_var} "${_src}" PARENT_SCOPE)
endfunction()

# Copies the resource-root files beside TARGET's output file. Where shared
# libraries are found by rpath, the target's becomes $ORIGIN only, so the
# copies beside it are the ones that load (Windows looks beside the program
# by itself).
function(ravik_lay_out_resources target)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN")
  set(_dir "$<TARGET_FILE_DIR:${target}>")
  set(_commands)
  foreach(_entry IN LISTS RAVIK_RUNTIME_FILES)
    ravik_runtime_entry("${_entry}" _dest _src)
    get_filename_component(_sub "${_dest}" DIRECTORY)
    if(_sub)
      list(APPEND _commands COMMAND ${CMAKE_COMMAND} -E make_directory "${_dir}/${_sub}")
    endif()
    list(APPEND _commands COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_src}" "${_dir}/${_dest}")
  endforeach()
  if(_commands)
    add_custom_command(TARGET ${target} POST_BUILD ${_commands} VERBATIM)
  endif()
endfunction()

# Installs the resource-root files into DESTINATION (relative to the install
# prefix), laid out as beside a build target; those in bin/ are programs.
function(ravik_install_resources destination)
  foreach(_entry IN LISTS RAVIK_RUNTIME_FILES)
    ravik_runtime_entry("${_entry}" _dest _src)
    get_filename_component(_sub "${_dest}" DIRECTORY)
    get_filename_component(_name "${_dest}" NAME)
    if(_sub STREQUAL "bin")
      install(PROGRAMS "${_src}" DESTINATION "${destination}/${_sub}" RENAME "${_name}")
    else()
      install(FILES "${_src}" DESTINATION "${destination}/${_sub}" RENAME "${_name}")
    endif()
  endforeach()
endfunction()
