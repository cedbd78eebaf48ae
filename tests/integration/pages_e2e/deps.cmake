# The shell with its real module hosts and embedded pages in a real web view, against the fake
# relay; and the real program driven through its window (GDK only for the test's screenshots).
target_link_libraries(${target} PRIVATE morvel_app PkgConfig::GTK3)
morvel_test_runs(${target} fake_relay morvelpro)
