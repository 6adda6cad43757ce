cloudctrl_add_tests(logging
    TESTS tst_logging
    LIBRARIES logging)
