# The application manifest and the version resource of Velmorix.exe,
# compiled by the resource compiler (MinGW's windres) and linked in.
enable_language(RC)

# FILEVERSION takes four numbers; missing parts of the version are 0.
set(VELMORIX_RC_VERSION)
foreach(part MAJOR MINOR PATCH TWEAK)
  set(number "${PROJECT_VERSION_${part}}")
  if(number STREQUAL "")
    set(number 0)
  endif()
  list(APPEND VELMORIX_RC_VERSION ${number})
endforeach()
list(JOIN VELMORIX_RC_VERSION "," VELMORIX_RC_VERSION)

set(VELMORIX_MANIFEST ${PROJECT_SOURCE_DIR}/src/velmorix.manifest)
configure_file(${PROJECT_SOURCE_DIR}/src/velmorix.rc.in
               ${PROJECT_BINARY_DIR}/velmorix.rc @ONLY)
# A library of its own: the compiler warning options of the program's
# targets are no resource compiler options.
add_library(velmorix_resources OBJECT ${PROJECT_BINARY_DIR}/velmorix.rc)
set_source_files_properties(${PROJECT_BINARY_DIR}/velmorix.rc PROPERTIES
  OBJECT_DEPENDS ${VELMORIX_MANIFEST})
target_link_libraries(Velmorix PRIVATE velmorix_resources)
