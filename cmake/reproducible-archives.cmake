# Runs after cpack has made the packages, and makes them reproducible:
# the same bytes from the same commit, whoever builds it, wherever and
# whenever.
# - The .tar.gz and the .zip keep the builder's owners and the directory
#   order of the disk (and the zip the local time zone): they are written
#   again, with sorted members, root owners, SOURCE_DATE_EPOCH times and
#   normalised permissions.
if(NOT CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  return()
endif()
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set (cmake/cpack-options.cmake)")
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${package}.contents")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  file(ARCHIVE_EXTRACT INPUT "${package}" DESTINATION "${tree}")
  file(GLOB top RELATIVE "${tree}" "${tree}/*")
  if(CPACK_GENERATOR STREQUAL "TGZ")
    find_program(VELMORIX_TAR NAMES gtar tar)
    execute_process(COMMAND ${VELMORIX_TAR} --version
                    OUTPUT_VARIABLE version ERROR_QUIET)
    if(NOT version MATCHES "GNU tar")
      message(FATAL_ERROR "The .tar.gz needs GNU tar (gtar or tar)")
    endif()
    execute_process(
      COMMAND ${VELMORIX_TAR} --create --format=gnu --sort=name
              --owner=root:0 --group=root:0 --mtime=@${epoch}
              --mode=u+rw,go=rX --directory=${tree} ${top}
      COMMAND gzip -9n
      OUTPUT_FILE "${package}"
      COMMAND_ERROR_IS_FATAL ANY)
  else()
    find_program(VELMORIX_PYTHON python3)
    if(NOT VELMORIX_PYTHON)
      message(FATAL_ERROR "The .zip is written by Python 3: install python3")
    endif()
    execute_process(
      COMMAND "${VELMORIX_PYTHON}"
              "${CPACK_VELMORIX_SOURCE_DIR}/cmake/write-zip.py"
              "${package}" "${tree}" ${epoch}
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
