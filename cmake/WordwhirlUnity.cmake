# Unity builds of the engine's libraries, for builds that are made once and
# thrown away (CI): with WORDWHIRL_UNITY_BUILD the sources of each folder
# compile as one translation unit, which parses the shared headers once per
# folder instead of once per file. Names in anonymous namespaces must then be
# unique within a folder. The other builds keep one unit per file, so a file
# that misses an include still fails to build there.
option(WORDWHIRL_UNITY_BUILD "Compile the engine's sources one folder at a time (unity build)" OFF)

# wordwhirl_unity_by_folder(<target> <sources...>): groups the target's
# sources by the folder they sit in.
function(wordwhirl_unity_by_folder target)
  if(NOT WORDWHIRL_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  foreach(source IN LISTS ARGN)
    get_filename_component(folder "${source}" DIRECTORY)
    file(RELATIVE_PATH group "${PROJECT_SOURCE_DIR}" "${folder}")
    string(MAKE_C_IDENTIFIER "${group}" group)
    set_property(SOURCE "${source}" PROPERTY UNITY_GROUP "${group}")
  endforeach()
endfunction()
