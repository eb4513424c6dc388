# Installs the build into PREFIX, then, outside the tree and against the installed package only:
# builds the outside host with the example bundles and runs it from PREFIX (where the plug-in
# directory is); writes out the marked snippets of the README and of the pages in DOCS, builds
# them as the project they form, and runs that host from PREFIX (it must work) and from a folder
# without plug-ins (it must say so and fail); then runs the README's commands that trust a
# certificate. FRAMEWORK_DIR, when set, is where the projects find the CppMicroServices package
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
# The documented host keeps its certificate under the user's configuration folder.
set(ENV{XDG_CONFIG_HOME} ${PREFIX}-home)
run(${PREFIX}-readme-build/my_host ${PREFIX} ${PREFIX}-readme-build/libmy_plugin.so
  ${PREFIX}-readme-build/libmy_handler.so ${PREFIX}-readme-build/libmy_registering_plugin.so
  ${PREFIX}-readme-build/libmy_subscriber.so ${PREFIX}-readme-build/libmy_hello.so
  IN ${PREFIX}
  EXPECT "Open https://127.0.0.1:[1-9][0-9]*/api/hello.*my plug-in: connectorStopping")
run(${PREFIX}-readme-build/my_host ${PREFIX}-empty IN ${PREFIX}-empty FAILS
  EXPECT "HttpServer not found")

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
