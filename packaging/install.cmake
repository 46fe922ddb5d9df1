# What `cmake --install` puts where, and the packages that cpack makes of it.
#
# Install components:
#   programs  the two programs and their manual pages
#   docs      the README, the documents it links and the chart
#   notes     LICENSE and CHANGELOG.md, as they are (plain installs, RPM, tar.gz)
#   debian    what Debian wants in /usr/share/doc/tarvek instead of the notes:
#             the machine-readable copyright file, changelog.gz (CHANGELOG.md)
#             and changelog.Debian.gz; only the .deb installs it
#
# The .deb is built by component and takes programs, docs and debian as one
# package, the group `tarvek`. Another package (a library, its -dev package)
# is another group of its own components, with its own copyright file and
# changelogs from tarvek_debian_docs(); list its components in
# CPACK_COMPONENTS_ALL below.
include(GNUInstallDirs)

set(TARVEK_PACKAGE_CONTACT "tarvek maintainers <maintainers@tarvek.invalid>"
    CACHE STRING "Maintainer of the packages, as \"name <address>\"")
set(TARVEK_PACKAGE_RELEASE 1 CACHE STRING "Release number of the DEB and RPM packages")
set(tarvek_package_version "${PROJECT_VERSION}-${TARVEK_PACKAGE_RELEASE}")
set(tarvek_packaging_dir "${PROJECT_BINARY_DIR}/packaging")
find_program(TARVEK_GZIP gzip)

# The release date is the one in CHANGELOG.md's heading for this version,
# "## 0.2.0 (2026-12-23)"; the package changelogs carry it.
string(REPLACE "." "\\." tarvek_version_regex "${PROJECT_VERSION}")
file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" tarvek_release_heading
     REGEX "^## ${tarvek_version_regex} \\([0-9]+-[0-9]+-[0-9]+\\)")
