include(${CMAKE_CURRENT_LIST_DIR}/testservice.cmake)
add_dependencies(${name} framework_testservice)
target_compile_definitions(${name} PRIVATE
    TESTSERVICE_PATH="$<TARGET_FILE:framework_testservice>")
