include(${CMAKE_SOURCE_DIR}/tests/wholeprogram.cmake)
cloudctrl_whole_program_test(${name})
