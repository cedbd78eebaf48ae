target_link_libraries(${target} PRIVATE morvel_codex)
# The page test over a locked vault imports routes from the fake relay server.
morvel_test_runs(${target} fake_relay)
