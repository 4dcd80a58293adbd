# vmpilot_subsystem(NAME DEPS dep...) builds the folder's sources as the
# static library vmpilot_NAME (every .cc except *_test.cc and main.cc) and
# its *_test.cc files as one GoogleTest binary NAME_test run by ctest.
# Test-only helpers may be named *_testutil.cc; they go into the test binary.
# TEST_DEPS are linked into the test binary only; TEST_NEEDS are targets
# (such as the simulated VBoxManage) that must be built before the tests run.
function(vmpilot_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_NEEDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/*_testutil.cc)
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(vmpilot_${name} STATIC ${sources})
    target_link_libraries(vmpilot_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(vmpilot_${name} INTERFACE)
    target_link_libraries(vmpilot_${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  if(VMPILOT_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE vmpilot_${name} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gtest_main)
    if(ARG_TEST_NEEDS)
      add_dependencies(${name}_test ${ARG_TEST_NEEDS})
    endif()
    gtest_discover_tests(${name}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 30)
    # gtest_discover_tests splits a list-valued ENVIRONMENT into separate
    # properties, so the tests' environment is set by a script that ctest
    # runs after the discovered tests are defined.
    set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_env.cmake)
    file(WRITE ${env_script}
         "if(${name}_test_TESTS)\n"
         "  set_tests_properties(\${${name}_test_TESTS} PROPERTIES TIMEOUT 300 ENVIRONMENT\n"
         "    \"VMPILOT_BUILD_DIR=${CMAKE_BINARY_DIR};VMPILOT_SOURCE_DIR=${CMAKE_SOURCE_DIR}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
  endif()
endfunction()
