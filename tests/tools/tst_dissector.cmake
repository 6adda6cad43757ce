# The dissector is a Lua script that tshark, a tool of the build machine, runs: a cross build
# has no tshark for its target, and its test only says so.
target_compile_definitions(${name} PRIVATE
    DISSECTOR_PATH="${CMAKE_SOURCE_DIR}/tools/wireshark/zorucall.lua")
if(CMAKE_CROSSCOMPILING)
    target_compile_definitions(${name} PRIVATE DISSECTOR_CROSS_BUILD)
endif()
