# Project-wide compiler settings: warnings on our own targets (errors when asked), sanitizers on everything.

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()

# Source paths in __FILE__ (trace records, stack traces) relative to the tree.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

if(CONNECTOR_SANITIZE STREQUAL "address,undefined")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(CONNECTOR_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT CONNECTOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CONNECTOR_SANITIZE must be empty, 'address,undefined' or 'thread'")
endif()
# Fuzzing: coverage instrumentation on every target; only the fuzz targets link libFuzzer's main.
if(CONNECTOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CONNECTOR_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(NOT CONNECTOR_SANITIZE STREQUAL "address,undefined")
    message(FATAL_ERROR "CONNECTOR_FUZZ needs CONNECTOR_SANITIZE=address,undefined")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
string(JOIN " " CONNECTOR_SANITIZE_FLAGS ${_san})
if(_san)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

# Boost is always linked as shared libraries so that Boost.Log's core is one per process.
add_compile_definitions(BOOST_LOG_DYN_LINK BOOST_ALL_DYN_LINK)

# Off for a plain configure: a newer compiler's new warning must not stop a user's build from source.
# The project's scripts and CI turn it on.
option(CONNECTOR_WARNINGS_AS_ERRORS "Treat compiler warnings on the project's own targets as errors" OFF)

# Under clang the thread-safety analysis checks the lock rules that the code declares
# (foundation/core/sync/mutex.hpp); GCC has no such analysis.
# -Wshadow: a local or parameter that hides a member or an outer name is a bug waiting for an edit.
# -Wnon-virtual-dtor: a class with virtual members deleted through a base pointer must not leak its
# derived part. -Woverloaded-virtual: an override with a slightly wrong signature hides the base's
# virtual instead of overriding it.
function(connector_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>
    $<$<BOOL:${CONNECTOR_WARNINGS_AS_ERRORS}>:-Werror>)
endfunction()

# The two ways a test is registered (docs/testing.md, "Where to add a test"):
#
# connector_add_test(<component>_test SOURCES <a_test.cpp...> [LIBS <libs...>]
#                    [BUNDLE <bundle target>] [TIMEOUT <seconds>] [LABELS <labels...>]
#                    [ENVIRONMENT <VAR=value...>] [RUN_SERIAL])
#   A GoogleTest executable; each of its cases is a CTest test (TIMEOUT 120 unless given). The
#   sources are listed one by one, never globbed: the check test_sources_listed fails for a
#   *_test.cpp in or below their folder that no executable lists. BUNDLE: the test installs that
#   built bundle, whose file it finds as BUNDLE_UNDER_TEST; it links connector_testing
#   (TestFramework installs the file after the Declarative Services bundle where the framework
#   needs one), the framework and GoogleMock.
#
# connector_add_check(<name> COMMAND <command...> [WORKING_DIRECTORY <dir>] [TIMEOUT <seconds>]
#                     [PASS_REGULAR_EXPRESSION <regex>] [RESOURCE_LOCK <name>]
#                     [LABELS <labels...>] [ENVIRONMENT <VAR=value...>] [RUN_SERIAL])
#   Any other check: a script, a program or a build that must fail, passing on exit status 0 or,
#   with PASS_REGULAR_EXPRESSION, on its output. A check that builds in the build tree takes
#   RESOURCE_LOCK build_tree, so that one build tool runs there at a time.
function(connector_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "RUN_SERIAL" "BUNDLE;TIMEOUT"
    "SOURCES;LIBS;LABELS;ENVIRONMENT")
  if(T_UNPARSED_ARGUMENTS OR NOT T_SOURCES)
    message(FATAL_ERROR "connector_add_test(${name}): SOURCES <files...> [LIBS ...] [BUNDLE ...] "
      "[TIMEOUT ...] [LABELS ...] [ENVIRONMENT ...] [RUN_SERIAL]; got ${T_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${T_SOURCES})
  connector_warnings(${name})
  # GoogleTest's header is the heaviest include of every test file; a precompiled copy pays off
  # from a few files on, which matters on a 2-core CI machine.
  list(LENGTH T_SOURCES _count)
  if(_count GREATER 2)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(T_BUNDLE)
    target_link_libraries(${name} PRIVATE connector_testing CppMicroServices GTest::gmock)
    target_compile_definitions(${name} PRIVATE BUNDLE_UNDER_TEST="$<TARGET_FILE:${T_BUNDLE}>")
    add_dependencies(${name} ${T_BUNDLE})
  endif()
  foreach(_source IN LISTS T_SOURCES)
    get_filename_component(_source ${_source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY CONNECTOR_TEST_SOURCES ${_source})
  endforeach()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_properties TIMEOUT ${T_TIMEOUT})
  if(T_RUN_SERIAL)
    list(APPEND _properties RUN_SERIAL ON)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_properties})
  # gtest_discover_tests splits list values apart: the labels and the environment are set on the
  # discovered tests (the list ${name}_TESTS) by a file CTest reads after theirs.
  if(T_LABELS OR T_ENVIRONMENT)
    set(_list_properties "")
    foreach(_property LABELS ENVIRONMENT)
      if(T_${_property})
        string(APPEND _list_properties " ${_property} [==[${T_${_property}}]==]")
      endif()
    endforeach()
    set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_list_properties.cmake)
    file(WRITE ${_file} "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES${_list_properties})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
  endif()
endfunction()

function(connector_add_check name)
  cmake_parse_arguments(PARSE_ARGV 1 C "RUN_SERIAL"
    "WORKING_DIRECTORY;TIMEOUT;PASS_REGULAR_EXPRESSION;RESOURCE_LOCK"
    "COMMAND;LABELS;ENVIRONMENT")
  if(C_UNPARSED_ARGUMENTS OR NOT C_COMMAND)
    message(FATAL_ERROR "connector_add_check(${name}): COMMAND <command...> "
      "[WORKING_DIRECTORY ...] [TIMEOUT ...] [PASS_REGULAR_EXPRESSION ...] [RESOURCE_LOCK ...] "
      "[LABELS ...] [ENVIRONMENT ...] [RUN_SERIAL]; got ${C_UNPARSED_ARGUMENTS}")
  endif()
  if(C_WORKING_DIRECTORY)
    add_test(NAME ${name} COMMAND ${C_COMMAND} WORKING_DIRECTORY ${C_WORKING_DIRECTORY})
  else()
    add_test(NAME ${name} COMMAND ${C_COMMAND})
  endif()
  foreach(_property TIMEOUT PASS_REGULAR_EXPRESSION RESOURCE_LOCK LABELS ENVIRONMENT)
    if(DEFINED C_${_property})
      set_property(TEST ${name} PROPERTY ${_property} ${C_${_property}})
    endif()
  endforeach()
  if(C_RUN_SERIAL)
    set_property(TEST ${name} PROPERTY RUN_SERIAL ON)
  endif()
endfunction()
