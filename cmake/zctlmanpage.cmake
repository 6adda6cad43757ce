# Writes zctl's manual page from its help texts: the tool's help through help2man, each
# command's help as a subsection of COMMANDS, compressed as Debian installs manual pages.
#   cmake -DZCTL=PATH [-DEMULATOR=PATH] -DVERSION=X.Y.Z -DOUTPUT=zctl.1.gz -P zctlmanpage.cmake
# A cross-built zctl runs under EMULATOR, so the page comes from the help of the very program
# that it describes.
foreach(variable ZCTL VERSION OUTPUT HELP2MAN)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "zctlmanpage: ${variable} is not set")
    endif()
endforeach()
get_filename_component(work ${OUTPUT} DIRECTORY)
set(work ${work}/zctlmanpage)
file(MAKE_DIRECTORY ${work})

# help2man runs the program by its path and names the page after it, so it gets a "zctl"
# that starts the real one.
file(WRITE ${work}/zctl "#!/bin/sh\nexec ${EMULATOR} '${ZCTL}' \"$@\"\n")
execute_process(COMMAND chmod 755 ${work}/zctl)

set(include "[COMMANDS]\n")
foreach(command call monitor busy ping)
    execute_process(COMMAND ${work}/zctl ${command} --help
        OUTPUT_VARIABLE text RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR text STREQUAL "")
        message(FATAL_ERROR "zctlmanpage: \"zctl ${command} --help\" failed (${result})")
    endif()
    # The help texts are laid out for a terminal: kept as they are, with roff's escape
    # character and line-start control characters neutralised.
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    string(APPEND include ".SS \"zctl ${command}\"\n.nf\n${text}.fi\n")
endforeach()
file(WRITE ${work}/commands.h2m "${include}")

execute_process(
    COMMAND ${HELP2MAN} --no-info --section=1 --manual "User Commands" --source "cloudctrl"
        --version-string=${VERSION}
        --name "call, monitor and ping the backend's services"
        --include ${work}/commands.h2m --output ${work}/zctl.1 ${work}/zctl
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "zctlmanpage: help2man failed (${result})")
endif()
execute_process(COMMAND gzip -n -9 -c ${work}/zctl.1 OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "zctlmanpage: gzip failed (${result})")
endif()
