// Argument offload to the audit folder.
#include "kernel/engine/turn/offload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace mirvak::kernel::engine {
namespace {

namespace fs = std::filesystem;

// Runs offload_tool_call_args against a real folder on disk. Each test builds a vector of calls,
// passes it in, then checks the returned counts and, where it matters, the arguments left in the
// vector and the file written. The vector is edited in place, so tests that compare against the
// old text keep it in a string of their own. SetUp creates the audit folder before each test,
// while the subfolder named in the call is left to the function.
class OffloadTest : public ::testing::Test {
 protected:
  // The audit folder sits inside the fixture's own folder, so a path that escapes it stays private.
  void SetUp() override {
    dir_ = base_.path() / "audit";
    fs::create_directories(dir_);
  }

  static model::ToolCall call(std::string id, std::string tool, std::string args) {
    return model::ToolCall{std::move(id), "function", {std::move(tool), std::move(args)}};
  }
  // Binary mode keeps the bytes as written, so sizes and text compare exactly. A file that can't
  // be opened reads as an empty string, so comparing with non-empty text also proves the file
  // exists.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  test_support::TempDir base_;
  fs::path dir_;
};

TEST_F(OffloadTest, ThresholdIsExclusiveAndTheStubReplacesTheText) {
  // The two lengths straddle the threshold: 16384 is not above 16384 and stays, 16385 is one over
  // and goes.
  const std::string at(16384, 'a');
  const std::string over(16385, 'b');
  std::vector<model::ToolCall> calls{call("c1", "write_file", at), call("c2", "write_file", over)};
  const auto record = offload_tool_call_args(calls, dir_, "tool_args", 16384, {"write_file", "edit_file"}, true);
  EXPECT_EQ(record.dir, dir_ / "tool_args");
  EXPECT_EQ(record.offloaded, 1u);
  EXPECT_EQ(record.left, 1u);
  EXPECT_EQ(calls[0].function.arguments, at);
  const fs::path file = dir_ / "tool_args" / "c2.json";
  EXPECT_EQ(read(file), over);
  // The stub is compared as whole text, so key order (alphabetical) and the absence of spaces
  // count too.
  const std::string expected = R"({"_offloaded":true,"args_path":")" + file.string() +
                               R"(","note":"args offloaded; use read_file(<args_path>) for full content",)"
                               R"("original_size":16385,"tool":"write_file","tool_call_id":"c2"})";
  EXPECT_EQ(calls[1].function.arguments, expected);
}

TEST_F(OffloadTest, CountsCharactersNotBytes) {
  // 10 two-byte characters: 20 bytes but only 10 characters, under a threshold of 15.
  std::string text;
  for (int i = 0; i < 10; ++i) text += "\xC3\xA9";
  std::vector<model::ToolCall> calls{call("c1", "edit_file", text)};
  const auto record = offload_tool_call_args(calls, dir_, "tool_args", 15, {"edit_file"}, true);
  // A byte count would see 20 > 15 and offload the call.
  EXPECT_EQ(record.offloaded, 0u);
}

TEST_F(OffloadTest, ListDecidesWhichToolsAreConsidered) {
  const std::string big(100, 'x');
  std::vector<model::ToolCall> calls{call("c1", "bash", big), call("c2", "write_file", big)};
  // Each run gets its own copy, because the first one replaces the arguments of c2 with a stub.
  auto outside = calls;
  EXPECT_EQ(offload_tool_call_args(outside, dir_, "tool_args", 10, {"write_file"}, true).offloaded, 1u);
  EXPECT_EQ(outside[0].function.arguments, big);
  // An empty list means no filter, so bash is offloaded as well.
  auto every = calls;
  EXPECT_EQ(offload_tool_call_args(every, dir_, "tool_args", 10, {}, true).offloaded, 2u);
}

TEST_F(OffloadTest, ReplaceOffWritesTheFileButKeepsTheArguments) {
  const std::string big(100, 'x');
  std::vector<model::ToolCall> calls{call("c1", "write_file", big)};
  const auto record = offload_tool_call_args(calls, dir_, "tool_args", 10, {}, false);
  EXPECT_EQ(record.offloaded, 1u);
  EXPECT_EQ(calls[0].function.arguments, big);
  EXPECT_EQ(read(dir_ / "tool_args" / "c1.json"), big);
}

TEST_F(OffloadTest, ZeroThresholdOffloadsNothing) {
  std::vector<model::ToolCall> calls{call("c1", "write_file", std::string(100, 'x'))};
  const auto record = offload_tool_call_args(calls, dir_, "tool_args", 0, {}, true);
  // Zero switches offloading off instead of acting as a limit that 100 characters would pass. No
  // folder is reported, and the call still counts as left.
  EXPECT_EQ(record, (OffloadRecord{std::nullopt, 0, 1}));
}

TEST_F(OffloadTest, FailuresLeaveTheCall) {
  // A file where the folder should be, and a call id that would leave the folder.
  std::ofstream(dir_ / "tool_args") << "x";
  const std::string big(100, 'x');
  std::vector<model::ToolCall> calls{call("c1", "write_file", big)};
  // The folder is reported even though nothing could be written into it.
  EXPECT_EQ(offload_tool_call_args(calls, dir_, "tool_args", 10, {}, true), (OffloadRecord{dir_ / "tool_args", 0, 1}));
  EXPECT_EQ(calls[0].function.arguments, big);
  // The id becomes part of the file name: audit/other/../../escape.json would resolve to
  // escape.json directly under base_, which is where the last check looks.
  std::vector<model::ToolCall> escaping{call("../../escape", "write_file", big)};
  EXPECT_EQ(offload_tool_call_args(escaping, dir_, "other", 10, {}, true).left, 1u);
  EXPECT_FALSE(fs::exists(base_.path() / "escape.json"));
}

}  // namespace
}  // namespace mirvak::kernel::engine
