# torvi_release_warnings_target(): the target torvi-release-warnings, every target of the tree
# but the test programs (the components' tests and the corpora's replay). CI builds it in the release tree for the warnings that only the
# optimiser finds, in the code that ships and in the tools and benchmarks that nothing else
# compiles; the test programs are compiled with the same warnings in the test tree, and building
# them optimised as well was half of that tree's time. Called once every target exists.
function(torvi_targets_below directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    torvi_targets_below(${subdirectory} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(torvi_release_warnings_target)
  torvi_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(built)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL INTERFACE_LIBRARY OR target MATCHES "-tests$" OR target STREQUAL torvi-fuzz-replay)
      continue()
    endif()
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(NOT excluded)
      list(APPEND built ${target})
    endif()
  endforeach()
  add_custom_target(torvi-release-warnings)
  add_dependencies(torvi-release-warnings ${built})
endfunction()
