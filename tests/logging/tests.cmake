cloudctrl_add_tests(logging
    TESTS tst_logging tst_ratelimit
    LIBRARIES logging)
