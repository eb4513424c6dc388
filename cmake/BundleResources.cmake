# connector_bundle_resources(<target> NAME <bundle name> MANIFEST <manifest.json>)
#
# After the shared library <target> is linked, builds a zip holding the directory entry
# "<name>/" and the deflated "<name>/manifest.json" and appends it to the library file. Plain
# appending keeps the zip's offsets relative to its own start, which is what the framework reads.
#
# Every link writes a fresh library, so appending once per link is right. The staged files get a
# fixed time stamp so the zip is byte-for-byte the same on every run, and the append is skipped
# when the library already ends with it: re-running the step alone never appends twice.

find_program(CONNECTOR_ZIP_EXECUTABLE zip REQUIRED)

set(_connector_append_resources
  [=[size=$(wc -c < "$2"); tail -c "$size" "$1" | cmp -s - "$2" || cat "$2" >> "$1"]=])
function(connector_bundle_resources target)
  cmake_parse_arguments(R "" "NAME;MANIFEST" "" ${ARGN})
  if(NOT R_NAME OR NOT R_MANIFEST)
    message(FATAL_ERROR "connector_bundle_resources(${target}) needs NAME and MANIFEST")
  endif()
  if(NOT EXISTS ${R_MANIFEST})
    message(FATAL_ERROR "connector_bundle_resources(${target}): no manifest at ${R_MANIFEST}")
  endif()
  set(_stage ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}/${R_NAME}
    COMMAND ${CMAKE_COMMAND} -E copy ${R_MANIFEST} ${_stage}/${R_NAME}/manifest.json
    COMMAND touch -t 202001010000 ${_stage}/${R_NAME}/manifest.json ${_stage}/${R_NAME}
    COMMAND ${CMAKE_COMMAND} -E chdir ${_stage} ${CONNECTOR_ZIP_EXECUTABLE} -q -r res.zip ${R_NAME}/
    COMMAND sh -c "${_connector_append_resources}" append $<TARGET_FILE:${target}> ${_stage}/res.zip
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    COMMENT "Appending bundle resources ${R_NAME} to ${target}"
    VERBATIM)
  # A changed manifest relinks, which rewrites the library before the zip is appended again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${R_MANIFEST})
endfunction()
