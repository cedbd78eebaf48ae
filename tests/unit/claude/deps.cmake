target_link_libraries(${target} PRIVATE morvel_claude morvel_account)
# The import tests start the fake relay server as a program of its own.
morvel_test_runs(${target} fake_relay)
