# Run by CPack after it has built the Debian packages. CPack gives a package with a shared library
# in /usr/lib a postinst and a postrm that call ldconfig, unless the package brings its own; libkr3
# has nothing else to do there and uses dpkg's ldconfig trigger instead, as Debian's libraries do:
# the two scripts are taken out again.
find_program(DPKG_DEB dpkg-deb REQUIRED)

foreach(package_file ${CPACK_PACKAGE_FILES})
  get_filename_component(name "${package_file}" NAME)
  if(NOT name MATCHES "^libkr3_.*\\.deb$")
    continue()
  endif()
  set(tree "${package_file}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} -R "${package_file}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    if(EXISTS "${tree}/DEBIAN/${script}")
      file(STRINGS "${tree}/DEBIAN/${script}" lines REGEX "^[^#]")
      foreach(line ${lines})
        if(NOT line MATCHES "^[ \t]*(set -e|ldconfig|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|fi|exit 0)?[ \t]*$")
          message(FATAL_ERROR "deb_finish: ${script} of ${name} does more than call ldconfig: ${line}")
        endif()
      endforeach()
      file(REMOVE "${tree}/DEBIAN/${script}")
    endif()
  endforeach()
  # md5sums and control stay as CPack made them.
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz -b "${tree}" "${package_file}" OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
