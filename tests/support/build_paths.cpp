// The folders are set on this file alone by tests/CMakeLists.txt.
#include "support/build_paths.hpp"

namespace mirvak::test_support {

// The path macros here come from the build's settings for this file; a missing one stops the
// compilation instead of giving a test a wrong path.
const char* test_data_dir() { return MIRVAK_BUILD_TEST_DATA_DIR; }
const char* mirvak_binary() { return MIRVAK_BUILD_BINARY; }
const char* test_server_binary() { return MIRVAK_BUILD_TEST_SERVER_BINARY; }
const char* mcp_test_server_binary() { return MIRVAK_BUILD_MCP_TEST_SERVER; }
const char* node_program() { return MIRVAK_BUILD_NODE_PROGRAM; }
const char* mcp_reference_servers_dir() { return MIRVAK_BUILD_MCP_SERVERS_DIR; }
const char* playwright_modules_dir() { return MIRVAK_BUILD_PLAYWRIGHT_MODULES_DIR; }
const char* bun_bin_dir() { return MIRVAK_BUILD_BUN_BIN_DIR; }
// Needs a number in both kinds of build: 0 gives false, anything else true.
bool mirvak_is_sanitized() { return MIRVAK_BUILD_SANITIZED != 0; }
int sanitizer_exit_status() { return MIRVAK_BUILD_SANITIZER_EXIT_STATUS; }

}  // namespace mirvak::test_support
