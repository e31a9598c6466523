# Helpers that every module and test uses.
#
#   kestro_module(NAME SOURCES a.cpp ... DEPS kestro::base ... [PRIVATE_DEPS ...])
#     a static library `kestro_NAME` (alias `kestro::NAME`) with our warnings,
#     the sanitizers of the test build, and `src/` plus the tree root on the
#     include path, so code includes "base/result.h" or "core/vault-engine/x.h".
#
#   kestro_test(NAME SOURCES a_test.cpp ... DEPS kestro::x ...)
#     a GoogleTest binary registered with CTest, linked with the test support.
#     TIMEOUT (seconds, 300 unless given) guards against a hang, not a slow
#     machine: at least ten times what the test takes in a full parallel run
#     on an idle machine, so that one loaded several times over still passes.
#     A test with a time-out of its own is a long one and starts first.

# Each module and test program compiles its sources in a few large units
# (CMake's unity build): the headers every source includes are read once per
# unit instead of once per source, which halves the build. A source that
# cannot share a unit (a name of its own file scope that clashes with a
# neighbour's) is marked with set_source_files_properties(... PROPERTIES
# SKIP_UNITY_BUILD_INCLUSION ON) in its module's CMakeLists.txt.
option(KESTRO_UNITY "Compile each module's and test program's sources in a few large units" ON)

function(kestro_unity target)
  if(KESTRO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  endif()
endfunction()

function(kestro_target_defaults target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KESTRO_WARNINGS}>)
  if(KESTRO_SANITIZE)
    target_compile_options(${target} PRIVATE ${KESTRO_SANITIZER_FLAGS})
    target_link_options(${target} PUBLIC ${KESTRO_SANITIZER_FLAGS})
  endif()
endfunction()

# Test code itself (not the modules it tests) is compiled without
# optimisation in the test build: it halves the compile time of the test
# programs, which are most of the build, and the sanitizers and the code
# under test stay as they are.
function(kestro_test_code_defaults target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
endfunction()

function(kestro_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target kestro_${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    kestro_target_defaults(${target})
    kestro_unity(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(kestro::${name} ALIAS ${target})
endfunction()

function(kestro_test name)
  if(NOT KESTRO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestro::test_support GTest::gtest GTest::gmock GTest::gtest_main)
  kestro_target_defaults(${name})
  kestro_test_code_defaults(${name})
  kestro_unity(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "KESTRO_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;KESTRO_DEPS_DIR=${KESTRO_DEPS_DIR};KESTRO_BUILD_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT ${ARG_TIMEOUT})
  if(ARG_TIMEOUT GREATER 300)
    set_tests_properties(${name} PROPERTIES COST ${ARG_TIMEOUT})
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
