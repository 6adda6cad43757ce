# For tests that start the real cloudctrl with the stand-in backend (tools/) as processes of
# their own. Include from a tst_<unit>.cmake; the target name is ${name}.
include_guard(GLOBAL)
add_library(isolationtap SHARED ${CMAKE_CURRENT_LIST_DIR}/isolationtap.c)
set_target_properties(isolationtap PROPERTIES AUTOMOC OFF C_VISIBILITY_PRESET default)
target_compile_options(isolationtap PRIVATE -fno-sanitize=all)
target_link_options(isolationtap PRIVATE -fno-sanitize=all)
target_link_libraries(isolationtap PRIVATE ${CMAKE_DL_LIBS})

function(cloudctrl_whole_program_test name)
    add_dependencies(${name} cloudctrl isolationtap syslogtap busytable databaseservice
        zoru_diagnosis startupmanager cloudconnector)
    target_compile_definitions(${name} PRIVATE
        ISOLATIONTAP_PATH="$<TARGET_FILE:isolationtap>"
        CLOUDCTRL_PATH="$<TARGET_FILE:cloudctrl>"
        TOOLS_DIR="$<TARGET_FILE_DIR:databaseservice>")
endfunction()
