cloudctrl_add_tests(cloudctrl cloudctrl_lib)

# The driver of scripts/budget.sh: cloudctrl with its stand-ins under a memory cap, fed the
# biggest inputs its peers may send. Not a test of its own: CI runs it after the suite.
if(TARGET Qt6::WebSockets)
    file(GLOB budget_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/budget/*.cpp)
    add_executable(budgetdriver ${budget_sources})
    set_target_properties(budgetdriver PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/cloudctrl)
    target_link_libraries(budgetdriver PRIVATE ipc logging Qt6::Core Qt6::Network
        Qt6::WebSockets)
    cloudctrl_include_folder(budgetdriver PRIVATE tests)
    target_compile_definitions(budgetdriver PRIVATE SYSLOGTAP_PATH="$<TARGET_FILE:syslogtap>")
    add_dependencies(budgetdriver syslogtap)
    cloudctrl_whole_program_test(budgetdriver)
endif()
