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
# The programs ship stripped, their debug information apart in a -dbgsym package for each
# (/usr/lib/debug/.build-id/xx/yyyy.debug, found by gdb through the programs' build id), which
# CPack splits off and strips with the build's own objcopy (the cross one for armhf).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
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
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Maintainer scripts 0755 and the other control files 0644, whatever they are on the disk.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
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
endif()

# The settings the packages ship are the safe ones for a controller, each a conffile that
# dpkg keeps when the administrator has changed it: cloudctrl confines saves to a folder of
# root's alone that it makes; cloudctrl-standins, as the backend, moves the socket files from
# the shared /tmp into a folder of root's alone, made by tmpfiles.d at every boot and by its
# postinst at installation.
set(CLOUDCTRL_SOCKETDIR /run/kelvo)
set(tmpfiles_dir lib/tmpfiles.d)
set(tmpfiles_name ${CPACK_DEBIAN_STANDINS_PACKAGE_NAME}.conf)
set(CLOUDCTRL_TMPFILES ${CPACK_PACKAGING_INSTALL_PREFIX}/${tmpfiles_dir}/${tmpfiles_name})
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
# One package's settings file into the settings folder, what lintian reports and is so on
# purpose (packaging/<package>.lintian-overrides, each with its reason), and its control files:
# the conffiles list and the maintainer scripts of packaging/<package>.<script>.in.
function(cloudctrl_package_files component package settings)
    install(FILES ${packaging_dir}/${package}.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
        COMPONENT ${component})
    configure_file(${packaging_dir}/${settings}.in ${packaging_out}/${settings} @ONLY)
    install(FILES ${packaging_out}/${settings} DESTINATION ${CLOUDCTRL_INSTALL_SETTINGSDIR}
        COMPONENT ${component})
    set(control ${packaging_out}/${package})
    file(WRITE ${control}/conffiles "${CLOUDCTRL_INSTALL_SETTINGSDIR}/${settings}\n")
    set(extra ${control}/conffiles)
    foreach(script postinst postrm)
        if(EXISTS ${packaging_dir}/${package}.${script}.in)
            configure_file(${packaging_dir}/${package}.${script}.in ${control}/${script} @ONLY)
            list(APPEND extra ${control}/${script})
        endif()
    endforeach()
    string(TOUPPER ${component} component)
    set(CPACK_DEBIAN_${component}_PACKAGE_CONTROL_EXTRA ${extra} PARENT_SCOPE)
endfunction()
cloudctrl_package_files(runtime ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} cloudctrl.conf)
# Root's alone: the saved project holds every configuration value, the cloud token too.
install(DIRECTORY DESTINATION ${CLOUDCTRL_INSTALL_SAVEDIR}
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE COMPONENT runtime)
if(CLOUDCTRL_TOOLS)
    cloudctrl_package_files(standins ${CPACK_DEBIAN_STANDINS_PACKAGE_NAME} database.conf)
    configure_file(${packaging_dir}/cloudctrl-standins.tmpfiles.in
        ${packaging_out}/cloudctrl-standins.tmpfiles @ONLY)
    install(FILES ${packaging_out}/cloudctrl-standins.tmpfiles DESTINATION ${tmpfiles_dir}
        RENAME ${tmpfiles_name} COMPONENT standins)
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
