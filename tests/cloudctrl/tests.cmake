cloudctrl_add_tests(cloudctrl
    TESTS tst_cloudctrladaptor tst_cloudinterface tst_cloudwebsocket tst_dispatcher tst_logexcerpt
        tst_queue tst_savecommand tst_startup tst_time64 tst_wholeservice
    LIBRARIES cloudctrl_lib)
