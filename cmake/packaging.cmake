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
cloudctrl keeps a WebSocket connection to the controller's local cloud\n\
connector, takes its JSON commands (ping, saveAndShutdown), runs them one at a\n\
time and answers each; it is a service of the backend's call framework, driven\n\
through run stages by the start-up manager, and logs to syslog.\n\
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

# Each package carries the copyright and the changelog in its documentation folder, as
# Debian's policy asks; the changelog compressed, with no time stamp in the compressed file.
# The changelog's latest entry is of the project's version, or the packages would not match it.
set(packaging_dir ${CMAKE_SOURCE_DIR}/packaging)
file(STRINGS ${packaging_dir}/changelog changelog_head LIMIT_COUNT 1)
string(REGEX REPLACE "^cloudctrl \\(([^)]*)\\) .*" "\\1" changelog_version "${changelog_head}")
if(NOT changelog_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/changelog: the latest entry is \"${changelog_head}\"; it "
        "must be of the project's version ${PROJECT_VERSION}")
endif()
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND sh -c "gzip -n -9 -c \"$1\" >\"$2\"" gzip ${packaging_dir}/changelog ${changelog_gz}
    DEPENDS ${packaging_dir}/changelog
    COMMENT "Compressing the packages' changelog"
    VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog_gz})
install(FILES ${packaging_dir}/copyright ${changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}
    COMPONENT runtime)
if(CLOUDCTRL_TOOLS)
    install(FILES ${packaging_dir}/copyright ${changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_STANDINS_PACKAGE_NAME}
        COMPONENT standins)
    # What lintian reports and is so on purpose, each with its reason.
    install(FILES ${packaging_dir}/cloudctrl-standins.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${CPACK_DEBIAN_STANDINS_PACKAGE_NAME} COMPONENT standins)
endif()

# Everything the packages ship, so that a build tree with the tests can build only that.
add_custom_target(shipped)
add_dependencies(shipped cloudctrl cloudctrl_manpage changelog)
if(CLOUDCTRL_TOOLS)
    add_dependencies(shipped zctl demo)
    if(TARGET zctl_manpage)
        add_dependencies(shipped zctl_manpage)
    endif()
endif()

include(CPack)
