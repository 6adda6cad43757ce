cloudctrl_add_tests(websocket
    TESTS tst_websocket tst_websocketkeepalive tst_websocketparsers tst_websocketscripted
    LIBRARIES websocket)
