target_link_libraries(${target} PRIVATE morvel_codex)
# The page-action and balance tests sign in at the fake relay server.
morvel_test_runs(${target} fake_relay)
# The disk image download runs against a loopback cpp-httplib server.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::HTTPLIB)
