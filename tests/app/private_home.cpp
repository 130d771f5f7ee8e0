// Every app test runs with mirvak's home in a folder of this test program's own: the code under test keeps
// its private git and scratch folders there, and the caller's MIRVAK_HOME or ~/.mirvak may be unwritable,
// or shared with every other test program running at the same time. A test that needs another home sets it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace mirvak::app {
namespace {

class PrivateMirvakHome final : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirvak-app-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
    ASSERT_EQ(::setenv("MIRVAK_HOME", path_.c_str(), 1), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::filesystem::path path_;
};

[[maybe_unused]] ::testing::Environment* const kPrivateMirvakHome =
    ::testing::AddGlobalTestEnvironment(new PrivateMirvakHome);

}  // namespace
}  // namespace mirvak::app
