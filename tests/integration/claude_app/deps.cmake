target_link_libraries(${target} PRIVATE morvel_claude morvel_platform)
# Runs the real window helper (copied beside the program by the program's build) against a fake
# Claude Desktop bundle whose executable opens a real X window.
morvel_test_runs(${target} morvelpro x11window fake_ignore_term)
# The installer downloads from a loopback cpp-httplib server.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::HTTPLIB)
