# cmake --install: the programs, libkr (shared and static) with its headers, pkg-config file and
# CMake package, the manual pages and the systemd unit. DESTDIR and --prefix are honoured.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVAND_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the systemd unit goes (relative: below the prefix)")

# What goes where in the Debian packages (cmake/package.cmake): orvand, libkr3, libkr_dev.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME orvand)

install(TARGETS orvand orvand-list RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT orvand)
# The daemon finds the spawner at the same place relative to itself, installed and in the build
# tree alike.
install(TARGETS orvand-spawner RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/orvand COMPONENT orvand)
file(RELATIVE_PATH spawner_dir_from_daemon ${CMAKE_INSTALL_FULL_SBINDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR}/orvand)
target_compile_definitions(orvand_core PRIVATE ORVAND_SPAWNER_RELATIVE_PATH="${spawner_dir_from_daemon}/orvand-spawner")
set_target_properties(orvand-spawner PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                      ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${spawner_dir_from_daemon})
# Linked statically (daemon/CMakeLists.txt), which lintian takes for a shared library without its
# dependencies: said so in the package.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian/orvand DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        COMPONENT orvand)
foreach(tool orvand-query orvand-check krctl krsim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT orvand)
  endif()
endforeach()

set_target_properties(kr_shared PROPERTIES EXPORT_NAME kr)
set_target_properties(kr PROPERTIES EXPORT_NAME kr_static)
install(TARGETS kr_shared kr EXPORT krTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libkr3 NAMELINK_COMPONENT libkr_dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libkr_dev)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/kr/include/kr DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libkr_dev
        FILES_MATCHING PATTERN "*.h")

set(kr_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kr)
install(EXPORT krTargets NAMESPACE kr:: DESTINATION ${kr_cmake_dir} COMPONENT libkr_dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/krConfig.cmake.in ${CMAKE_BINARY_DIR}/krConfig.cmake
                              INSTALL_DESTINATION ${kr_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/krConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/krConfig.cmake ${CMAKE_BINARY_DIR}/krConfigVersion.cmake DESTINATION ${kr_cmake_dir}
        COMPONENT libkr_dev)

# The prefix is known only when installing (cmake --install --prefix, CPack): the files that name
# it are written then, each destination in a directory of its own, since installs may run side by
# side.
set(prefix "@prefix@")
configure_file(${CMAKE_SOURCE_DIR}/cmake/kr.pc.in ${CMAKE_BINARY_DIR}/kr.pc.in @ONLY)
if(IS_ABSOLUTE "${ORVAND_SYSTEMD_UNIT_DIR}")
  set(unit_destination "${ORVAND_SYSTEMD_UNIT_DIR}")
else()
  set(unit_destination "\${CMAKE_INSTALL_PREFIX}/${ORVAND_SYSTEMD_UNIT_DIR}")
endif()
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  string(MD5 run \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}|kr.pc\")
  set(stage \"${CMAKE_BINARY_DIR}/install-time/\${run}\")
  configure_file(\"${CMAKE_BINARY_DIR}/kr.pc.in\" \"\${stage}/kr.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE FILES \"\${stage}/kr.pc\")
  file(REMOVE_RECURSE \"\${stage}\")
" COMPONENT libkr_dev)
install(CODE "
  string(MD5 run \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}|unit\")
  set(stage \"${CMAKE_BINARY_DIR}/install-time/\${run}\")
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/orvand.service\" unit)
  string(REPLACE \"ExecStart=/usr/sbin/orvand \" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/orvand \" unit \"\${unit}\")
  file(WRITE \"\${stage}/orvand.service\" \"\${unit}\")
  file(INSTALL DESTINATION \"${unit_destination}\" TYPE FILE FILES \"\${stage}/orvand.service\")
  file(REMOVE_RECURSE \"\${stage}\")
" COMPONENT orvand)

# libkr's pages (section 3) go with its headers.
foreach(section 1 3 5 8)
  file(GLOB pages ${CMAKE_SOURCE_DIR}/packaging/man/*.${section})
  if(section EQUAL 3)
    set(component libkr_dev)
  else()
    set(component orvand)
  endif()
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()

# The example configuration directory the manual pages name, to copy to /etc/vantrel: its sources
# only, not what scripts/run builds in it (the client cache, lists.dbm/).
set(examples ${CMAKE_INSTALL_DOCDIR}/examples/vantrel)
file(GLOB example_filters ${CMAKE_SOURCE_DIR}/examples/vantrel/filters/*)
file(GLOB example_lists ${CMAKE_SOURCE_DIR}/examples/vantrel/lists/*.txt)
install(FILES ${CMAKE_SOURCE_DIR}/examples/vantrel/clients DESTINATION ${examples} COMPONENT orvand)
install(FILES ${example_filters} DESTINATION ${examples}/filters COMPONENT orvand)
install(FILES ${example_lists} DESTINATION ${examples}/lists COMPONENT orvand)
# The monitoring files: the scrape job, the alert rules and their tests, the dashboard, and the
# unit's drop-in that turns the metrics endpoint on.
install(FILES ${CMAKE_SOURCE_DIR}/examples/monitoring/prometheus.yml ${CMAKE_SOURCE_DIR}/examples/monitoring/orvand-alerts.yml
              ${CMAKE_SOURCE_DIR}/examples/monitoring/orvand-alerts.test.yml
              ${CMAKE_SOURCE_DIR}/examples/monitoring/orvand-dashboard.json ${CMAKE_SOURCE_DIR}/examples/monitoring/metrics.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/monitoring COMPONENT orvand)
include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
