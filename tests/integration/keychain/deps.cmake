target_link_libraries(${target} PRIVATE morvel_platform morvel_account)
