# Installs the build into PREFIX, then, outside the tree and against the installed package only:
# builds the outside host with the example bundles and runs it from PREFIX (where the plug-in
# directory is); writes out the README's marked snippets, builds them as the project they form,
# and runs that host from PREFIX (it must work) and from a folder without plug-ins (it must say
# so and fail). FRAMEWORK_DIR, when set, is where the projects find the CppMicroServices package
# the build used.
file(REMOVE_RECURSE ${PREFIX} ${PREFIX}-host ${PREFIX}-readme ${PREFIX}-readme-build
  ${PREFIX}-empty ${PREFIX}-home)
file(MAKE_DIRECTORY ${PREFIX}-empty ${PREFIX}-home)
set(framework "")
if(FRAMEWORK_DIR)
  set(framework "-DCppMicroServices_DIR=${FRAMEWORK_DIR}")
endif()
set(configure -G Ninja -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX}
  -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} ${framework})

include(${CMAKE_CURRENT_LIST_DIR}/TestRun.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

run(${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${PREFIX}-host ${configure})
run(${CMAKE_COMMAND} --build ${PREFIX}-host)
run(${PREFIX}-host/outside_host ${PREFIX}-host/certificates IN ${PREFIX}
  EXPECT "Outside host: connector stopped")

run(awk -v out=${PREFIX}-readme -f ${CMAKE_CURRENT_LIST_DIR}/readme_snippets.awk ${README})
run(${CMAKE_COMMAND} -S ${PREFIX}-readme -B ${PREFIX}-readme-build ${configure})
run(${CMAKE_COMMAND} --build ${PREFIX}-readme-build)
# The README's host keeps its certificate under the user's configuration folder.
set(ENV{XDG_CONFIG_HOME} ${PREFIX}-home)
run(${PREFIX}-readme-build/my_host ${PREFIX} ${PREFIX}-readme-build/libmy_plugin.so
  ${PREFIX}-readme-build/libmy_handler.so ${PREFIX}-readme-build/libmy_registering_plugin.so
  ${PREFIX}-readme-build/libmy_subscriber.so
  IN ${PREFIX}
  EXPECT "Open https://127.0.0.1:[1-9][0-9]*/api/hello.*my plug-in: connectorStopping")
run(${PREFIX}-readme-build/my_host ${PREFIX}-empty IN ${PREFIX}-empty FAILS
  EXPECT "HttpServer not found")
