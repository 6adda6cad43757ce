cloudctrl_add_tests(logging logging)
