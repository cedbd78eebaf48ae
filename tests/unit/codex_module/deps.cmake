target_link_libraries(${target} PRIVATE morvel_codex)
# The page-action and balance tests sign in at the fake relay server.
add_dependencies(${target} fake_relay)
