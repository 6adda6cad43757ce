# zctl itself, the echo service its calls go to, and the backend's stand-in database, all built
# before the test runs.
add_executable(zctl_testservice ${CMAKE_CURRENT_LIST_DIR}/zctl_testservice.cpp)
target_link_libraries(zctl_testservice PRIVATE ipc Qt6::Core Qt6::Network)
add_dependencies(${name} zctl zctl_testservice databaseservice)
target_compile_definitions(${name} PRIVATE
    ZCTL_PATH="$<TARGET_FILE:zctl>"
    ZCTL_TESTSERVICE_PATH="$<TARGET_FILE:zctl_testservice>"
    DATABASESERVICE_PATH="$<TARGET_FILE:databaseservice>")
