# Runs the real programs; building this test builds them too.
add_dependencies(${target} tarnwick x11window)
