target_link_libraries(${target} PRIVATE morvel_zcode)
# The import signs in at the fake relay server; the process tests run fake ZCode bundles.
morvel_test_runs(${target} fake_relay fake_idle_app fake_ignore_term)
# The installer downloads from a loopback cpp-httplib server.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::HTTPLIB)
