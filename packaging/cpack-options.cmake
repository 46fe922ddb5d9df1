# Read by cpack for each generator it runs. The RPM holds the programs and
# their documents, as `cmake --install` makes them, but not the library:
# that is packaged for Debian only (libtarvek0, libtarvek-dev).
if(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_RPM_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL programs docs notes)
endif()
