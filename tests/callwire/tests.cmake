cloudctrl_add_tests(callwire
    TESTS tst_callprotocol tst_internalid tst_messageparser tst_socketargument
        tst_socketargumentcodec
    LIBRARIES callwire)
