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

# A GoogleTest executable registered with CTest.
function(connector_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  connector_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
