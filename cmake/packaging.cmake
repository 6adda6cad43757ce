# Debian packages (cpack -G DEB, see scripts/package.sh), one per install component:
#   cloudctrl            the service and zctl, with zctl's manual page
#   cloudctrl-standins   the stand-in backend and the demo, for test benches
# The version is the project's. The libraries each program needs are found by dpkg-shlibdeps;
# for a cross build it has to be run with the target's architecture in the environment
# (scripts/package.sh does so).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cloudctrl)
set(CPACK_PACKAGE_VENDOR "kelvo")
set(CPACK_PACKAGE_CONTACT "kelvo controller software <software@kelvo.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CLOUDCTRL_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime)
if(CLOUDCTRL_TOOLS)
    list(APPEND CPACK_COMPONENTS_ALL standins)
endif()

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME cloudctrl)
# The save command runs pgrep.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "procps")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "cloud command service of the home-automation controller\n\
cloudctrl keeps a WebSocket connection to the controller's local cloud connector,\n\
takes its JSON commands (ping, saveAndShutdown), runs them one at a time and\n\
answers each; it is a service of the backend's call framework, driven through\n\
run stages by the start-up manager, and logs to syslog.\n\
.\n\
zctl calls, monitors, pings the backend's services and reads their busy table\n\
from the shell.")

set(CPACK_DEBIAN_STANDINS_PACKAGE_NAME cloudctrl-standins)
set(CPACK_DEBIAN_STANDINS_PACKAGE_DEPENDS "cloudctrl (= ${PROJECT_VERSION}), procps")
# Without a syslog daemon, the demo shows the service's lines through a private rsyslogd.
set(CPACK_DEBIAN_STANDINS_PACKAGE_SUGGESTS "rsyslog")
set(CPACK_COMPONENT_STANDINS_DESCRIPTION
    "stand-in backend and demo for cloudctrl test benches\n\
Stand-ins for the backend around cloudctrl: busy-table creator, database and\n\
diagnosis services, start-up manager and cloud connector (in\n\
/usr/libexec/cloudctrl), and cloudctrl-demo, which runs cloudctrl among them on\n\
loopback in a temporary directory and sends it a ping and a saveAndShutdown.")

# Everything the packages ship, so that a build tree with the tests can build only that.
add_custom_target(shipped)
add_dependencies(shipped cloudctrl)
if(CLOUDCTRL_TOOLS)
    add_dependencies(shipped zctl demo)
    if(TARGET zctl_manpage)
        add_dependencies(shipped zctl_manpage)
    endif()
endif()

include(CPack)
