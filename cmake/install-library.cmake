# The install of the library for programs that use it. The shared library
# itself is the component "library"; its header, its static form, the link to
# the shared one, the CMake package, the pkg-config file and the manual page
# are "development".
include(CMakePackageConfigHelpers)
set(tarvek_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tarvek)
install(TARGETS ${tarvek_exported} EXPORT tarvekTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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
install(FILES docs/tarvek.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
