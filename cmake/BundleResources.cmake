# connector_bundle_resources(<target> NAME <bundle name> MANIFEST <manifest.json>
#                            [RESOURCES <files...>])
#
# After the shared library <target> is linked, builds a zip holding the directory entry
# "<name>/", the deflated "<name>/manifest.json" and each of RESOURCES at its path relative to
# the manifest's folder ("<name>/web/index.html" for <folder>/web/index.html), and appends it to
# the library file. Plain appending keeps the zip's offsets relative to its own start, which is
# what the framework reads.
#
# Every link writes a fresh library, so appending once per link is right. The staged files get a
# fixed time stamp so the zip is byte-for-byte the same on every run, and the append is skipped
# when the library already ends with it: re-running the step alone never appends twice. A failed
# append fails the build (append_bundle_resources.sh).
#
# The function reads nothing of the directory that included this file, so a host that adds the
# project with add_subdirectory or FetchContent can call it from a folder of its own.

find_program(CONNECTOR_ZIP_EXECUTABLE zip REQUIRED)

function(connector_bundle_resources target)
  set(_append ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/append_bundle_resources.sh)
  cmake_parse_arguments(R "" "NAME;MANIFEST" "RESOURCES" ${ARGN})
  if(NOT R_NAME OR NOT R_MANIFEST)
    message(FATAL_ERROR "connector_bundle_resources(${target}) needs NAME and MANIFEST")
  endif()
  if(NOT EXISTS ${R_MANIFEST})
    message(FATAL_ERROR "connector_bundle_resources(${target}): no manifest at ${R_MANIFEST}")
  endif()
  get_filename_component(_root ${R_MANIFEST} DIRECTORY)
  set(_stage ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(_copies)
  foreach(_file IN LISTS R_RESOURCES)
    file(RELATIVE_PATH _relative ${_root} ${_file})
    if(_relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${_relative}" OR _relative STREQUAL "manifest.json")
      message(FATAL_ERROR "connector_bundle_resources(${target}): the resource ${_file} must lie "
        "below the manifest's folder ${_root} and not be the manifest")
    endif()
    if(NOT EXISTS ${_file} OR IS_DIRECTORY ${_file})
      message(FATAL_ERROR "connector_bundle_resources(${target}): no resource file ${_file}")
    endif()
    get_filename_component(_dir ${_stage}/${R_NAME}/${_relative} DIRECTORY)
    list(APPEND _copies COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
      COMMAND ${CMAKE_COMMAND} -E copy ${_file} ${_stage}/${R_NAME}/${_relative})
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}/${R_NAME}
    COMMAND ${CMAKE_COMMAND} -E copy ${R_MANIFEST} ${_stage}/${R_NAME}/manifest.json
    ${_copies}
    COMMAND ${CMAKE_COMMAND} -E chdir ${_stage} find ${R_NAME} -exec touch -t 202001010000 {} +
    COMMAND ${CMAKE_COMMAND} -E chdir ${_stage} ${CONNECTOR_ZIP_EXECUTABLE} -q -r res.zip ${R_NAME}/
    COMMAND sh ${_append} $<TARGET_FILE:${target}> ${_stage}/res.zip
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    COMMENT "Appending bundle resources ${R_NAME} to ${target}"
    VERBATIM)
  # A changed manifest or resource relinks, which rewrites the library before the zip is
  # appended again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${R_MANIFEST} ${R_RESOURCES})
endfunction()
