# The web view runs in-process for the page tests; the start-up tests run the real program.
target_link_libraries(${target} PRIVATE morvel_app PkgConfig::X11)
morvel_test_runs(${target} morvelpro x11window)
