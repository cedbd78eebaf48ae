target_link_libraries(${target} PRIVATE morvel_core)
# The test servers: cpp-httplib (compiled library; its flags must match the build of the library).
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::HTTPLIB)
