# Installs the build into PREFIX, then configures, builds and runs the outside host against it.
# FRAMEWORK_DIR, when set, is where the host finds the CppMicroServices package the build used.
file(REMOVE_RECURSE ${PREFIX} ${PREFIX}-host)
set(framework "")
if(FRAMEWORK_DIR)
  set(framework "-DCppMicroServices_DIR=${FRAMEWORK_DIR}")
endif()
foreach(step
    "${CMAKE_COMMAND};--install;${BUILD_DIR};--prefix;${PREFIX}"
    "${CMAKE_COMMAND};-S;${HOST_SOURCE};-B;${PREFIX}-host;-G;Ninja;-DCMAKE_PREFIX_PATH=${PREFIX};-DCMAKE_CXX_COMPILER=${CXX};-DCMAKE_CXX_FLAGS=${CXX_FLAGS};-DCMAKE_BUILD_TYPE=${BUILD_TYPE};${framework}"
    "${CMAKE_COMMAND};--build;${PREFIX}-host"
    "${PREFIX}-host/outside_host")
  execute_process(COMMAND ${step} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${step}")
  endif()
endforeach()
