target_link_libraries(${target} PRIVATE morvel_account morvel_zcode morvel_claude)
# The tests start the fake relay server as a program of its own.
morvel_test_runs(${target} fake_relay)
