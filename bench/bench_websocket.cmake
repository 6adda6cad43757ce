# The WebSocket benchmark compares our client with QWebSocket against one QWebSocketServer echo
# server; both helper programs land beside it, where it looks for them.
target_link_libraries(${name} PRIVATE Qt6::WebSockets)
# The floor that our client's cost per frame is held against.
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/websocket/floorclient.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/websocket/floorclient.h)

add_executable(bench_websocket_echo ${CMAKE_CURRENT_SOURCE_DIR}/websocket/echoserver.cpp)
target_link_libraries(bench_websocket_echo PRIVATE Qt6::Core Qt6::Network Qt6::WebSockets)

# Our idle client must not link QtWebSockets: its memory is the figure compared.
add_executable(bench_websocket_idle_ours ${CMAKE_CURRENT_SOURCE_DIR}/websocket/idleclient.cpp)
target_link_libraries(bench_websocket_idle_ours PRIVATE websocket Qt6::Core Qt6::Network)
add_executable(bench_websocket_idle_qt ${CMAKE_CURRENT_SOURCE_DIR}/websocket/idleclient.cpp)
target_compile_definitions(bench_websocket_idle_qt PRIVATE IDLE_CLIENT_QT)
target_link_libraries(bench_websocket_idle_qt PRIVATE Qt6::Core Qt6::Network Qt6::WebSockets)
add_dependencies(${name} bench_websocket_echo bench_websocket_idle_ours bench_websocket_idle_qt)
