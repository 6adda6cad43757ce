# The comparison over D-Bus, and the peer program that answers every transport.
find_package(Qt6 REQUIRED COMPONENTS DBus)
target_link_libraries(${name} PRIVATE Qt6::DBus)
add_executable(callframework_peer ${CMAKE_CURRENT_SOURCE_DIR}/callframework_peer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/callframework_common.h)
target_link_libraries(callframework_peer PRIVATE ipc Qt6::Core Qt6::Network Qt6::DBus)
cloudctrl_include_folder(callframework_peer PRIVATE bench)
add_dependencies(${name} callframework_peer)
