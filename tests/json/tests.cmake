cloudctrl_add_tests(json
    TESTS tst_entity tst_parser tst_writer
    LIBRARIES minijson)
