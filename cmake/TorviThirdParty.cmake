# The header-only libraries that g++ 12's optimiser warns about in their own code (the standard
# library's string is handled in torvi_warnings). They are found here, once, so that every
# directory's find_package returns these same targets, and each carries a header (cmake/quiet/)
# that every source linking it reads first: the header includes the library between pragmas,
# which silences the warning in its lines only.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(nlohmann_json 3.11 REQUIRED)

# Read through the precompiled header of a target that has one (TORVI_PRECOMPILED, set by
# torvi_warnings), else by each source.
function(torvi_quiet_headers target header)
  set(path ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/quiet/${header})
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_PRECOMPILE_HEADERS
    "$<$<AND:${torvi_if_cxx},${torvi_if_precompiled}>:${path}>")
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_COMPILE_OPTIONS
    "$<$<AND:${torvi_if_cxx},$<NOT:${torvi_if_precompiled}>>:SHELL:-include ${path}>")
endfunction()

torvi_quiet_headers(Boost::headers boost_asio.h)
# Every source that reads Asio must see it configured alike, or its inline templates differ
# between objects and the linker keeps one of them: built unoptimised, the fake service's handler
# calls (which had the deprecated hooks) crashed in the WebSocket tests' teardown.
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
  BOOST_ASIO_NO_DEPRECATED)
torvi_quiet_headers(nlohmann_json::nlohmann_json nlohmann_json.h)

# GoogleTest's headers are read by every source of a test, so a test's precompiled header holds
# them too.
function(torvi_precompiled_test_headers)
  set_property(TARGET GTest::gtest APPEND PROPERTY INTERFACE_PRECOMPILE_HEADERS
    "$<$<AND:${torvi_if_cxx},${torvi_if_precompiled}>:<gtest/gtest.h$<ANGLE-R>>")
  set_property(TARGET GTest::gmock APPEND PROPERTY INTERFACE_PRECOMPILE_HEADERS
    "$<$<AND:${torvi_if_cxx},${torvi_if_precompiled}>:<gmock/gmock.h$<ANGLE-R>>")
endfunction()
