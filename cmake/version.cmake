# The version of a build: the project's own major and minor number
# (VELMORIX_RELEASE below, set once here), and as the third number a
# build number from the commit, the count of commits up to it (git
# rev-list --count HEAD). So every commit's build carries a higher version
# than any before it, the Windows installer of a later build replaces an
# earlier one (the Windows Installer compares only the first three
# numbers, the third up to 65535), and a build stays reproducible: the same
# commit gives the same number, whenever and wherever it is built.
#   -DVELMORIX_BUILD_NUMBER=N   takes N instead (the Debian package build
#                               takes it from debian/changelog's version)
# A tree without git history (an unpacked source archive without
# debian/) gets the fixed number VELMORIX_NO_HISTORY_BUILD_NUMBER, and the
# configure step says so. Included before project(), which takes the
# whole version.
set(VELMORIX_RELEASE 1.0)
set(VELMORIX_NO_HISTORY_BUILD_NUMBER 0)

set(VELMORIX_BUILD_NUMBER "" CACHE STRING
    "The build number (the version's third number); empty: from git")
if(NOT VELMORIX_BUILD_NUMBER STREQUAL "")
  set(velmorix_build_number "${VELMORIX_BUILD_NUMBER}")
else()
  set(velmorix_build_number "")
  find_program(VELMORIX_GIT git)
  if(VELMORIX_GIT)
    execute_process(
      COMMAND "${VELMORIX_GIT}" -C "${CMAKE_CURRENT_SOURCE_DIR}"
              rev-list --count HEAD
      OUTPUT_VARIABLE velmorix_count RESULT_VARIABLE velmorix_failed
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT velmorix_failed AND velmorix_count MATCHES "^[0-9]+$")
      set(velmorix_build_number "${velmorix_count}")
      # A new commit configures again, so that its build gets its number.
      execute_process(
        COMMAND "${VELMORIX_GIT}" -C "${CMAKE_CURRENT_SOURCE_DIR}"
                rev-parse --absolute-git-dir --git-common-dir --symbolic-full-name HEAD
        OUTPUT_VARIABLE velmorix_git_files
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      string(REPLACE "\n" ";" velmorix_git_files "${velmorix_git_files}")
      list(LENGTH velmorix_git_files velmorix_parts)
      if(velmorix_parts EQUAL 3)
        list(GET velmorix_git_files 0 velmorix_git_dir)
        list(GET velmorix_git_files 1 velmorix_common_dir)
        list(GET velmorix_git_files 2 velmorix_ref)
        if(NOT IS_ABSOLUTE "${velmorix_common_dir}")
          set(velmorix_common_dir
              "${CMAKE_CURRENT_SOURCE_DIR}/${velmorix_common_dir}")
        endif()
        foreach(file IN ITEMS "${velmorix_git_dir}/HEAD"
                              "${velmorix_common_dir}/${velmorix_ref}"
                              "${velmorix_common_dir}/packed-refs")
          if(EXISTS "${file}")
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                         "${file}")
          endif()
        endforeach()
      endif()
    endif()
  endif()
  if(velmorix_build_number STREQUAL "")
    set(velmorix_build_number ${VELMORIX_NO_HISTORY_BUILD_NUMBER})
    message(STATUS "Velmorix: no git history here, so the build number is "
            "the fixed ${VELMORIX_NO_HISTORY_BUILD_NUMBER} (give it with "
            "-DVELMORIX_BUILD_NUMBER=N)")
  endif()
endif()
if(NOT velmorix_build_number MATCHES "^[0-9]+$" OR
   velmorix_build_number GREATER 65535)
  message(FATAL_ERROR "Velmorix: the build number must be 0 to 65535 (the "
          "Windows Installer's limit), not ${velmorix_build_number}")
endif()
set(VELMORIX_FULL_VERSION "${VELMORIX_RELEASE}.${velmorix_build_number}")
