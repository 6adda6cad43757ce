cloudctrl_add_tests(tools
    TESTS tst_dissector tst_standins tst_zctl
    LIBRARIES ipc minijson)
