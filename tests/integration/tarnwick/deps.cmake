# Runs the real programs; building this test builds them too.
morvel_test_runs(${target} tarnwick x11window)
