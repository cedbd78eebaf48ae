target_link_libraries(${target} PRIVATE morvel_codex)
add_dependencies(${target} fake_ignore_term)
