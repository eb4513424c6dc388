# Installs the build into PREFIX, then, outside the tree and against the installed package only:
# builds the outside host with the example bundles and runs it from PREFIX (where the plug-in
# directory is); writes out the marked snippets of the README and of the pages in DOCS (every
# fenced block is marked or an illustration, cmake/doc_snippets.awk), builds them as the project
# they form, and runs that host from PREFIX (it must work) and from a folder without plug-ins (it
# must say so and fail); loads the documented deployment block as a bundle's; builds the example
# host and checks the todo page live in headless Chromium with the todo bundle alone in its
# plug-in folder, and the documented client.js block in that page; runs the README's commands that
# trust a certificate; then every documented shell command as CI exercises it
# (cmake/DocCommands.cmake). FRAMEWORK_DIR, when set, is where the projects find the
# CppMicroServices package the build used; SOURCE is the tree and BUILD_DIR the build under test.
file(REMOVE_RECURSE ${PREFIX} ${PREFIX}-host ${PREFIX}-readme ${PREFIX}-readme-build
  ${PREFIX}-empty ${PREFIX}-home ${PREFIX}-example-host ${PREFIX}-todo-bundle ${PREFIX}-browser
  ${PREFIX}-deployment ${PREFIX}-deployment-build)
file(MAKE_DIRECTORY ${PREFIX}-empty ${PREFIX}-home)
set(framework "")
if(FRAMEWORK_DIR)
  set(framework "-DCppMicroServices_DIR=${FRAMEWORK_DIR}")
endif()
set(configure -G Ninja -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX}
  -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} ${framework})

include(${CMAKE_CURRENT_LIST_DIR}/TestRun.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/DocCommands.cmake)
find_program(NODE node)
if(NOT NODE)
  message(FATAL_ERROR "node not found: install nodejs (scripts/install-deps.sh)")
endif()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

