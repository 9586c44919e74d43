# The Debian packages, built by CPack from the install rules: cpack -G DEB in the build directory
# (scripts/package does it). As Debian splits a library: orvand (the daemon, the tools, the unit
# and the manual pages of sections 1, 5 and 8), libkr3 (the shared library alone) and libkr-dev
# (headers, the static library, the link, pkg-config and CMake files, the pages of section 3). The maintainer scripts create the user and
# /etc/vantrel; nothing enables or starts the service.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvand)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "orvand developers <orvand@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL orvand libkr3 libkr_dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(debian ${CMAKE_SOURCE_DIR}/packaging/debian)

# CPack puts each description's first line as the summary, indents every other line and turns the
# empty one into " .".
set(CPACK_DEBIAN_ORVAND_PACKAGE_NAME orvand)
set(CPACK_DEBIAN_ORVAND_PACKAGE_SECTION net)
# adduser for postinst; procps for /bin/kill, which the unit's reload runs (a minimal Debian with
# systemd may lack it, and systemctl reload then fails).
set(CPACK_DEBIAN_ORVAND_PACKAGE_DEPENDS "adduser, procps")
# The services database: service names in filter rules (orvand-check, krctl check), and where an
# operator may add the entry vantrel.
set(CPACK_DEBIAN_ORVAND_PACKAGE_RECOMMENDS "netbase")
set(CPACK_DEBIAN_ORVAND_DESCRIPTION
    "packet-filter information server for network access servers
orvand answers the info-requests of registered access servers over UDP:
it loads a named filter into the access server over its TCP command
interface, or tells whether an address is in a named address list.

The package also holds the tools orvand-list, orvand-query, orvand-check,
krctl and krsim, the manual pages, the systemd unit and an example
configuration directory.")
# The maintainer scripts are made from templates at configure time (the clients file's template
# is written by postinst and recognised by postrm).
set(CPACK_DEBIAN_ORVAND_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/postinst ${CMAKE_BINARY_DIR}/debian/prerm
                                              ${CMAKE_BINARY_DIR}/debian/postrm)

set(CPACK_DEBIAN_LIBKR3_PACKAGE_NAME libkr3)
set(CPACK_DEBIAN_LIBKR3_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBKR3_DESCRIPTION
    "client library of the access servers' TCP command interface
libkr logs in to an access server on TCP port 1643, sends commands and
reads the replies, parses and formats filter rules and reads the
device's description and configuration tables.

This package holds the shared library.")
# The shlibs file (for the one package with a library), the symbols file and the ldconfig trigger
# (cmake/deb_finish.cmake takes out the ldconfig scripts CPack adds).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBKR3_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/symbols ${debian}/triggers)

set(CPACK_DEBIAN_LIBKR_DEV_PACKAGE_NAME libkr-dev)
set(CPACK_DEBIAN_LIBKR_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBKR_DEV_PACKAGE_SHLIBDEPS OFF)
# The static library needs libmd's MD5 and, in a C program, the C++ runtime at link time (kr.pc's
# Requires.private and Libs.private): the C compiler alone does not bring libstdc++'s development
# files.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(REGEX MATCH "^[0-9]+" gcc_major "${CMAKE_CXX_COMPILER_VERSION}")
  set(libstdcxx_dev "libstdc++-${gcc_major}-dev | libstdc++-dev")
else()
  set(libstdcxx_dev "libstdc++-dev")
endif()
set(CPACK_DEBIAN_LIBKR_DEV_PACKAGE_DEPENDS "libkr3 (= ${PROJECT_VERSION}), libmd-dev, ${libstdcxx_dev}")
set(CPACK_DEBIAN_LIBKR_DEV_DESCRIPTION
    "client library of the access servers' TCP command interface (development)
libkr logs in to an access server on TCP port 1643, sends commands and
reads the replies, parses and formats filter rules and reads the
device's description and configuration tables.

This package holds the headers, the static library, the pkg-config file
kr.pc, the CMake package kr and the manual pages of section 3.")

file(READ ${debian}/clients.template ORVAND_CLIENTS_TEMPLATE)
foreach(script postinst prerm postrm)
  configure_file(${debian}/${script}.in ${CMAKE_BINARY_DIR}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${debian}/libkr3.symbols ${CMAKE_BINARY_DIR}/debian/symbols COPYONLY)

# Debian's layout beyond the install rules: compressed manual pages, each package's copyright and
# changelog.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb_staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb_finish.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackOrvand.cmake)
file(WRITE ${CMAKE_BINARY_DIR}/CPackOrvand.cmake "set(ORVAND_DEBIAN_DIR \"${debian}\")\n")
include(CPack)
