# The Debian package, built by CPack from the install rules: cpack -G DEB in the build directory
# (scripts/package does it). The maintainer scripts create the user and /etc/vantrel; nothing
# enables or starts the service.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvand)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "orvand developers <orvand@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packet-filter information server for network access servers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# CPack puts the summary in front, indents every line and turns the empty one into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "orvand answers the info-requests of registered access servers over UDP:
it loads a named filter into the access server over its TCP command
interface, or tells whether an address is in a named address list.

The package also holds libkr, the client library of the access servers'
command interface, with its headers, and the tools orvand-list,
orvand-query, orvand-check, krctl and krsim.")
# libkr's shlibs file, and the ldconfig trigger since our own postinst replaces CPack's.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
                                       ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
                                       ${CMAKE_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian's layout beyond the install rules: compressed manual pages, the copyright and changelog.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb_staging.cmake)
set(ORVAND_DEBIAN_DIR ${CMAKE_SOURCE_DIR}/packaging/debian)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackOrvand.cmake)
file(WRITE ${CMAKE_BINARY_DIR}/CPackOrvand.cmake "set(ORVAND_DEBIAN_DIR \"${ORVAND_DEBIAN_DIR}\")\n")
include(CPack)
