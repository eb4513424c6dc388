# `cmake --install` lays out the public headers, the libraries, the module and the CMake package
# ConnectorImpl: a target ConnectorImpl::<library> for every installed library, the variable
# ConnectorImpl_MODULE_PATH and the function connector_add_bundle that the project's own bundles
# are built with.
include(CMakePackageConfigHelpers)

set(CONNECTOR_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ConnectorImpl)

set(_exported connector_api connector_json connector_foundation connector_common)
if(TARGET connector_us_container)
  list(APPEND _exported connector_us_container)
endif()
if(CONNECTOR_FRAMEWORK STREQUAL "bundled")
  # Our framework is part of the package; hosts link it as ConnectorImpl::CppMicroServices.
  list(APPEND _exported CppMicroServices)
endif()
install(TARGETS ${_exported} EXPORT ConnectorImplTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY
  ${PROJECT_SOURCE_DIR}/api/include/
  ${PROJECT_SOURCE_DIR}/foundation/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET qxconnectorconnectorimpl)
  install(TARGETS qxconnectorconnectorimpl LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT ConnectorImplTargets NAMESPACE ConnectorImpl::
  DESTINATION ${CONNECTOR_PACKAGE_DIR})
set(CONNECTOR_MODULE_FILE libqxconnectorconnectorimpl.so)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ConnectorImplConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ConnectorImplConfig.cmake
  INSTALL_DESTINATION ${CONNECTOR_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ConnectorImplConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ConnectorImplConfig.cmake
  ${CMAKE_BINARY_DIR}/ConnectorImplConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/Bundles.cmake
  ${CMAKE_CURRENT_LIST_DIR}/BundleResources.cmake
  ${CMAKE_CURRENT_LIST_DIR}/append_bundle_resources.sh
  DESTINATION ${CONNECTOR_PACKAGE_DIR})

# The outside host with the example bundles, the example host with the todo bundle in headless
# Chromium, and the documented snippets and commands, built against the installed package and run
# (cmake/InstallPackageTest.cmake).
if(CONNECTOR_BUILD_TESTS AND TARGET qxconnectorconnectorimpl)
  connector_add_check(install_package COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${CMAKE_BINARY_DIR}
    -DSOURCE=${PROJECT_SOURCE_DIR}
    -DPREFIX=${CMAKE_BINARY_DIR}/install-test
    -DHOST_SOURCE=${PROJECT_SOURCE_DIR}/examples/outside_host
    -DEXAMPLE_HOST_SOURCE=${PROJECT_SOURCE_DIR}/examples/host
    -DREADME=${PROJECT_SOURCE_DIR}/README.md
    -DDOCS=${PROJECT_SOURCE_DIR}/docs
    -DCXX=${CMAKE_CXX_COMPILER}
    "-DCXX_FLAGS=${CMAKE_CXX_FLAGS} ${CONNECTOR_SANITIZE_FLAGS}"
    -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DFRAMEWORK_DIR=${CppMicroServices_DIR}
    -P ${CMAKE_CURRENT_LIST_DIR}/InstallPackageTest.cmake
    # Every step checks its own outcome; the script's exit status is the test's.
    TIMEOUT 900)
  connector_add_check(doc_snippets COMMAND ${CMAKE_COMMAND}
    -DWORK=${CMAKE_BINARY_DIR}/doc-snippets-test
    -P ${CMAKE_CURRENT_LIST_DIR}/DocSnippetsTest.cmake)
  # Every fenced block of the README and docs/ is marked (built, run or checked by
  # install_package) or an illustration (```text): the same reading, without the build.
  file(GLOB _pages ${PROJECT_SOURCE_DIR}/docs/*.md)
  connector_add_check(docs_blocks COMMAND awk -v out=${CMAKE_BINARY_DIR}/docs-blocks-test
    -f ${CMAKE_CURRENT_LIST_DIR}/doc_snippets.awk ${PROJECT_SOURCE_DIR}/README.md ${_pages})
  connector_add_check(docs_map COMMAND ${CMAKE_COMMAND}
    -DSOURCE=${PROJECT_SOURCE_DIR} -DREADME=${PROJECT_SOURCE_DIR}/README.md
    -P ${CMAKE_CURRENT_LIST_DIR}/DocsMapTest.cmake)
  connector_add_check(docs_links COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
    -P ${CMAKE_CURRENT_LIST_DIR}/DocsLinksTest.cmake)
endif()
