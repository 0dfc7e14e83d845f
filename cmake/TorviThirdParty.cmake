# The header-only libraries that g++ 12's optimiser warns about in their own code (the standard
# library's string is handled in torvi_warnings). They are found here, once, so that every
# directory's find_package returns these same targets, and each carries a header (cmake/quiet/)
# that every source linking it reads first: the header includes the library between pragmas,
# which silences the warning in its lines only.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(nlohmann_json 3.11 REQUIRED)

# Read by each source of a target that has no precompiled header (TORVI_PRECOMPILED, set by
# torvi_warnings); the shared precompiled headers hold them all.
function(torvi_quiet_headers target header)
  set(path ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/quiet/${header})
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_COMPILE_OPTIONS
    "$<$<AND:${torvi_if_cxx},$<NOT:${torvi_if_precompiled}>>:SHELL:-include ${path}>")
endfunction()

torvi_quiet_headers(Boost::headers boost_asio.h)
torvi_quiet_headers(nlohmann_json::nlohmann_json nlohmann_json.h)
# Every source that reads Asio must see it configured alike, or its inline templates differ
# between objects and the linker keeps one of them: built unoptimised, the fake service's handler
# calls (which had the deprecated hooks) crashed in the WebSocket tests' teardown. It is set for
# every source, not only Asio's users, because the shared precompiled headers read Asio and g++
# uses one only where its macros are defined alike.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)
# Asio's and Beast's own functions are compiled once, in the lowest component that uses each
# (platform/runtime, platform/tls for Asio's TLS, platform/https for Beast), not in every
# source that reads their headers: a target that reads them links that component.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

# torvi_share_precompiled_headers(): called once every target exists. Each target of the
# sanitised build reuses one of a few precompiled headers: the quiet headers, and GoogleTest's
# for a target that links it. g++ uses a precompiled header only where it was built with the
# same position-independence (-fPIC for libraries, -fPIE for executables), so there is one per
# kind, built by an object library of its own. Any other difference that would make g++ pass a
# header over (a macro that its headers read, defined otherwise) fails the build through
# -Winvalid-pch under -Werror.
function(torvi_share_precompiled_headers)
  get_property(targets GLOBAL PROPERTY TORVI_PRECOMPILED_TARGETS)
  set(quiet ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/quiet)
  foreach(target IN LISTS targets)
    get_target_property(precompiled ${target} TORVI_PRECOMPILED)
    if(NOT precompiled)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(type STREQUAL EXECUTABLE)
      set(kind executable)
    else()
      set(kind library)
    endif()
    set(tests "")
    if(links MATCHES "GTest::")
      set(tests -tests)
    endif()
    set(owner torvi-precompiled-${kind}${tests})
    if(NOT TARGET ${owner})
      add_library(${owner} OBJECT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/precompiled.cpp)
      target_link_libraries(${owner} PRIVATE Boost::headers nlohmann_json::nlohmann_json)
      set_property(TARGET ${owner} PROPERTY TORVI_PRECOMPILED ON)
      target_precompile_headers(${owner} PRIVATE
        ${quiet}/libstdcxx.h ${quiet}/nlohmann_json.h ${quiet}/boost_asio.h)
      if(tests)
        target_link_libraries(${owner} PRIVATE GTest::gmock)
        target_precompile_headers(${owner} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
      endif()
      if(kind STREQUAL executable)
        set_property(TARGET ${owner} PROPERTY POSITION_INDEPENDENT_CODE OFF)
        target_compile_options(${owner} PRIVATE -fPIE)
      endif()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endforeach()
endfunction()
