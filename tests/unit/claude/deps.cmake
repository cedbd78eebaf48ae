target_link_libraries(${target} PRIVATE morvel_claude morvel_account)
# The import tests start the fake relay server as a program of its own.
add_dependencies(${target} fake_relay)
