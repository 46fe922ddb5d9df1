# The install of the library for programs that use it. The shared library
# itself is the component "library"; its header, its static form, the link to
# the shared one, the CMake package, the pkg-config file and the manual page
# are "development".
include(CMakePackageConfigHelpers)
set(tarvek_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tarvek)
install(TARGETS ${tarvek_exported} EXPORT tarvekTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    NAMELINK_COMPONENT development)
# A stripped install (cmake --install --strip, and the packages) drops the
# compilers' version notes from the libraries too, as from the programs.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_OBJCOPY)
  set(tarvek_stripped tarvek_static development)
  if(TARGET tarvek_shared)
    list(APPEND tarvek_stripped tarvek_shared library)
  endif()
  while(tarvek_stripped)
    list(POP_FRONT tarvek_stripped target component)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${target}>\"
          RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR \"cannot remove .comment from $<TARGET_FILE_NAME:${target}>\")
        endif()
      endif()" COMPONENT ${component})
  endwhile()
endif()
install(FILES include/tarvek/tarvek.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvek COMPONENT development)
install(EXPORT tarvekTargets NAMESPACE tarvek::
  DESTINATION ${tarvek_cmake_dir} COMPONENT development)
configure_package_config_file(cmake/tarvekConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tarvekConfig.cmake
  INSTALL_DESTINATION ${tarvek_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tarvekConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarvekConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tarvekConfigVersion.cmake
  DESTINATION ${tarvek_cmake_dir} COMPONENT development)
# The pkg-config file names the prefix installed into, which a package
# build chooses only when it installs: the prefix is filled in then.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(tarvek_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(tarvek_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(tarvek_pc_prefix "@tarvek_pc_prefix@")
configure_file(cmake/tarvek.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarvek.pc.in @ONLY)
install(CODE "
  set(tarvek_pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/tarvek.pc.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/tarvek.pc\" @ONLY)" COMPONENT development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarvek.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
# The manual page names the version in its footer, and is gzip'd where the
# programs' pages are.
configure_file(docs/tarvek.3.in "${PROJECT_BINARY_DIR}/docs/tarvek.3" @ONLY)
set(tarvek_library_page "${PROJECT_BINARY_DIR}/docs/tarvek.3")
if(COMMAND tarvek_gzip)
  tarvek_gzip("${tarvek_library_page}" "${tarvek_library_page}" tarvek_library_page)
endif()
install(FILES ${tarvek_library_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT development)

# The Debian packages: libtarvek0 holds the shared library, libtarvek-dev
# what building against it takes; each with its copyright file and
# changelogs.
if(COMMAND tarvek_debian_docs)
  tarvek_debian_docs(libtarvek0 library-debian)
  tarvek_debian_docs(libtarvek-dev development-debian)
  set(tarvek_library_components library library-debian development development-debian)
  set(CPACK_DEBIAN_LIB_PACKAGE_NAME libtarvek0)
  set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
  # The summary line is the project's; these are the paragraphs under it.
  set(CPACK_DEBIAN_LIB_DESCRIPTION
      "libtarvek builds the index of a keyed text data file, in which key lines
that begin with a colon introduce the lines of their entry, and reads entries
back through it: the build run of the tarvek program, and the lookups,
verified entries and checks of tarvek-look, behind a C interface.

This package holds the shared library.")
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtarvek-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
      "libtarvek0 (= ${PROJECT_VERSION}-${TARVEK_PACKAGE_RELEASE})")
  set(CPACK_DEBIAN_DEV_DESCRIPTION
      "libtarvek builds the index of a keyed text data file, in which key lines
that begin with a colon introduce the lines of their entry, and reads entries
back through it, behind a C interface.

This package holds what programs that use the library are built with: the
header tarvek/tarvek.h, the static library, the CMake package
(find_package(tarvek)), the pkg-config file and the manual page tarvek(3).")
  # The shlibs file that packages built against the library depend on.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # The dynamic linker's cache is brought up to date by the ldconfig
  # trigger, which cpack does not write: it calls ldconfig from maintainer
  # scripts instead. packaging/ldconfig-trigger.cmake mends the package once
  # it is built.
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/ldconfig-trigger.cmake")
  include(CPackComponent)
  cpack_add_component_group(lib)
  cpack_add_component_group(dev)
  cpack_add_component(library GROUP lib)
  cpack_add_component(library-debian GROUP lib)
  cpack_add_component(development GROUP dev)
  cpack_add_component(development-debian GROUP dev)
endif()
