target_link_libraries(${target} PRIVATE morvel_zcode)