if(tarvek_release_heading MATCHES "\\(([0-9]+)-0*([0-9]+)-0*([0-9]+)\\)")
  set(tarvek_year ${CMAKE_MATCH_1})
  set(tarvek_month ${CMAKE_MATCH_2})
  set(tarvek_day ${CMAKE_MATCH_3})
  # Day of the week, 0 for Sunday (Sakamoto's method).
  set(tarvek_month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR tarvek_index "${tarvek_month} - 1")
  list(GET tarvek_month_offsets ${tarvek_index} tarvek_offset)
  set(tarvek_y ${tarvek_year})
  if(tarvek_month LESS 3)
    math(EXPR tarvek_y "${tarvek_y} - 1")
  endif()
  math(EXPR tarvek_weekday
       "(${tarvek_y} + ${tarvek_y} / 4 - ${tarvek_y} / 100 + ${tarvek_y} / 400 + ${tarvek_offset} + ${tarvek_day}) % 7")
  set(tarvek_weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(tarvek_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET tarvek_weekdays ${tarvek_weekday} tarvek_weekday_name)
  list(GET tarvek_months ${tarvek_index} tarvek_month_name)
  if(tarvek_day LESS 10)
    set(tarvek_day_2 "0${tarvek_day}")
  else()
    set(tarvek_day_2 "${tarvek_day}")
  endif()
else()
  message(WARNING "CHANGELOG.md has no heading \"## ${PROJECT_VERSION} (YYYY-MM-DD)\"; "
                  "the package changelogs are dated today")
  string(TIMESTAMP tarvek_weekday_name "%a" UTC)
  string(TIMESTAMP tarvek_month_name "%b" UTC)
  string(TIMESTAMP tarvek_day_2 "%d" UTC)
  string(TIMESTAMP tarvek_year "%Y" UTC)
endif()
set(TARVEK_DEBIAN_DATE "${tarvek_weekday_name}, ${tarvek_day_2} ${tarvek_month_name} ${tarvek_year} 00:00:00 +0000")
set(TARVEK_RPM_DATE "${tarvek_weekday_name} ${tarvek_month_name} ${tarvek_day_2} ${tarvek_year}")

# The copyright file in Debian's machine-readable format, its notice and
# licence text taken from LICENSE.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" tarvek_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" tarvek_match "${tarvek_license}")
set(TARVEK_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]+\n\n" "" tarvek_license "${tarvek_license}")
string(STRIP "${tarvek_license}" tarvek_license)
string(REPLACE "\n\n" "\n.\n" tarvek_license "${tarvek_license}")
string(REPLACE "\n" "\n " TARVEK_LICENSE_TEXT "${tarvek_license}")
configure_file(packaging/copyright.in "${tarvek_packaging_dir}/copyright" @ONLY)
configure_file(packaging/changelog.Debian.in "${tarvek_packaging_dir}/changelog.Debian" @ONLY)
configure_file(packaging/changelog.rpm.in "${tarvek_packaging_dir}/changelog.rpm" @ONLY)

# Files that packages ship compressed, gzip'd at build time as Debian wants
# them (-9n: best compression, no name or time stamp, the same bytes on every
# build). Without gzip they are installed as they are.
function(tarvek_gzip source output result)
  if(TARVEK_GZIP)
    add_custom_command(OUTPUT "${output}.gz"
      COMMAND "${TARVEK_GZIP}" -9n -c "${source}" > "${output}.gz"
      DEPENDS "${source}"
      VERBATIM)
    file(RELATIVE_PATH name "${PROJECT_BINARY_DIR}" "${output}.gz")
    string(MAKE_C_IDENTIFIER "tarvek_gzip_${name}" target)
    add_custom_target(${target} ALL DEPENDS "${output}.gz")
    set(${result} "${output}.gz" PARENT_SCOPE)
  else()
    set(${result} "${source}" PARENT_SCOPE)
  endif()
endfunction()

# tarvek_debian_docs(<package> <component>): the copyright file and the two
# changelogs of a Debian package, in share/doc/<package>/.
function(tarvek_debian_docs package component)
  set(dir "${tarvek_packaging_dir}/${package}")
  file(MAKE_DIRECTORY "${dir}")
  tarvek_gzip("${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${dir}/changelog" upstream)
  tarvek_gzip("${tarvek_packaging_dir}/changelog.Debian" "${dir}/changelog.Debian" debian)
  install(FILES "${tarvek_packaging_dir}/copyright" ${upstream} ${debian}
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}"
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

# The manual pages name the version in their footer (.Os tarvek @PROJECT_VERSION@).
set(tarvek_man_pages)
foreach(page tarvek.1 tarvek-look.1)
  configure_file(docs/${page}.in "${PROJECT_BINARY_DIR}/docs/${page}" @ONLY)
  tarvek_gzip("${PROJECT_BINARY_DIR}/docs/${page}" "${PROJECT_BINARY_DIR}/docs/${page}" installed)
  list(APPEND tarvek_man_pages "${installed}")
endforeach()

install(TARGETS tarvek tarvek-look RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
# A stripped install (cmake --install --strip, and the packages) also drops
# the compilers' version notes, the .comment section, as distributions do.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_OBJCOPY)
  foreach(program tarvek tarvek-look)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>\"
          RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR \"cannot remove .comment from ${program}\")
        endif()
      endif()" COMPONENT programs)
  endforeach()
endif()
install(FILES ${tarvek_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
install(FILES docs/benchmarks.md docs/packaging.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        COMPONENT docs)
install(FILES bench/results.svg bench/results-one-core.md bench/results-one-core.svg DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench COMPONENT docs)
install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT notes)
tarvek_debian_docs(tarvek debian)

# The library: its own install rules and packages (libtarvek0, libtarvek-dev).
include(cmake/install-library.cmake)

# The Python package and python3-tarvek, where the package is built.
set(tarvek_python_components)
if(tarvek_python_built)
  include(packaging/python.cmake)
endif()

# Packages: cpack -G DEB, cpack -G RPM, cpack -G TGZ.
set(CPACK_PACKAGE_NAME tarvek)
set(CPACK_PACKAGE_VENDOR "The tarvek authors")
set(CPACK_PACKAGE_CONTACT "${TARVEK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The extended description, in lines of fewer than 80 characters.
set(tarvek_description
    "tarvek reads a keyed text data file, in which key lines that begin with a"
    "colon introduce the lines of their entry, in one pass and writes a compact"
    "index that maps every key to the byte offset where the data of its entry"
    "begins. tarvek-look reads entries back through such an index, lists an"
    "index, checks that an index is still current, and audits a data file for"
    "the lines that the build reads otherwise than they look."
    ""
    "Data files are read by the same text rules on every system (CR LF line"
    "ends, a final Ctrl-Z), so an index built on one system is right on another.")
string(REPLACE ";" "\n" tarvek_description "${tarvek_description}")
set(CPACK_PACKAGE_DESCRIPTION "${tarvek_description}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_FILE_NAME "tarvek-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_GENERATOR DEB RPM TGZ)
set(CPACK_STRIP_FILES ON)

# The .deb: one package per component group; the notes are left out.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs docs debian ${tarvek_library_components}
    ${tarvek_python_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARVEK_PACKAGE_RELEASE})
set(CPACK_DEBIAN_TARVEK_PACKAGE_NAME tarvek)
set(CPACK_DEBIAN_TARVEK_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TARVEK_DESCRIPTION "${tarvek_description}")
find_program(TARVEK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TARVEK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

# The RPM and the tar.gz: the whole install, as `cmake --install` makes it;
# the RPM without the library (packaging/cpack-options.cmake).
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/cpack-options.cmake")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE ${TARVEK_PACKAGE_RELEASE})
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Text")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${tarvek_description}")
set(CPACK_RPM_CHANGELOG_FILE "${tarvek_packaging_dir}/changelog.rpm")
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${TARVEK_PACKAGE_CONTACT}")
# Folders that the system owns, not this package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)

# Packages are made of tarvek alone: a project that takes it in by
# add_subdirectory gets no package configuration of ours in its build folder.
if(PROJECT_IS_TOP_LEVEL)
  include(CPack)
endif()
include(CPackComponent)
cpack_add_component_group(tarvek DESCRIPTION "${tarvek_description}")
cpack_add_component(programs GROUP tarvek)
cpack_add_component(docs GROUP tarvek)
cpack_add_component(debian GROUP tarvek)
