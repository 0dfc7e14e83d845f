# torvi_component(NAME [DEPS targets...] [PRIVATE_DEPS targets...] [TEST_DEPS targets...])
#
# One component: sources in src/ (recursively), public headers in include/,
# GoogleTest cases in tests/ (recursively). Tests are registered with CTest
# under the component's name, so `ctest -R '^NAME\.'` runs one component.
# Files are globbed so that adding a file needs no edit here.

set(TORVI_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror)

# The standard library's string is read first, between pragmas (cmake/quiet/libstdcxx.h), and so
# are the libraries' own quiet headers (TorviThirdParty.cmake), which read it again first. They
# were most of a small source's build time, so in the sanitised build every target reads them
# through a precompiled header that it shares with the targets compiled alike
# (torvi_share_precompiled_headers): built once per kind rather than once per target, which had
# been a tenth of that build. g++ 12 keeps no diagnostic pragma of a precompiled header, so the
# optimiser's warnings in the libraries' lines come back where the sanitizers are off: there
# each source reads them itself, and so does a target built without them
# (torvi_without_sanitizers).
set(torvi_if_precompiled "$<BOOL:$<TARGET_PROPERTY:TORVI_PRECOMPILED>>")
set(torvi_if_cxx "$<COMPILE_LANGUAGE:CXX>")
# Options for g++ alone: its false reports, and warnings that clang does not have.
set(torvi_if_gnu_cxx "$<AND:${torvi_if_cxx},$<CXX_COMPILER_ID:GNU>>")

function(torvi_warnings target)
  if(TORVI_SANITIZE OR TORVI_FUZZ)
    set_property(TARGET ${target} PROPERTY TORVI_PRECOMPILED ON)
    set_property(GLOBAL APPEND PROPERTY TORVI_PRECOMPILED_TARGETS ${target})
  endif()
  set(prelude ${PROJECT_SOURCE_DIR}/cmake/quiet/libstdcxx.h)
  target_compile_options(${target} PRIVATE
    "$<$<AND:${torvi_if_cxx},$<NOT:${torvi_if_precompiled}>>:SHELL:-include ${prelude}>"
    $<$<COMPILE_LANGUAGE:CXX>:${TORVI_WARNINGS}>)
  # A batch reads the headers its sources share once, which was most of a small source's time.
  # g++ takes the batch's sources for headers and would warn of every source's own types used
  # in another's, so that warning is off there. scripts/check-unity proves that no two sources
  # of a target clash, whatever the batches.
  if(TORVI_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${TORVI_UNITY_BATCH_SIZE})
    target_compile_options(${target} PRIVATE
      "$<${torvi_if_gnu_cxx}:-Wno-subobject-linkage>")
  endif()
endfunction()

# torvi_without_sanitizers(TARGET): a test stand-in built without the sanitizers, which also
# reads the third-party headers itself: the shared precompiled headers were built with them.
function(torvi_without_sanitizers target)
  target_compile_options(${target} PRIVATE -fno-sanitize=all)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL EXECUTABLE)
    target_link_options(${target} PRIVATE -fno-sanitize=all)
  endif()
  set_property(TARGET ${target} PROPERTY TORVI_PRECOMPILED OFF)
endfunction()

if(TORVI_SANITIZE)
  # UndefinedBehaviorSanitizer checks every pointer's use for null and alignment and every step of
  # pointer arithmetic: unoptimised, those three were a quarter of this build's time. They are left
  # to other checks: a null pointer's use still stops the test, reported by AddressSanitizer with
  # its stack; x86-64 and arm64 load unaligned data alike, and no reader here casts bytes to a
  # type; an access past an object is AddressSanitizer's. The fuzz build (scripts/fuzz), over every
  # reader of outside input, keeps all of them.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment,null,pointer-overflow
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TORVI_SANITIZE OR TORVI_FUZZ)
  # -pthread defines _REENTRANT, which the shared precompiled headers must see alike everywhere
  # (torvi_share_precompiled_headers); most targets had it from their threads already.
  add_compile_options(-pthread)
endif()

function(torvi_component name)
  cmake_parse_arguments(C "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
    torvi_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${C_DEPS})
  endif()

  if(TORVI_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}-tests ${tests})
      target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${name}-tests PRIVATE ${name} ${C_TEST_DEPS} GTest::gmock GTest::gtest_main)
      target_compile_definitions(${name}-tests PRIVATE
        TORVI_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
        TORVI_BINARY_DIR="${CMAKE_BINARY_DIR}")
      torvi_warnings(${name}-tests)
      gtest_discover_tests(${name}-tests
        TEST_PREFIX "${name}."
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${name})
    endif()
  endif()
endfunction()