run(${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${PREFIX}-host ${configure})
run(${CMAKE_COMMAND} --build ${PREFIX}-host)
run(${PREFIX}-host/outside_host ${PREFIX}-host/certificates IN ${PREFIX}
  EXPECT "Outside host: connector stopped")

# The pages in their reading order, which is the order their blocks of one file join in. A page
# left out here would have its snippets silently unbuilt, so every page must be named.
set(page_order hosting bundles messaging security configuration testing benchmarks architecture)
file(GLOB present RELATIVE ${DOCS} ${DOCS}/*.md)
set(pages ${README})
foreach(name IN LISTS page_order)
  if(NOT EXISTS ${DOCS}/${name}.md)
    message(FATAL_ERROR "${DOCS}/${name}.md is missing; the install test reads it")
  endif()
  list(APPEND pages ${DOCS}/${name}.md)
  list(REMOVE_ITEM present ${name}.md)
endforeach()
if(present)
  message(FATAL_ERROR "${present} in ${DOCS} not in the install test's page order (page_order)")
endif()
run(awk -v out=${PREFIX}-readme -f ${CMAKE_CURRENT_LIST_DIR}/doc_snippets.awk ${pages})
run(${CMAKE_COMMAND} -S ${PREFIX}-readme -B ${PREFIX}-readme-build ${configure})
run(${CMAKE_COMMAND} --build ${PREFIX}-readme-build)
# Every file written is used: the project's files are built, those of checks/ and commands/
# below, and trust-certificate.sh at the end.
file(GLOB_RECURSE written RELATIVE ${PREFIX}-readme ${PREFIX}-readme/checks/* ${PREFIX}-readme/*.sh)
list(REMOVE_ITEM written checks/deployment-member.json checks/page.js trust-certificate.sh)
list(FILTER written EXCLUDE REGEX "^commands/[a-z-]+\\.sh$")
if(written)
  message(FATAL_ERROR "documented files that no step of the install test uses: ${written}")
endif()
# The documented host keeps its certificate under the user's configuration folder.
set(ENV{XDG_CONFIG_HOME} ${PREFIX}-home)
run(${PREFIX}-readme-build/my_host ${PREFIX} ${PREFIX}-readme-build/libmy_plugin.so
  ${PREFIX}-readme-build/libmy_handler.so ${PREFIX}-readme-build/libmy_registering_plugin.so
  ${PREFIX}-readme-build/libmy_subscriber.so ${PREFIX}-readme-build/libmy_hello.so
  IN ${PREFIX}
  EXPECT "Open https://127.0.0.1:[1-9][0-9]*/api/hello.*my plug-in: connectorStopping")
run(${PREFIX}-readme-build/my_host ${PREFIX}-empty IN ${PREFIX}-empty FAILS
  EXPECT "HttpServer not found")

# The deployment block of the hosting page, loaded as the connector loads a manifest's.
file(READ ${PREFIX}-readme/checks/deployment-member.json member)
file(MAKE_DIRECTORY ${PREFIX}-deployment)
file(WRITE ${PREFIX}-deployment/manifest.json
  "{\"bundle.symbolic_name\": \"doc_deployment\", \"bundle.activator\": false,\n${member}}\n")
file(WRITE ${PREFIX}-deployment/bundle.cpp "// No code: the bundle carries the documented block.\n")
file(WRITE ${PREFIX}-deployment/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(DocDeployment LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(ConnectorImpl 1 CONFIG REQUIRED)
connector_add_bundle(doc_deployment SOURCES bundle.cpp MANIFEST manifest.json)
add_executable(doc_deployment_check ${CMAKE_CURRENT_LIST_DIR}/DocDeploymentCheck.cpp)
target_link_libraries(doc_deployment_check PRIVATE ConnectorImpl::connector_us_container
  CppMicroServices)
")
run(${CMAKE_COMMAND} -S ${PREFIX}-deployment -B ${PREFIX}-deployment-build ${configure})
run(${CMAKE_COMMAND} --build ${PREFIX}-deployment-build)
file(GLOB_RECURSE deployment_bundle ${PREFIX}-deployment-build/libdoc_deployment.so)
run(${PREFIX}-deployment-build/doc_deployment_check ${deployment_bundle}
  EXPECT "The documented deployment block matches\n")

# The todo bundle live in headless Chromium: the example host, built outside the tree against the
# package, started with a plug-in folder that holds the todo bundle (built above) and nothing
# else, so that its page can come only from inside its library (examples/host/test/
# todo_in_chromium.mjs says what the page must show).
run(${CMAKE_COMMAND} -S ${EXAMPLE_HOST_SOURCE} -B ${PREFIX}-example-host ${configure})
run(${CMAKE_COMMAND} --build ${PREFIX}-example-host)
file(GLOB_RECURSE todo_bundle ${PREFIX}-host/libexample_todo.so)
list(LENGTH todo_bundle found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "the outside build made ${found} todo bundles: ${todo_bundle}")
endif()
file(MAKE_DIRECTORY ${PREFIX}-todo-bundle)
file(COPY_FILE ${todo_bundle} ${PREFIX}-todo-bundle/libexample_todo.so)
# The client.js block of the messaging page runs in that page too, against the example host's
# demo channels.
run(${NODE} ${EXAMPLE_HOST_SOURCE}/test/todo_in_chromium.mjs
  ${PREFIX}-example-host/connector_example_host ${PREFIX}-todo-bundle ${PREFIX}-browser
  ${PREFIX}-readme/checks/page.js
  IN ${PREFIX}-empty EXPECT "documented client.js block: ok\nTodo page in Chromium: ok")

# The README's commands that trust the example host's certificate, run as written by a user who
# has no NSS database yet, and again by one who has, on a certificate the server made.
find_program(CERTUTIL certutil)
if(NOT CERTUTIL)
  message(FATAL_ERROR "certutil not found: install libnss3-tools (scripts/install-deps.sh)")
endif()
set(example_certificate ${PREFIX}-home/.config/connector-example-host/cert.pem)
file(MAKE_DIRECTORY ${PREFIX}-home/.config/connector-example-host)
file(COPY_FILE ${PREFIX}-home/my-host/cert.pem ${example_certificate})
set(ENV{HOME} ${PREFIX}-home)
run(sh ${PREFIX}-readme/trust-certificate.sh)
run(sh ${PREFIX}-readme/trust-certificate.sh)
run(${CERTUTIL} -d sql:${PREFIX}-home/.pki/nssdb -L EXPECT "connector-example +P,,")

# The documented shell commands, each line as CI exercises it (cmake/DocCommands.cmake), by a
# user whose home is the test's.
doc_commands(${PREFIX}-readme)
