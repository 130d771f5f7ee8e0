// Argument offload to the audit folder.
#include "kernel/engine/turn/offload.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::kernel::engine {

namespace {

// The call id comes from the model: it names a file only when it cannot leave the folder.
bool is_plain_file_stem(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  // Both separators are refused on every platform, and so is a NUL, which would cut the name short
  // in C file calls. For example, "call_1" passes while "../x" and "a\b" do not.
  return std::none_of(id.begin(), id.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; });
}

bool write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the state is read brings out errors from still buffered bytes; left to the
  // destructor, they would go unnoticed.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

std::string offload_stub(const std::filesystem::path& args_path, std::uint64_t original_size, const std::string& tool,
                         const std::string& call_id) {
  nlohmann::json stub = nlohmann::json::object();
  stub["_offloaded"] = true;
  // The lossy conversions keep the stub valid UTF-8, which JSON text requires, even when a path,
  // tool name or id is not.
  stub["args_path"] = text::utf8_lossy(args_path.string());
  stub["note"] = "args offloaded; use read_file(<args_path>) for full content";
  stub["original_size"] = original_size;
  stub["tool"] = text::utf8_lossy(tool);
  stub["tool_call_id"] = text::utf8_lossy(call_id);
  auto text = json::value_text(stub);
  // The fallback is still a JSON object, so the arguments remain parseable.
  return text ? std::move(*text) : std::string("{}");
}

OffloadRecord offload_tool_call_args(std::vector<model::ToolCall>& calls, const std::filesystem::path& audit_dir,
                                     const std::string& dir_name, std::uint32_t threshold_chars,
                                     const std::vector<std::string>& large_argument_tools, bool replace) {
  OffloadRecord record;
  if (threshold_chars == 0) {
    record.left = static_cast<std::uint32_t>(calls.size());
    return record;
  }
  const std::filesystem::path dir = audit_dir / dir_name;
  record.dir = dir;
  for (auto& call : calls) {
    const bool managed = large_argument_tools.empty() ||
                         std::find(large_argument_tools.begin(), large_argument_tools.end(), call.function.name) !=
                             large_argument_tools.end();
    if (!managed) {
      ++record.left;
      continue;
    }
    // Counts Unicode scalars, not bytes, and the stub reports this count as `original_size`. With
    // a threshold of 4000, a text of exactly 4000 stays and one of 4001 is written out.
    const std::size_t chars = text::scalar_count(call.function.arguments);
    if (chars <= threshold_chars || !is_plain_file_stem(call.id)) {
      ++record.left;
      continue;
    }
    std::error_code ec;
    // Created only when a call qualifies, so `record.dir` can name a folder that does not exist. A
    // folder that is already there is not an error.
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path file = dir / (call.id + ".json");
    if (ec || !write_bytes(file, call.function.arguments)) {
      ++record.left;
      continue;
    }
    // Runs only after the file is completely written. Without `replace` the call still counts as
    // offloaded, although its text stays in place too.
    if (replace) call.function.arguments = offload_stub(file, chars, call.function.name, call.id);
    ++record.offloaded;
  }
  return record;
}

}  // namespace mirvak::kernel::engine
