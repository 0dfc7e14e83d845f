# Adds every immediate subdirectory that has a CMakeLists.txt, so that
# independent pieces (platform layers, test fixtures, tools, benchmarks) each
# own their directory and nobody edits a shared list to add one.
function(torvi_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
