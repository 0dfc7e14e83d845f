# The header-only libraries that g++ 12's optimiser warns about in their own code (the standard
# library's string is handled in torvi_warnings). They are found here, once, so that every directory's find_package returns these same targets, and
# each carries a header (cmake/quiet/) that every source linking it reads first: the header
# includes the library between pragmas, which silences the warning in its lines only.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(nlohmann_json 3.11 REQUIRED)

function(torvi_quiet_headers target header)
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_COMPILE_OPTIONS
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/quiet/${header}>")
endfunction()

torvi_quiet_headers(Boost::headers boost_asio.h)
torvi_quiet_headers(nlohmann_json::nlohmann_json nlohmann_json.h)
