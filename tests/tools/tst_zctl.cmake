# zctl itself, the echo service its calls go to (the framework's test service) and the
# backend's stand-in database, all built before the test runs.
include(${CMAKE_CURRENT_LIST_DIR}/../ipc/testservice.cmake)
add_dependencies(${name} zctl framework_testservice databaseservice)
target_compile_definitions(${name} PRIVATE
    ZCTL_PATH="$<TARGET_FILE:zctl>"
    TESTSERVICE_PATH="$<TARGET_FILE:framework_testservice>"
    DATABASESERVICE_PATH="$<TARGET_FILE:databaseservice>"
    CLOUDCTRL_VERSION="${PROJECT_VERSION}")
