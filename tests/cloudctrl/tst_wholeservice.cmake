include(${CMAKE_SOURCE_DIR}/tests/wholeprogram.cmake)
cloudctrl_whole_program_test(${name})
target_compile_definitions(${name} PRIVATE CLOUDCTRL_VERSION="${PROJECT_VERSION}")
