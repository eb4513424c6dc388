# run(<command...> [IN <dir>] [EXPECT <regex>] [FAILS]) for the CMake scripts that tests run:
# runs the command in IN (the current binary folder by default) with no input, prints what it
# wrote, and stops the script when it fails (or, with FAILS, when it succeeds) or when its output
# does not match EXPECT.
function(run)
  cmake_parse_arguments(R "FAILS" "IN;EXPECT" "" ${ARGN})
  if(NOT R_IN)
    set(R_IN ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  execute_process(COMMAND ${R_UNPARSED_ARGUMENTS} WORKING_DIRECTORY ${R_IN} INPUT_FILE /dev/null
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}${err}")
  if(R_FAILS AND result EQUAL 0)
    message(FATAL_ERROR "succeeded, but must fail: ${R_UNPARSED_ARGUMENTS}")
  elseif(NOT R_FAILS AND NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${R_UNPARSED_ARGUMENTS}")
  endif()
  if(R_EXPECT AND NOT "${out}${err}" MATCHES "${R_EXPECT}")
    message(FATAL_ERROR "no '${R_EXPECT}' in the output of ${R_UNPARSED_ARGUMENTS}")
  endif()
endfunction()
