# Run by cpack once the packages are built: the .deb of the shared library
# gets the ldconfig trigger that Debian asks of a shared library package, in
# place of the maintainer scripts that call ldconfig, which cpack writes.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  if(NOT name MATCHES "^libtarvek0_.*\\.deb$")
    continue()
  endif()
  find_program(dpkg_deb dpkg-deb REQUIRED)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/ldconfig-trigger")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${dpkg_deb}" --raw-extract "${package}" "${tree}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot unpack ${package}")
  endif()
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
  execute_process(COMMAND "${dpkg_deb}" --root-owner-group -Zgzip --build "${tree}" "${package}"
                  OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot pack ${package} again")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
