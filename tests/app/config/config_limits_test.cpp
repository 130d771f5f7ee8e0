// Configuration and contract files from a cloned repository: sizes, depths and file kinds that
// must end in a clean error, never a crash or a hang.
#include "app/config/product_config.hpp"

#include "kernel/model/workflow/scaffold/scaffold_contract.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace mirvak::app {
namespace {

using test_support::TempDir;

std::string deep_key(std::size_t parts) {
  std::string key = "k";
  for (std::size_t i = 1; i < parts; ++i) key += ".k";
  return key;
}

std::string load_error(const std::filesystem::path& path) {
  const auto started = std::chrono::steady_clock::now();
  auto loaded = load_product_config(path);
  // A hang would last for ever (a fifo, /dev/zero); a loaded sanitizer build needs far less than this.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << path;
  return loaded ? std::string("<ok>") : loaded.error().message();
}

TEST(ConfigLimits, OversizedDeepAndNonRegularFilesAreRefusedBeforeParsing) {
  TempDir dir;
  const std::string big_comment = "# " + std::string(2 * 1024 * 1024, 'x') + "\n";
  const auto exact = dir.write("exact.toml", "# " + std::string(1024 * 1024 - 3, 'x') + "\n");
  ASSERT_EQ(std::filesystem::file_size(exact), 1024u * 1024u);
  const auto fifo = dir.path() / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.toml");

  struct Case {
    std::filesystem::path path;
    std::string error;  // "{}" stands for the path
  };
  const Case cases[] = {
      {exact, "<ok>"},
      {dir.write("big.toml", big_comment), "read config {}: file is larger than 1048576 bytes"},
      {dir.write("deep.toml", deep_key(40000) + " = 1\n"),
       "parse config {}: key path or nesting deeper than 128 at line 1 column 257"},
      {dir.write("deep_table.toml", "[providers.local]\nmodel = \"m\"\n[" + deep_key(40000) + "]\n"),
       "parse config {}: key path or nesting deeper than 128 at line 3 column 258"},
      {fifo, "read config {}: not a regular file (a FIFO)"},
      {dir.path() / "zero.toml", "read config {}: not a regular file (a device)"},
  };
  for (const auto& c : cases) {
    std::string expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, c.path.string());
    EXPECT_EQ(load_error(c.path), expected);
  }
}

TEST(ConfigLimits, TheScaffoldContractHasTheSameDepthBound) {
  auto contract =
      kernel::model::scaffold::ScaffoldContract::from_toml("schema_version = 1\n" + deep_key(40000) + " = 1\n");
  ASSERT_FALSE(contract);
  EXPECT_EQ(contract.error().to_string(),
            "config: scaffold contract parse: key path or nesting deeper than 128 at line 2 column 257");
}

}  // namespace
}  // namespace mirvak::app
