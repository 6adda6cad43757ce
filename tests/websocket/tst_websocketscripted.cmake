# The client in a process of its own, for faults that end a process.
add_executable(websocket_testclient ${CMAKE_CURRENT_LIST_DIR}/testclient.cpp)
target_link_libraries(websocket_testclient PRIVATE websocket Qt6::Core Qt6::Network)
cloudctrl_include_folder(websocket_testclient PRIVATE tests)
add_dependencies(${name} websocket_testclient)
target_compile_definitions(${name} PRIVATE
    WEBSOCKET_TESTCLIENT_PATH="$<TARGET_FILE:websocket_testclient>")
