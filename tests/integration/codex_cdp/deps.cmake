target_link_libraries(${target} PRIVATE morvel_codex)
morvel_test_runs(${target} fake_ignore_term)
# The WebSocket server's templates make this the heaviest test file: it compiles on its own, beside
# the combined units of the other files.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fake_devtools.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
