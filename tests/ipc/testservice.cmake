# The service process that the client-side tests call; built once for all of them.
include_guard(GLOBAL)
add_executable(framework_testservice ${CMAKE_CURRENT_LIST_DIR}/testservice.cpp)
target_link_libraries(framework_testservice PRIVATE ipc Qt6::Core Qt6::Network)
cloudctrl_include_folder(framework_testservice PRIVATE tests)
