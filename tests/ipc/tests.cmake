cloudctrl_add_tests(ipc ipc)
