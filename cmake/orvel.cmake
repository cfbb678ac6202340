include(GoogleTest)

# A precompiled header: the heavy headers most files include (JSON, {fmt}, the standard
# library) are parsed once per build and reused by every library and test. Every target is
# built with the same flags, which reuse needs. GoogleTest stays out: a header that large
# costs every test more to load than parsing GoogleTest's own headers does (a sanitized
# test file compiles in about a third less time without it). The header also declares the
# JSON types as compiled once (common/json_instances.h), by the library that makes it,
# which every library and test using the header links.
option(ORVEL_PCH "Precompile the common heavy headers" ON)
set(orvel_pch_headers <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional>
                      <string> <string_view> <thread> <vector> <fmt/format.h> <nlohmann/json.hpp>
                      <common/json_instances.h>)
if(ORVEL_PCH)
  add_library(orvel_pch STATIC ${CMAKE_SOURCE_DIR}/common/json_instances.cpp)
  target_include_directories(orvel_pch PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(orvel_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(orvel_pch PRIVATE ${orvel_pch_headers})
endif()

# One rule names every target after its folder: the path below the checkout with "/" and
# "-" turned into "_", led by "orvel_" once:
#   common                           -> orvel_common
#   orvel-edge/pkg/logging/audit/db  -> orvel_edge_pkg_logging_audit_db
#   ov-connect-mgmt                  -> orvel_ov_connect_mgmt
# A folder's tests are <name>_test, or <name>_<suffix>_test for a second binary, so
# `ctest -R <folder word>` selects a package's tests.
function(orvel_name out dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "[/-]" "_" name "${rel}")
  if(NOT name MATCHES "^orvel_")
    set(name "orvel_${name}")
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# orvel_library([SOURCES src...] [DEPS lib...] [PRIVATE_DEPS lib...])
# The current folder's library: static, or header-only when it has no sources. Every
# library includes from the checkout's top ("orvel-edge/pkg/...").
function(orvel_library)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orvel_library: unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  orvel_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
    if(ORVEL_PCH)
      target_link_libraries(${name} PRIVATE orvel_pch fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
      target_precompile_headers(${name} REUSE_FROM orvel_pch)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# orvel_watch_test(target timeout)
# Runs the test binary `target`, whose tests have `timeout` seconds each, under
# scripts/test_watchdog (as its launcher, which CTest and the test discovery put before the
# binary): a test that still runs 90 s before its time-out (half-way, for a time-out under
# three minutes) has the stacks of its processes printed, so that a hang shows where
# it waits in the output CTest keeps when it ends the test.
function(orvel_watch_test target timeout)
  if(timeout LESS 180)
    math(EXPR after "${timeout} / 2")
  else()
    math(EXPR after "${timeout} - 90")
  endif()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/test_watchdog;${after}")
endfunction()

# orvel_test([NAME suffix] src... [LIBS lib...] [NEEDS program...] [TIMEOUT seconds] [CROWD])
# A GoogleTest binary of the current folder, linked with the folder's library (when it
# has one), whose cases CTest lists one by one so that `ctest -j` runs them in parallel.
# NEEDS names the programs the tests run, built before them. TIMEOUT (default 300) is
# each case's limit, for cases that bring a whole stack up before their first step.
# CROWD marks cases that load the machine themselves (hundreds of clients against the
# daemon and nginx) and compare what a client meets under their crowd with what it met
# alone: they run one at a time, beside the other tests but not beside each other, count
# as two processors, and start first, so that they do not all come together at the end.
function(orvel_test)
  if(NOT ORVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "CROWD" "NAME;TIMEOUT" "LIBS;NEEDS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(crowd)
  if(T_CROWD)
    set(crowd RESOURCE_LOCK orvel_crowd PROCESSORS 2 COST 10000)
  endif()
  orvel_name(lib ${CMAKE_CURRENT_SOURCE_DIR})
  if(T_NAME)
    set(name ${lib}_${T_NAME}_test)
  else()
    set(name ${lib}_test)
  endif()
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  if(TARGET ${lib})
    target_link_libraries(${name} PRIVATE ${lib})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvel_common_testing GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ORVEL_PCH)
    target_link_libraries(${name} PRIVATE orvel_pch fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
    target_precompile_headers(${name} REUSE_FROM orvel_pch)
  endif()
  if(T_NEEDS)
    add_dependencies(${name} ${T_NEEDS})
  endif()
  orvel_watch_test(${name} ${T_TIMEOUT})
  # The binary name leads every test name.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
                       # One ENVIRONMENT pair per variable: a ";" inside the value would be
                       # split apart and shift the pairs after it.
                       PROPERTIES ENVIRONMENT "ORVEL_BUILD_DIR=${CMAKE_BINARY_DIR}"
                                  ENVIRONMENT "ORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                                  TIMEOUT ${T_TIMEOUT} ${crowd})
endfunction()

# orvel_standin_script(script [AS name])
# A shell stand-in copied, executable, to bin/platform/<name> (default: the script's name
# without ".sh"), where tests and the run command put it first on PATH.
function(orvel_standin_script script)
  cmake_parse_arguments(S "" "AS" "" ${ARGN})
  if(NOT S_AS)
    get_filename_component(S_AS ${script} NAME_WE)
  endif()
  configure_file(${script} ${CMAKE_BINARY_DIR}/bin/platform/${S_AS} COPYONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endfunction()

# orvel_unsanitized(target)
# Builds a stand-in program without the sanitizers. The tests run the item store and
# systemctl stand-ins hundreds of times, and a sanitized process spends tens of milliseconds
# starting and checking itself for leaks, many times what the stand-in's own work takes.
# Such a program links no sanitized library: the few shared sources it needs are among its
# own.
function(orvel_unsanitized target)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "^-f(no-)?sanitize")
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endfunction()

# orvel_unity_batches(dir)
# Gives every target below `dir` with several sources of the checkout batch files of up
# to eight of them, compiled in their place. CMake's own unity build would do the same, but
# its batch files include the sources by absolute path, so an object made in one clone
# would never be found again by ccache in a clone at another path; these include them by
# their path below the checkout, which is on every target's include path.
function(orvel_unity_batches dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(target_dir ${target} SOURCE_DIR)
    set(batched "")
    foreach(source IN LISTS sources)
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${target_dir})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
      file(RELATIVE_PATH in_build ${CMAKE_BINARY_DIR} ${path})
      get_source_file_property(generated ${path} TARGET_DIRECTORY ${target} GENERATED)
      # Only the checkout's own sources: generated ones may not exist before the build.
      if(path MATCHES "\\.cpp$" AND NOT rel MATCHES "^\\.\\." AND in_build MATCHES "^\\.\\." AND NOT generated)
        list(APPEND batched ${path})
      endif()
    endforeach()
    list(LENGTH batched count)
    if(count LESS 2)
      continue()
    endif()
    set(batch_files "")
    set(text "")
    set(in_batch 0)
    list(LENGTH batched left)
    foreach(path IN LISTS batched)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
      string(APPEND text "#include \"${rel}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
      math(EXPR left "${left} - 1")
      if(in_batch EQUAL 8 OR left EQUAL 0)
        list(LENGTH batch_files n)
        set(out ${CMAKE_BINARY_DIR}/unity/${target}_${n}.cpp)
        # Written only when it changes, so a new configure run rebuilds nothing.
        file(WRITE ${out}.new "// Generated: a batch of ${target}'s sources.\n${text}")
        configure_file(${out}.new ${out} COPYONLY)
        list(APPEND batch_files ${out})
        set(text "")
        set(in_batch 0)
      endif()
    endforeach()
    set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${batch_files})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    orvel_unity_batches(${subdir})
  endforeach()
endfunction()
