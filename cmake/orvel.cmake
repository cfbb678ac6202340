# orvel_test(NAME source... LIBS lib...)
# A GoogleTest binary whose cases CTest lists one by one, so `ctest -j` runs them in parallel.
function(orvel_test name)
  if(NOT ORVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvel_testing GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The binary name leads every test name, so `ctest -R <package>` selects a package's
  # tests whatever its suites are called.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
                       # One ENVIRONMENT pair per variable: a ";" inside the value would be
                       # split apart and shift the pairs after it.
                       PROPERTIES ENVIRONMENT "ORVEL_BUILD_DIR=${CMAKE_BINARY_DIR}"
                                  ENVIRONMENT "ORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                                  TIMEOUT 300)
endfunction()
