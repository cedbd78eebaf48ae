# The injected scripts come from the generated asset table, as the program injects them.
target_link_libraries(${target} PRIVATE morvel_codex morvel_assets)
# The bridge tests start the fake relay server as a program of its own.
morvel_test_runs(${target} fake_relay)
