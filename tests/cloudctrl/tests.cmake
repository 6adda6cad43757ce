cloudctrl_add_tests(cloudctrl
    TESTS tst_budgetinputs tst_cloudctrladaptor tst_cloudinterface tst_cloudwebsocket
        tst_dispatcher tst_logexcerpt tst_queue tst_savecommand tst_startup tst_time64
        tst_wholeservice
    LIBRARIES cloudctrl_lib)

# The driver of scripts/budget.sh: cloudctrl with its stand-ins under a memory cap, fed the
# biggest inputs its peers may send. Not a test of its own: CI runs it after the suite.
if(TARGET Qt6::WebSockets)
    set(budgetdriver_sources
        cloudpeer.cpp cloudpeer.h
        inputs.cpp inputs.h
        main.cpp
        memorycap.cpp memorycap.h
        rig.cpp rig.h
        rows.cpp rows.h)
    list(TRANSFORM budgetdriver_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/budget/)
    add_executable(budgetdriver ${budgetdriver_sources})
    set_target_properties(budgetdriver PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/cloudctrl)
    target_link_libraries(budgetdriver PRIVATE ipc logging Qt6::Core Qt6::Network
        Qt6::WebSockets)
    cloudctrl_include_folder(budgetdriver PRIVATE tests)
    target_compile_definitions(budgetdriver PRIVATE SYSLOGTAP_PATH="$<TARGET_FILE:syslogtap>")
    add_dependencies(budgetdriver syslogtap)
    cloudctrl_whole_program_test(budgetdriver)
endif()
