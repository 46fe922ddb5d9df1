# The install of the Python package (python/), component "python", in
# TARVEK_PYTHON_DIR under the prefix; and its Debian package python3-tarvek,
# which installs it where Debian's python3 finds the packages of the system,
# /usr/lib/python3/dist-packages.
set(tarvek_python_files python/tarvek/__init__.py python/tarvek/__init__.pyi
                        python/tarvek/py.typed)
set(tarvek_debian_python_dir lib/python3/dist-packages)
foreach(component python python-debian)
  if(component STREQUAL "python")
    set(dir "${TARVEK_PYTHON_DIR}/tarvek")
    set(only)
  else()
    set(dir "${tarvek_debian_python_dir}/tarvek")
    set(only EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS tarvek_python LIBRARY DESTINATION "${dir}" COMPONENT ${component} ${only})
  install(FILES ${tarvek_python_files} DESTINATION "${dir}" COMPONENT ${component} ${only})
  # A stripped install drops the compilers' version notes, as for the programs.
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_OBJCOPY)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:tarvek_python>\"
          RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR \"cannot remove .comment from the Python module\")
        endif()
      endif()" COMPONENT ${component} ${only})
  endif()
endforeach()

if(COMMAND tarvek_debian_docs)
  tarvek_debian_docs(python3-tarvek python-debian-docs)
  set(tarvek_python_components python-debian python-debian-docs)
  set(CPACK_DEBIAN_PY_PACKAGE_NAME python3-tarvek)
  set(CPACK_DEBIAN_PY_PACKAGE_SECTION python)
  math(EXPR tarvek_python_next "${Python_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PY_PACKAGE_DEPENDS
      "libtarvek0 (= ${PROJECT_VERSION}-${TARVEK_PACKAGE_RELEASE}), python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}~), python3 (<< ${Python_VERSION_MAJOR}.${tarvek_python_next})")
  set(CPACK_DEBIAN_PY_DESCRIPTION
      "libtarvek builds the index of a keyed text data file, in which key lines
that begin with a colon introduce the lines of their entry, and reads entries
back through it.

This package holds the Python 3 module tarvek over the library: build(),
open() as a context manager with index[key], get, membership and len,
records(), find() of exact, case-blind and prefix queries, find_many(),
load() of the keys into memory, the checks and audit(), with exceptions that
carry a file name and an errno, and the interpreter lock released while the
library works.")
  include(CPackComponent)
  cpack_add_component_group(py)
  cpack_add_component(python-debian GROUP py)
  cpack_add_component(python-debian-docs GROUP py)
endif()
