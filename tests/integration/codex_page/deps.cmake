# The real shell, the embedded pages and the Codex integration in a web view under Xvfb, against
# the fake relay server; and the real program driven through its window (GDK only to see what the
# window has drawn).
target_link_libraries(${target} PRIVATE morvel_app PkgConfig::GTK3)
morvel_test_runs(${target} fake_relay morvelpro)
