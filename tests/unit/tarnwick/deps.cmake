target_link_libraries(${target} PRIVATE tarnwick_core)
