# Installs a text file gzipped, as Debian's policy asks of man pages and changelogs. gzip -n
# leaves the name and time out, so the package is the same from build to build.
#
#   kestrova_install_gzipped(SOURCE FILE DESTINATION DIR COMPONENT NAME [RENAME NAME])
function(kestrova_install_gzipped)
  cmake_parse_arguments(ARG "" "SOURCE;DESTINATION;COMPONENT;RENAME" "" ${ARGN})
  get_filename_component(name "${ARG_SOURCE}" NAME)
  if(ARG_RENAME)
    set(name "${ARG_RENAME}")
  endif()
  string(MAKE_C_IDENTIFIER "${ARG_COMPONENT}/${ARG_DESTINATION}/${name}" key)
  set(compressed "${CMAKE_BINARY_DIR}/gzipped/${key}/${name}.gz")
  add_custom_command(OUTPUT "${compressed}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/gzipped/${key}"
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh "${ARG_SOURCE}" "${compressed}"
    DEPENDS "${ARG_SOURCE}" VERBATIM)
  add_custom_target(gzipped_${key} ALL DEPENDS "${compressed}")
  install(FILES "${compressed}" DESTINATION "${ARG_DESTINATION}" COMPONENT ${ARG_COMPONENT})
endfunction()

# A man page of section 1 from docs/man, in COMPONENT.
function(kestrova_install_man_page page component)
  kestrova_install_gzipped(SOURCE "${CMAKE_SOURCE_DIR}/docs/man/${page}.1"
                           DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT ${component})
endfunction()
