target_link_libraries(${target} PRIVATE morvel_codex)
# The tests start the fake relay server as a program of its own.
morvel_test_runs(${target} fake_relay)
