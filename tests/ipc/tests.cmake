cloudctrl_add_tests(ipc
    TESTS tst_configcache tst_openbeneath tst_peerservices tst_peertrust tst_permalog
        tst_servicefaults tst_slottable tst_socketadaptor tst_socketinterface tst_sockets
        tst_sockettracker tst_socketwriter tst_spinlock tst_tcpowner
    LIBRARIES ipc)
