# Install rules and the archives: a .tar.gz on Linux, a .zip and an .msi
# on Windows.
# The Debian package is built from debian/ by dpkg-buildpackage, from the
# same install rules.
include(GNUInstallDirs)
# Directories get the same permissions whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

# The documents the README links to, installed beside it in the same
# layout, so that its links hold.
set(VELMORIX_DOCUMENTS docs/windows.md docs/platforms.md docs/testing.md
                       docs/access.md)

# The manual page, with the project's version in it.
configure_file(${PROJECT_SOURCE_DIR}/docs/Velmorix.1.in
               ${PROJECT_BINARY_DIR}/Velmorix.1 @ONLY)

if(WIN32)
  # The zip holds everything side by side, the manual as plain text with
  # Windows line ends. groff renders it when the zip is made, so that
  # building and testing the executable do not need groff.
  set(VELMORIX_MANUAL_TEXT ${PROJECT_BINARY_DIR}/Velmorix-manual.txt)
  install(CODE "execute_process(
    COMMAND \"${CMAKE_COMMAND}\"
            \"-DINPUT=${PROJECT_BINARY_DIR}/Velmorix.1\"
            \"-DOUTPUT=${VELMORIX_MANUAL_TEXT}\"
            -P \"${PROJECT_SOURCE_DIR}/cmake/render-manual.cmake\"
    COMMAND_ERROR_IS_FATAL ANY)")
  install(TARGETS Velmorix RUNTIME DESTINATION .)
  install(FILES ${VELMORIX_MANUAL_TEXT} DESTINATION .)
  install(FILES README.md CONTRIBUTING.md DESTINATION .)
  install(FILES ${VELMORIX_DOCUMENTS} DESTINATION docs)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  set(CPACK_GENERATOR ZIP)
  # Named as Windows names its architectures.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(CPACK_SYSTEM_NAME win64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|ARM64|arm64)$")
    set(CPACK_SYSTEM_NAME winarm64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_PACKAGE_FILE_NAME
      Velmorix-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(VELMORIX_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/velmorix)
  install(TARGETS Velmorix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/Velmorix.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md CONTRIBUTING.md LICENSE
          DESTINATION ${VELMORIX_DOCDIR})
  install(FILES ${VELMORIX_DOCUMENTS} DESTINATION ${VELMORIX_DOCDIR}/docs)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # The archive is named by the target's Debian architecture, which for
    # a cross build is not the build machine's.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                    OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(triplet MATCHES "^x86_64-.*linux-gnu$")
      set(VELMORIX_DEB_ARCHITECTURE amd64)
    elseif(triplet MATCHES "^aarch64-.*linux-gnu$")
      set(VELMORIX_DEB_ARCHITECTURE arm64)
    elseif(triplet MATCHES "^arm-.*linux-gnueabihf$")
      set(VELMORIX_DEB_ARCHITECTURE armhf)
    elseif(triplet MATCHES "^riscv64-.*linux-gnu$")
      set(VELMORIX_DEB_ARCHITECTURE riscv64)
    elseif(triplet MATCHES "^i[3-6]86-.*linux-gnu$")
      set(VELMORIX_DEB_ARCHITECTURE i386)
    elseif(NOT CMAKE_CROSSCOMPILING)
      # Another machine, building for itself: ask its dpkg, if any.
      execute_process(COMMAND dpkg --print-architecture
                      OUTPUT_VARIABLE VELMORIX_DEB_ARCHITECTURE
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(NOT VELMORIX_DEB_ARCHITECTURE)
      set(VELMORIX_DEB_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
      message(STATUS "No Debian architecture known for ${triplet}: the "
                     "archive is labelled ${VELMORIX_DEB_ARCHITECTURE}")
    endif()
    set(CPACK_SYSTEM_NAME Linux-${VELMORIX_DEB_ARCHITECTURE})
  else()
    set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME
      velmorix-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
endif()

set(CPACK_PACKAGE_NAME velmorix)
set(CPACK_PACKAGE_VENDOR "The Velmorix developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "converter for 768 KiB raw byte images into the 832 KiB layout")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

# Reproducible packages: the same commit gives the same bytes, wherever and
# whenever it is built. Every time in them is the last commit's (or
# SOURCE_DATE_EPOCH's, if set), the owners are root, the members sorted.
set(CPACK_VELMORIX_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-options.cmake)
set(CPACK_POST_BUILD_SCRIPTS
    ${PROJECT_SOURCE_DIR}/cmake/reproducible-archives.cmake)
if(WIN32)
  # The Windows installer, from the zip's files.
  list(APPEND CPACK_POST_BUILD_SCRIPTS
       ${PROJECT_SOURCE_DIR}/cmake/windows-installer.cmake)
endif()

include(CPack)
