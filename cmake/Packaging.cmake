# `cmake --build build --target package` makes two Debian packages from the
# install components (cmake/Install.cmake):
#   breakcheck            the command, the runtime source, the sample CONFIG,
#                         the manual page, the Slurm health check and its
#                         configuration, fleet-report
#   breakcheck-standins   breakcheck-sim, breakcheck-replay, ipucfg and the
#                         substitute SDK, for
#                         trying the probe without a card or a vendor SDK,
#                         and breakcheck-fleet-sim
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME breakcheck)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "breakcheck developers")
# The maintainer is the project's own address, the one its history is
# written under; a site that rebuilds the packages names itself here.
set(BREAKCHECK_MAINTAINER
    "breakcheck maintainers <maintainers@users.noreply.c-seed-13f49333.example>"
    CACHE STRING "the Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${BREAKCHECK_MAINTAINER}")
# Each package's synopsis is the first line of its own description below; no
# shared summary is set, so CPack prepends none.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL breakcheck standins)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The binaries ship without their debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)

set(CPACK_DEBIAN_BREAKCHECK_PACKAGE_NAME breakcheck)
set(CPACK_COMPONENT_BREAKCHECK_DESCRIPTION
    "probe that proves an IPU card's software stack end to end
breakcheck generates tile code for every tile of a C600 card, compiles and
links the static device runtime with the SDK, loads the application through
the kernel driver and checks that a tile traps as expected. With it come the
Slurm node health check breakcheck-healthcheck and breakcheck-fleet-report.")
# The health check and fleet-report are Python 3, standard library only.
set(CPACK_DEBIAN_BREAKCHECK_PACKAGE_DEPENDS "python3")
# The health check drains and resumes nodes with scontrol (slurm-client); the
# metrics file is read by node_exporter's textfile collector.
set(CPACK_DEBIAN_BREAKCHECK_PACKAGE_SUGGESTS "slurm-client, prometheus-node-exporter")
# The health check's configuration is the operator's: an upgrade keeps their edits.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/breakcheck/healthcheck.conf\n")
set(CPACK_DEBIAN_BREAKCHECK_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)

set(CPACK_DEBIAN_STANDINS_PACKAGE_NAME breakcheck-standins)
set(CPACK_COMPONENT_STANDINS_DESCRIPTION
    "simulated IPU card and substitute SDK for trying breakcheck
breakcheck-sim runs the breakcheck command on a register-level model of the
C600 card, breakcheck-replay on a recording of a card. The substitute SDK in
/usr/lib/breakcheck/sdk (popc, pop-objdump, the secondary bootloader) and
ipucfg let the whole probe, its health check and its metrics run on a machine
without a card or a vendor SDK; breakcheck-fleet-sim runs a fleet of such
nodes with Slurm and Prometheus on one machine and breaks it on a schedule.")
# breakcheck-sim reads the runtime source that the breakcheck package installs.
# breakcheck-fleet-sim is Python 3 too, and runs Slurm's, munge's and
# Prometheus' daemons.
set(CPACK_DEBIAN_STANDINS_PACKAGE_DEPENDS "breakcheck (= ${PROJECT_VERSION}), python3")
set(CPACK_DEBIAN_STANDINS_PACKAGE_SUGGESTS
    "slurmctld, slurmd, slurm-client, munge, prometheus, prometheus-node-exporter")

include(CPack)
