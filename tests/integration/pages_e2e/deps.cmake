# The shell with its real module hosts and embedded pages in a real web view, against the fake relay.
target_link_libraries(${target} PRIVATE morvel_app)
add_dependencies(${target} fake_relay)
