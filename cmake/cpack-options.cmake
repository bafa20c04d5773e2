# Read by cpack before it makes each package. Every time stamp in the
# packages is SOURCE_DATE_EPOCH: the environment's if set, otherwise the
# time of the last commit, otherwise (a source tree without git) the time
# of CMakeLists.txt.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C "${CPACK_VELMORIX_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP "${CPACK_VELMORIX_SOURCE_DIR}/CMakeLists.txt" epoch "%s"
         UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
