# Runs after cpack has made the zip and reproducible-archives.cmake has
# written it again: the Windows installer (.msi) beside it, from the same
# files (cmake/write-msi.py, cmake/velmorix.wxs).
if(NOT CPACK_GENERATOR STREQUAL "ZIP")
  return()
endif()
find_program(VELMORIX_PYTHON python3)
if(NOT VELMORIX_PYTHON)
  message(FATAL_ERROR "The .msi is written by Python 3: install python3")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  # Beside the zip where cpack puts it, not in its staging directory.
  get_filename_component(name "${package}" NAME_WLE)
  set(installer "${CPACK_PACKAGE_DIRECTORY}/${name}.msi")
  set(tree "${package}.msi-files")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  file(ARCHIVE_EXTRACT INPUT "${package}" DESTINATION "${tree}")
  execute_process(
    COMMAND "${VELMORIX_PYTHON}" "${CPACK_VELMORIX_SOURCE_DIR}/cmake/write-msi.py"
            "${installer}" "${tree}" "${CPACK_PACKAGE_VERSION}"
            "$ENV{SOURCE_DATE_EPOCH}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "- installer: ${installer} generated.")
endforeach()
