target_link_libraries(${target} PRIVATE morvel_platform morvel_account morvel_codex)
# The locked-vault test unlocks the private keyring over D-Bus itself.
target_link_libraries(${target} PRIVATE PkgConfig::LIBSECRET)
target_link_libraries(${target} PRIVATE morvel_claude)
