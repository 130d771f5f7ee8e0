// Prints throughput figures for the JSON layer: parsing, record reading and writing, value trees.
#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// Times the JSON layer on one chat message with two tool calls and on a small schema-like text.
// Records bind to JSON keys through the field tables, and main builds the inputs once, then hands
// run one lambda per row of output. Each lambda adds a size from its result to sink, which is
// printed last so the work has a visible use.
struct Call {
  std::string id;
  std::string type;
  std::string name;
  std::string arguments;
};
MIRVAK_JSON_DECLARE(Call);

struct Message {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<Call>> tool_calls;
};
MIRVAK_JSON_DECLARE(Message);

namespace json = mirvak::kernel::json;

MIRVAK_JSON_DECLARE(Call) {
  // The static table is built on the first call and reused after that, so its construction isn't
  // repeated for each message in a timed loop.
  static const auto s = json::record<Call>("Call", {
                                                       json::field<&Call::id>("id"),
                                                       json::field<&Call::type>("type"),
                                                       json::field<&Call::name>("name"),
                                                       json::field<&Call::arguments>("arguments"),
                                                   });
  return s;
}

MIRVAK_JSON_DECLARE(Message) {
  static const auto s = json::record<Message>("Message", {
                                                             json::field<&Message::role>("role"),
                                                             json::field<&Message::content>("content"),
                                                             json::field<&Message::tool_call_id>("tool_call_id"),
                                                             json::field<&Message::tool_calls>("tool_calls"),
                                                         });
  return s;
}

// Runs op in batches of 100 and reads the clock once per batch, which keeps the clock's cost out
// of the figure for short operations. Since elapsed starts at zero, at least one batch runs, and
// secs is at least 0.5 when it divides. With 0.3 ms per batch, 1,667 batches take 500.1 ms, n is
// 166,700 and the row shows about 333,333 ops/s; MB here means 10^6 bytes.
template <class F>
void run(const char* what, std::size_t bytes_per_op, F&& op) {
  using Clock = std::chrono::steady_clock;
  std::size_t n = 0;
  const auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  while (elapsed < std::chrono::milliseconds(500)) {
    for (int i = 0; i < 100; ++i) op();
    n += 100;
    elapsed = Clock::now() - start;
  }
  const double secs = std::chrono::duration<double>(elapsed).count();
  std::printf("%-40s %12.0f ops/s %10.1f MB/s\n", what, n / secs, n * bytes_per_op / secs / 1e6);
}

}  // namespace bench

int main() {
  using namespace bench;
  // The content ends in a newline, quotes and a two-byte and a three-byte character, so escaping
  // and multi-byte text are covered; tool_call_id stays unset.
  Message m{
      .role = "assistant",
      .content = std::string(2000, 'x') + "\n\"quoted\" \xC3\xA9\xE2\x82\xAC",
      .tool_calls = std::vector<Call>{{"call_1", "function", "read_file", R"({"path":"src/main.cpp","limit":200})"},
                                      {"call_2", "function", "bash", R"({"command":"ls -la"})"}}};
  const std::string text = json::to_json(m).value();
  const std::string tree_text =
      R"({"type":"object","properties":{"path":{"type":"string","description":"File path"},"limit":{"type":"integer","minimum":1}},"required":["path"],"weights":[1.5,2.25,1e-7,1e20]})";
  std::string invalid = text;
  // The byte 0xFF cannot occur in UTF-8, so one overwrite makes the text invalid while its length
  // stays the same. Index 100 is in range because the content alone exceeds 2,000 bytes.
  invalid[100] = '\xFF';

  std::size_t sink = 0;
  run("parse message line", text.size(), [&] { sink += json::parse(text)->root.members.size(); });
  run("read Message from text", text.size(), [&] { sink += json::from_json<Message>(text)->role.size(); });
  run("write Message", text.size(), [&] { sink += json::to_json(m)->size(); });
  // Parsed before the clock starts, so the writing row measures writing alone. Its MB/s counts the
  // bytes of tree_text, not those of the canonical output.
  auto tree = json::parse_value(tree_text).value();
  run("parse value tree", tree_text.size(), [&] { sink += json::parse_value(tree_text)->size(); });
  run("write value tree canonically", tree_text.size(), [&] { sink += json::value_text(tree)->size(); });
  run("utf8_lossy on valid text", text.size(), [&] { sink += mirvak::kernel::text::utf8_lossy(text).size(); });
  run("utf8_lossy on invalid text", invalid.size(), [&] { sink += mirvak::kernel::text::utf8_lossy(invalid).size(); });
  std::printf("(checksum %zu)\n", sink);
}
