# The checks read the program's sources from the source tree.
target_compile_definitions(${target} PRIVATE MORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(${target} PRIVATE PkgConfig::RE2)
