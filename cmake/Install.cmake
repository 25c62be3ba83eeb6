# `cmake --install build --prefix P` lays out this tree (the Debian package is
# the same tree with P = /usr, and the configuration under /etc):
#   P/bin/breakcheck                          the probe command
#   P/share/breakcheck/device/static_runtime.S  the runtime source
#   P/share/breakcheck/examples/c600.ipucfg   the sample configuration
#   P/share/man/man1/*.1.gz, man8/*.8.gz      the manual pages of every command
#   P/share/doc/PACKAGE/copyright, changelog.gz   for each of the two packages
#   P/sbin/breakcheck-healthcheck             Slurm's HealthCheckProgram
#   P/bin/breakcheck-fleet-report             merges many nodes' JSON results
#   P/share/breakcheck/prometheus/breakcheck.rules.yml  Prometheus alert rules
#   P/etc/breakcheck/healthcheck.conf         the health check's configuration
#                                             (/etc/breakcheck/... when P is /usr)
# and, as the separate "standins" component:
#   P/bin/breakcheck-sim, P/bin/ipucfg        the command on the simulated card, ipucfg
#   P/bin/breakcheck-replay                   the command on a recording of a run
#   P/lib/breakcheck/sdk/                     the substitute SDK, laid out like a vendor SDK
#   P/bin/breakcheck-fleet-sim                a fleet of simulated nodes with Slurm and
#                                             Prometheus on this machine
# breakcheck reads device/static_runtime.S in its working directory when there
# is one, else P/share/breakcheck/device/static_runtime.S beside its own bin/.
include(GNUInstallDirs)

set(BREAKCHECK_DATADIR ${CMAKE_INSTALL_DATADIR}/breakcheck)
set(BREAKCHECK_SDKDIR ${CMAKE_INSTALL_LIBDIR}/breakcheck/sdk)

install(TARGETS breakcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT breakcheck)
install(FILES ${PROJECT_SOURCE_DIR}/device/static_runtime.S
        DESTINATION ${BREAKCHECK_DATADIR}/device COMPONENT breakcheck)
install(FILES ${CMAKE_BINARY_DIR}/examples/c600.ipucfg
        DESTINATION ${BREAKCHECK_DATADIR}/examples COMPONENT breakcheck)
install(FILES ${PROJECT_SOURCE_DIR}/docs/runtime.md ${PROJECT_SOURCE_DIR}/docs/isa.md
              ${PROJECT_SOURCE_DIR}/docs/tile-map.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT breakcheck)

# Manual pages are installed compressed, as Debian's policy has them; gzip -n
# keeps the name and time out, so the same page always compresses the same.
function(breakcheck_manual_page page component)
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[0-9]$" section ${name})
  set(compressed ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/${page} > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page} VERBATIM)
  list(APPEND breakcheck_compressed ${compressed})
  set(breakcheck_compressed ${breakcheck_compressed} PARENT_SCOPE)
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endfunction()
set(breakcheck_compressed)
breakcheck_manual_page(breakcheck.1 breakcheck)
breakcheck_manual_page(breakcheck-healthcheck.8 breakcheck)
breakcheck_manual_page(breakcheck-fleet-report.1 breakcheck)
breakcheck_manual_page(breakcheck-sim.1 standins)
breakcheck_manual_page(breakcheck-replay.1 standins)
breakcheck_manual_page(ipucfg.1 standins)
breakcheck_manual_page(breakcheck-fleet-sim.1 standins)

# Each package carries the copyright file and the changelog.
set(breakcheck_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${breakcheck_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${breakcheck_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(breakcheck_packaging_files ALL
  DEPENDS ${breakcheck_compressed} ${breakcheck_changelog})
foreach(component breakcheck standins)
  if(component STREQUAL breakcheck)
    set(package breakcheck)
  else()
    set(package breakcheck-standins)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${breakcheck_changelog}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
# The tile bootloader is no host binary; the overrides say why.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/breakcheck-standins
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT standins)

install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/slurm/healthcheck
        DESTINATION ${CMAKE_INSTALL_SBINDIR} RENAME breakcheck-healthcheck COMPONENT breakcheck)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/slurm/fleet-report
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME breakcheck-fleet-report COMPONENT breakcheck)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/prometheus/breakcheck.rules.yml
        DESTINATION ${BREAKCHECK_DATADIR}/prometheus COMPONENT breakcheck)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/slurm/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME slurm.md COMPONENT breakcheck)

# The configuration file names the installed paths, and it belongs in /etc
# when the prefix is /usr (as in the package) but in P/etc for any other
# prefix P, so it is written when installing, for the prefix of that install.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(etc \"/etc\")
  else()
    set(etc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
  endif()
  set(BREAKCHECK_HEALTHCHECK_CONF \"\${etc}/breakcheck/healthcheck.conf\")
  set(BREAKCHECK_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(BREAKCHECK_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${BREAKCHECK_DATADIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/contrib/slurm/healthcheck.conf.in\"
                 \"${CMAKE_BINARY_DIR}/contrib/healthcheck.conf\" @ONLY)
  file(INSTALL DESTINATION \"\${etc}/breakcheck\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/contrib/healthcheck.conf\")
" COMPONENT breakcheck)

install(TARGETS breakcheck-sim breakcheck-replay ipucfg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT standins)
# It runs breakcheck-sim on the substitute SDK, so it comes with them.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/fleet-sim/fleet-sim
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME breakcheck-fleet-sim COMPONENT standins)
install(FILES ${PROJECT_SOURCE_DIR}/docs/fleet-sim.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/breakcheck-standins COMPONENT standins)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/fleet-sim/schedules/every-failure-200.schedule
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/breakcheck-standins/examples COMPONENT standins)
install(TARGETS popc pop-objdump RUNTIME DESTINATION ${BREAKCHECK_SDKDIR}/bin COMPONENT standins)
install(FILES ${CMAKE_BINARY_DIR}/sdk/bin/ipu/tile_bootloader_cc_dbg_ipu21.elf
        DESTINATION ${BREAKCHECK_SDKDIR}/bin/ipu COMPONENT standins)

include(cmake/Packaging.cmake)
