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
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# agent_glob_module(NAME DIR [DEPS ...]): a module whose sources are every .cpp below DIR except
# *_test.cpp, *_fuzz.cpp and main.cpp; its unit tests (*_test.cpp) form one test executable
# NAME_tests. New files are picked up without editing any CMakeLists.txt.
function(agent_glob_module name dir)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(srcs "")
  set(tests "")
  foreach(f ${all})
    get_filename_component(base ${f} NAME)
    if(base MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(base MATCHES "_fuzz\\.cpp$" OR base STREQUAL "main.cpp")
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  if(srcs)
    agent_module(${name} SOURCES ${srcs} DEPS ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  if(tests)
    agent_test(${name}_tests SOURCES ${tests} DEPS ${name} ${M_TEST_DEPS})
  endif()
endfunction()
