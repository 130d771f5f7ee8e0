// Canonical JSON, digests and the pretty layout of a workflow IR.
#include "workflow_compiler/canonical.hpp"

#include "kernel/json/pretty.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/json/writer.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::workflow_compiler {

namespace json = kernel::json;

std::string json_string(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

std::string canonical_bytes(const WorkflowIR& ir) {
  WorkflowIR copy = ir;
  copy.source_sha256.clear();
  copy.ir_sha256.clear();
  // A value tree keeps object members in byte order of their keys, which is the canonical order.
  auto tree = json::parse_value(json::to_json_lossy(copy));
  if (!tree) return json::to_json_lossy(copy);  // never: the writer's own output always parses
  json::Writer w;
  json::write_value(w, *tree);
  return w.take();
}

std::string sha256_hex(std::string_view bytes) { return kernel::util::sha256_hex(bytes); }

std::string ir_sha256(const WorkflowIR& ir) { return sha256_hex(canonical_bytes(ir)); }

std::expected<std::string, std::string> pretty_ir(const WorkflowIR& ir) {
  auto compact = json::to_json(ir);
  if (!compact) return std::unexpected(compact.error().message);
  return json::pretty_json(*compact);
}

}  // namespace mirvak::workflow_compiler
