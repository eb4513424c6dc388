# Builds the project in any_folder/, where a bundle is added from a folder beside the one that
# included the project's helpers, and checks that its resources and manifest were appended and
# that PLUGIN put it into the plug-in directory. Then checks that the append step fails loudly:
# for a library it cannot write and for one that does not exist.
file(REMOVE_RECURSE ${WORK})
include(${CONNECTOR_CMAKE_DIR}/TestRun.cmake)

run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G Ninja -DCMAKE_CXX_COMPILER=${CXX}
  -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DCONNECTOR_CMAKE_DIR=${CONNECTOR_CMAKE_DIR}
  -DFRAMEWORK_INCLUDE=${FRAMEWORK_INCLUDE} -DFRAMEWORK_LIBRARY=${FRAMEWORK_LIBRARY})
run(${CMAKE_COMMAND} --build ${WORK}/build)
set(bundle ${WORK}/build/bin/win64/connector_plugins/libany_folder_bundle.so)
if(NOT EXISTS ${bundle})
  message(FATAL_ERROR "PLUGIN did not build the bundle into the plug-in directory: no ${bundle}")
endif()
# unzip warns of the library before the zip, and says so in its exit status.
run(sh -c [=[unzip -Z1 "$1" 2>/dev/null | grep -qx any_folder_bundle/manifest.json &&
  unzip -p "$1" any_folder_bundle/web/page.html 2>/dev/null | grep -qx "<p>built beside the project</p>"]=]
  resources ${bundle})

file(WRITE ${WORK}/res.zip "stands for a zip")
run(sh ${CONNECTOR_CMAKE_DIR}/append_bundle_resources.sh /dev/full ${WORK}/res.zip FAILS
  EXPECT "cannot append the bundle resources .*res.zip to /dev/full")
run(sh ${CONNECTOR_CMAKE_DIR}/append_bundle_resources.sh ${WORK}/missing.so ${WORK}/res.zip FAILS
  EXPECT "missing.so: the library does not exist")
if(EXISTS ${WORK}/missing.so)
  message(FATAL_ERROR "a failed append left ${WORK}/missing.so behind")
endif()
