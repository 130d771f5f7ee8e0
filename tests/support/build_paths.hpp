// Where the build put the programs and data the tests use. Only build_paths.cpp is compiled with
// the build's folders, so every other test object stays cacheable across clones of the repository.
#pragma once

namespace mirvak::test_support {

/// tests/data of the source tree.
const char* test_data_dir();
/// The built mirvak program.
const char* mirvak_binary();
/// The test model server program.
const char* test_server_binary();
/// The scripted MCP server the stdio client's tests start.
const char* mcp_test_server_binary();
/// The node program found when the build was configured; empty when none was.
const char* node_program();
/// The folder holding the installed reference MCP servers (scripts/setup-node-deps.sh), one
/// package folder per server ("server-everything", "server-filesystem").
const char* mcp_reference_servers_dir();
/// The node_modules folder holding the pinned Playwright test runner (scripts/setup-node-deps.sh).
const char* playwright_modules_dir();
/// The folder holding the pinned bun program (scripts/setup-node-deps.sh).
const char* bun_bin_dir();
/// Whether the built mirvak runs with the address and undefined-behaviour sanitizers. Asked of the
/// build, not of the compiler: the end-to-end driver itself is not instrumented (tests/CMakeLists.txt).
bool mirvak_is_sanitized();
/// The exit status of a sanitized process once a sanitizer has reported, which CTest sets for every test
/// of the sanitizer build (tests/CMakeLists.txt): mirvak never ends with it, so a report is not taken for
/// the program's own error. 0 in a build without sanitizers.
int sanitizer_exit_status();

}  // namespace mirvak::test_support

#define MIRVAK_TEST_DATA_DIR (::mirvak::test_support::test_data_dir())
#define MIRVAK_BINARY (::mirvak::test_support::mirvak_binary())
#define MIRVAK_TEST_SERVER_BINARY (::mirvak::test_support::test_server_binary())
#define MIRVAK_MCP_TEST_SERVER (::mirvak::test_support::mcp_test_server_binary())
#define MIRVAK_NODE_PROGRAM (::mirvak::test_support::node_program())
#define MIRVAK_MCP_SERVERS_DIR (::mirvak::test_support::mcp_reference_servers_dir())
#define MIRVAK_PLAYWRIGHT_MODULES_DIR (::mirvak::test_support::playwright_modules_dir())
#define MIRVAK_BUN_BIN_DIR (::mirvak::test_support::bun_bin_dir())
