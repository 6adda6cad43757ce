cloudctrl_add_tests(json minijson)
