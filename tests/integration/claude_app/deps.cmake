target_link_libraries(${target} PRIVATE morvel_claude morvel_platform)
# Runs the real window helper (copied beside the program by the program's build) against a fake
# Claude Desktop bundle whose executable opens a real X window.
add_dependencies(${target} morvelpro x11window fake_ignore_term)
