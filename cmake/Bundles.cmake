# connector_add_bundle(<target> NAME <symbolic name> SOURCES <files...> [LIBS <libs...>])
#
# A sibling bundle of the module: a shared library whose resources (resources/manifest.json of
# the calling folder) are appended as the module's are, and whose only exports are the ones
# listed in resources/exports.map. It is built into, and installed to, the plug-in directory
# that the connector's container reads (CONNECTOR_PLUGIN_DIR, relative to the build or install
# root), so that the connector's start work finds it by its deployment keys.
set(CONNECTOR_PLUGIN_DIR "bin/win64/connector_plugins")

function(connector_add_bundle target)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  set(_res ${CMAKE_CURRENT_SOURCE_DIR}/resources)
  add_library(${target} SHARED ${B_SOURCES})
  target_link_libraries(${target} PRIVATE connector_framework_ds ${B_LIBS})
  target_compile_definitions(${target} PRIVATE US_BUNDLE_NAME=${B_NAME})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${CONNECTOR_PLUGIN_DIR}
    INSTALL_RPATH "$ORIGIN/../../../${CMAKE_INSTALL_LIBDIR}"
    LINK_DEPENDS ${_res}/exports.map)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL
    -Wl,--version-script=${_res}/exports.map)
  connector_warnings(${target})
  connector_bundle_resources(${target} NAME ${B_NAME} MANIFEST ${_res}/manifest.json)
  install(TARGETS ${target} LIBRARY DESTINATION ${CONNECTOR_PLUGIN_DIR})
endfunction()

# connector_add_bundle_test(<name> BUNDLE <bundle target> SOURCES <files...> [LIBS <libs...>])
#
# A unit test of a bundle: it links the bundle's core and finds the built bundle file through
# BUNDLE_UNDER_TEST. It links connector_testing, whose TestFramework installs that file after
# the Declarative Services bundle where the framework needs one.
function(connector_add_bundle_test name)
  cmake_parse_arguments(T "" "BUNDLE" "SOURCES;LIBS" ${ARGN})
  connector_add_test(${name} SOURCES ${T_SOURCES}
    LIBS ${T_LIBS} connector_testing CppMicroServices GTest::gmock)
  target_compile_definitions(${name} PRIVATE BUNDLE_UNDER_TEST="$<TARGET_FILE:${T_BUNDLE}>")
  add_dependencies(${name} ${T_BUNDLE})
endfunction()
