# cmake -DFROM=<folder> -DTO=<folder> -P CopyTree.cmake
# Copies FROM over TO, rewriting only files whose bytes changed; a missing
# FROM leaves an empty TO.
file(MAKE_DIRECTORY "${TO}")
if(NOT IS_DIRECTORY "${FROM}")
  return()
endif()
file(GLOB_RECURSE entries RELATIVE "${FROM}" "${FROM}/*")
foreach(entry ${entries})
  get_filename_component(dir "${TO}/${entry}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${FROM}/${entry}" "${TO}/${entry}")
endforeach()
