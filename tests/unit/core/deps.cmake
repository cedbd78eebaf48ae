target_link_libraries(${target} PRIVATE morvel_core)
# The fatal-hook tests run the crasher program; building this test builds it too.
morvel_test_runs(${target} crasher)
