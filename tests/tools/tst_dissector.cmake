# The dissector is a Lua script that tshark, a tool of the build machine, runs: a cross build
# has no tshark for its target, and its test only says so.
target_compile_definitions(${name} PRIVATE
    DISSECTOR_PATH="${CMAKE_SOURCE_DIR}/tools/wireshark/zorucall.lua")
if(CMAKE_CROSSCOMPILING)
    target_compile_definitions(${name} PRIVATE DISSECTOR_CROSS_BUILD)
endif()
# The live capture: zctl calls the stand-in database over loopback TCP.
add_dependencies(${name} zctl databaseservice)
target_compile_definitions(${name} PRIVATE
    ZCTL_PATH="$<TARGET_FILE:zctl>"
    DATABASESERVICE_PATH="$<TARGET_FILE:databaseservice>")
