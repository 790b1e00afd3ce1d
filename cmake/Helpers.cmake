# agent_module(NAME SOURCES ... [DEPS ...]): one static library per module.
# Every module links the precompiled header target and sees the tree's include roots.
function(agent_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_link_libraries(${name} PUBLIC agent_pch ${M_DEPS})
  target_precompile_headers(${name} REUSE_FROM agent_pch)
  if(M_INCLUDES)
    target_include_directories(${name} PUBLIC ${M_INCLUDES})
  endif()
endfunction()

# agent_test(NAME SOURCES ... [DEPS ...]): one GoogleTest executable per module; CTest sees each case.
# Tests run from the build directory; AGENT_SOURCE_DIR and AGENT_FIXTURES_DIR point at the tree
# and at ../shared/fixtures.
function(agent_test name)
  if(NOT AGENT_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE agent_pch ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM agent_pch)
  target_compile_definitions(${name} PRIVATE
    AGENT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    AGENT_BINARY_DIR="${PROJECT_BINARY_DIR}"
    AGENT_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
