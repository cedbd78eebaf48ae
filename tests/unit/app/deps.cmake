target_link_libraries(${target} PRIVATE morvel_app)
# The balance broadcast test starts the fake relay server as a program of its own.
morvel_test_runs(${target} fake_relay)
