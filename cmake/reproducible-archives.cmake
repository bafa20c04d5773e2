# Runs after cpack has made the packages, for reproducible packages:
# - the .deb is already nearly so (sorted members, root owners,
#   SOURCE_DATE_EPOCH times), but its ar members' permissions follow the
#   umask: they are set to what dpkg-deb writes;
# - the .tar.gz and the .zip keep the builder's owners and the directory
#   order of the disk (and the zip the local time zone), so they are
#   written again, with sorted members, root owners, SOURCE_DATE_EPOCH
#   times and normalised permissions.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    # An ar member header is 60 characters, the mode at 40, the size at 48.
    file(SIZE "${package}" size)
    set(offset 8)
    while(offset LESS size)
      file(READ "${package}" header OFFSET ${offset} LIMIT 60)
      string(SUBSTRING "${header}" 48 10 length)
      string(STRIP "${length}" length)
      math(EXPR mode_offset "${offset} + 40")
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E echo_append "100644  "
        COMMAND dd "of=${package}" bs=1 seek=${mode_offset} conv=notrunc
                   status=none
        COMMAND_ERROR_IS_FATAL ANY)
      math(EXPR offset "${offset} + 60 + ${length} + ${length} % 2")
    endwhile()
  endforeach()
  return()
endif()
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
    execute_process(
      COMMAND "${CPACK_VELMORIX_PYTHON}"
              "${CPACK_VELMORIX_SOURCE_DIR}/cmake/write-zip.py"
              "${package}" "${tree}" ${epoch}
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
