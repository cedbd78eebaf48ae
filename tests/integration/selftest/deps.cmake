# The self-test's two checker programs, run as the program runs them; GDK only to draw the
# screenshots they read.
target_link_libraries(${target} PRIVATE PkgConfig::GTK3)
morvel_test_runs(${target} material_checker paint_checker x11window)
