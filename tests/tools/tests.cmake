cloudctrl_add_tests(tools ipc minijson)
