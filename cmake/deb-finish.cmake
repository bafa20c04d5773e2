# Runs in CPack's staging tree before each package is made. Debian wants
# what other packages do not: manual pages and the changelog compressed
# (gzip -9n, reproducibly), and the licence as doc/<package>/copyright.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

file(GLOB_RECURSE roots LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/velmorix")
foreach(doc IN LISTS roots)
  if(NOT IS_DIRECTORY "${doc}")
    continue()
  endif()
  get_filename_component(share "${doc}/../.." ABSOLUTE)
  file(COPY_FILE "${CPACK_VELMORIX_DEB_CHANGELOG}" "${doc}/changelog.Debian")
  file(COPY_FILE "${CPACK_VELMORIX_DEB_COPYRIGHT}" "${doc}/copyright")
  file(REMOVE "${doc}/LICENSE")
  file(GLOB pages "${share}/man/man1/*.1")
  foreach(file IN LISTS pages ITEMS "${doc}/changelog.Debian")
    execute_process(COMMAND gzip -9n "${file}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endforeach()
# The copies above have the source's permissions, which follow the umask
# of its checkout: the same permissions for everyone, whatever it was.
execute_process(COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
                COMMAND_ERROR_IS_FATAL ANY)

# Depends: the packages that provide the shared libraries the executables
# need, as dpkg-shlibdeps finds them. Without it the .deb would install
# but might not run, so its absence is an error. A cross build's libraries
# are in the cross toolchain's tree, whose Debian packages name the target
# package with an architecture qualifier (libc6:arm64); the package's own
# architecture says that already, so the qualifier is dropped.
find_program(VELMORIX_SHLIBDEPS dpkg-shlibdeps)
if(NOT VELMORIX_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps was not found, so the .deb's Depends "
                      "cannot be worked out: install dpkg-dev")
endif()
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
set(scratch "${CPACK_TEMPORARY_INSTALL_DIRECTORY}.shlibdeps")
file(REMOVE_RECURSE "${scratch}")
file(WRITE "${scratch}/debian/control" "")
set(options)
if(CPACK_VELMORIX_TARGET_SYSROOT)
  set(options "-l${CPACK_VELMORIX_TARGET_SYSROOT}/lib")
endif()
execute_process(
  COMMAND ${VELMORIX_SHLIBDEPS} -O ${options} ${programs}
  WORKING_DIRECTORY "${scratch}"
  OUTPUT_VARIABLE substitution ERROR_VARIABLE messages
  RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${scratch}")
if(failed)
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${messages}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${substitution}")
string(REGEX REPLACE ":[a-z0-9]+( |,|$)" "\\1" depends "${depends}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
message(STATUS "Depends: ${depends}")
