# `cmake --install build --prefix P` lays out this tree (the Debian package is
# the same tree with P = /usr, and the configuration under /etc):
#   P/bin/breakcheck                          the probe command
#   P/share/breakcheck/device/static_runtime.S  the runtime source
#   P/share/breakcheck/examples/c600.ipucfg   the sample configuration
#   P/share/man/man1/breakcheck.1             the manual page
#   P/sbin/breakcheck-healthcheck             Slurm's HealthCheckProgram
#   P/bin/breakcheck-fleet-report             merges many nodes' JSON results
#   P/etc/breakcheck/healthcheck.conf         the health check's configuration
#                                             (/etc/breakcheck/... when P is /usr)
# and, as the separate "standins" component:
#   P/bin/breakcheck-sim, P/bin/ipucfg        the command on the simulated card, ipucfg
#   P/bin/breakcheck-replay                   the command on a recorded card
#   P/bin/breakcheck-replay                   the command on a recording of a run
#   P/lib/breakcheck/sdk/                     the substitute SDK, laid out like a vendor SDK
# breakcheck finds the runtime source relative to its working directory, so
# run it from P/share/breakcheck.
include(GNUInstallDirs)

set(BREAKCHECK_DATADIR ${CMAKE_INSTALL_DATADIR}/breakcheck)
set(BREAKCHECK_SDKDIR ${CMAKE_INSTALL_LIBDIR}/breakcheck/sdk)

install(TARGETS breakcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT breakcheck)
install(FILES ${PROJECT_SOURCE_DIR}/device/static_runtime.S
        DESTINATION ${BREAKCHECK_DATADIR}/device COMPONENT breakcheck)
install(FILES ${CMAKE_BINARY_DIR}/examples/c600.ipucfg
        DESTINATION ${BREAKCHECK_DATADIR}/examples COMPONENT breakcheck)
install(FILES ${PROJECT_SOURCE_DIR}/docs/runtime.md ${PROJECT_SOURCE_DIR}/docs/isa.md
        DESTINATION ${BREAKCHECK_DATADIR}/docs COMPONENT breakcheck OPTIONAL)
install(FILES ${PROJECT_SOURCE_DIR}/docs/breakcheck.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT breakcheck)

install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/slurm/healthcheck
        DESTINATION ${CMAKE_INSTALL_SBINDIR} RENAME breakcheck-healthcheck COMPONENT breakcheck)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/slurm/fleet-report
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME breakcheck-fleet-report COMPONENT breakcheck)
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
install(TARGETS popc pop-objdump RUNTIME DESTINATION ${BREAKCHECK_SDKDIR}/bin COMPONENT standins)
install(FILES ${CMAKE_BINARY_DIR}/sdk/bin/ipu/tile_bootloader_cc_dbg_ipu21.elf
        DESTINATION ${BREAKCHECK_SDKDIR}/bin/ipu COMPONENT standins)

include(cmake/Packaging.cmake)
