// Strict TOML reading of the starter-knowledge index and the lock text it pins.
#include "app/workflow_run/starter_knowledge_index.hpp"

#include <toml++/toml.h>

#include <array>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "kernel/json/value_tree.hpp"
#include "kernel/text/toml_reader.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::workflow_run {

namespace {

struct StarterIndexFailure {
  std::string message;
  std::string key_path;
  toml::source_position at{};
};
using StarterIndexResult = std::optional<StarterIndexFailure>;  // nullopt: read

std::string starter_ticked(std::string_view s) { return "`" + std::string(s) + "`"; }

std::string starter_listed(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += starter_ticked(names[i]);
  }
  return out;
}

std::string starter_type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer `" + std::to_string(*n.value_exact<std::int64_t>()) + "`";
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::boolean: return std::string("boolean `") + (*n.value_exact<bool>() ? "true" : "false") + "`";
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: return "nothing";
  }
  return "value";
}

StarterIndexFailure starter_fail(const toml::node& n, std::string message, std::string path) {
  return StarterIndexFailure{std::move(message), std::move(path), n.source().begin};
}

StarterIndexFailure starter_invalid_type(const toml::node& n, std::string_view expected, std::string path) {
  return starter_fail(n, "invalid type: " + starter_type_name(n) + ", expected " + std::string(expected),
                      std::move(path));
}

std::string starter_join(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

StarterIndexResult starter_read(const toml::node& n, std::string& out, const std::string& path) {
  if (!n.is_string()) return starter_invalid_type(n, "a string", path);
  out = *n.value_exact<std::string>();
  return std::nullopt;
}

StarterIndexResult starter_read(const toml::node& n, std::uint32_t& out, const std::string& path) {
  if (!n.is_integer()) return starter_invalid_type(n, "u32", path);
  auto v = *n.value_exact<std::int64_t>();
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return starter_fail(n, "invalid value: integer `" + std::to_string(v) + "`, expected u32", path);
  }
  out = static_cast<std::uint32_t>(v);
  return std::nullopt;
}

StarterIndexResult starter_read(const toml::node& n, std::vector<std::string>& out, const std::string& path) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return starter_invalid_type(n, "a sequence", path);
  for (std::size_t i = 0; i < arr->size(); ++i) {
    std::string s;
    if (auto f = starter_read(*arr->get(i), s, path + "[" + std::to_string(i) + "]")) return f;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

StarterIndexResult starter_read(const toml::node& n, StarterKnowledgeRepositoryProjection& out,
                                const std::string& path);
StarterIndexResult starter_read(const toml::node& n, StarterKnowledgeAssetProjection& out, const std::string& path);
StarterIndexResult starter_read(const toml::node& n, std::vector<StarterKnowledgeAssetProjection>& out,
                                const std::string& path);

// One table of a record: undeclared keys are refused before any declared key is read.
class StarterTable {
 public:
  StarterTable(const toml::table& table, std::span<const std::string_view> keys, std::string path)
      : table_(table), keys_(keys), path_(std::move(path)) {}

  [[nodiscard]] StarterIndexResult check_keys() const {
    for (const auto& [k, v] : table_) {
      bool declared = false;
      for (auto key : keys_) declared = declared || key == k.str();
      if (!declared) {
        return starter_fail(v, "unknown field " + starter_ticked(k.str()) + ", expected " + starter_listed(keys_),
                            starter_join(path_, k.str()));
      }
    }
    return std::nullopt;
  }

  template <class T>
  [[nodiscard]] StarterIndexResult required(std::string_view key, T& out) const {
    const toml::node* n = table_.get(key);
    if (n == nullptr) return starter_fail(table_, "missing field " + starter_ticked(key), path_);
    return starter_read(*n, out, starter_join(path_, key));
  }

 private:
  const toml::table& table_;
  std::span<const std::string_view> keys_;
  std::string path_;
};

std::expected<const toml::table*, StarterIndexFailure> starter_record(const toml::node& n, std::string_view name,
                                                                      const std::string& path) {
  if (const auto* t = n.as_table()) return t;
  return std::unexpected(starter_invalid_type(n, "struct " + std::string(name), path));
}

#define MIRVAK_STARTER_TRY(expr) \
  if (auto failure_ = (expr)) return failure_

StarterIndexResult starter_read(const toml::node& n, StarterKnowledgeRepositoryProjection& out,
                                const std::string& path) {
  static constexpr std::array<std::string_view, 7> kKeys{"id",          "global_id",           "authority",
                                                          "reviewed_at", "global_capabilities", "produces_contracts",
                                                          "consumes_contracts"};
  auto t = starter_record(n, "StarterKnowledgeRepositoryProjection", path);
  if (!t) return t.error();
  StarterTable table(**t, kKeys, path);
  MIRVAK_STARTER_TRY(table.check_keys());
  MIRVAK_STARTER_TRY(table.required("id", out.id));
  MIRVAK_STARTER_TRY(table.required("global_id", out.global_id));
  MIRVAK_STARTER_TRY(table.required("authority", out.authority));
  MIRVAK_STARTER_TRY(table.required("reviewed_at", out.reviewed_at));
  MIRVAK_STARTER_TRY(table.required("global_capabilities", out.global_capabilities));
  MIRVAK_STARTER_TRY(table.required("produces_contracts", out.produces_contracts));
  return table.required("consumes_contracts", out.consumes_contracts);
}

StarterIndexResult starter_read(const toml::node& n, StarterKnowledgeAssetProjection& out, const std::string& path) {
  static constexpr std::array<std::string_view, 11> kKeys{"id",      "path",           "kind", "authority",
                                                           "status",  "summary",        "content_sha256",
                                                           "tags",    "depends_on",     "binds", "origin"};
  auto t = starter_record(n, "StarterKnowledgeAssetProjection", path);
  if (!t) return t.error();
  StarterTable table(**t, kKeys, path);
  MIRVAK_STARTER_TRY(table.check_keys());
  MIRVAK_STARTER_TRY(table.required("id", out.id));
  MIRVAK_STARTER_TRY(table.required("path", out.path));
  MIRVAK_STARTER_TRY(table.required("kind", out.kind));
  MIRVAK_STARTER_TRY(table.required("authority", out.authority));
  MIRVAK_STARTER_TRY(table.required("status", out.status));
  MIRVAK_STARTER_TRY(table.required("summary", out.summary));
  MIRVAK_STARTER_TRY(table.required("content_sha256", out.content_sha256));
  MIRVAK_STARTER_TRY(table.required("tags", out.tags));
  MIRVAK_STARTER_TRY(table.required("depends_on", out.depends_on));
  MIRVAK_STARTER_TRY(table.required("binds", out.binds));
  return table.required("origin", out.origin);
}

StarterIndexResult starter_read(const toml::node& n, std::vector<StarterKnowledgeAssetProjection>& out,
                                const std::string& path) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return starter_invalid_type(n, "a sequence", path);
  for (std::size_t i = 0; i < arr->size(); ++i) {
    StarterKnowledgeAssetProjection item;
    if (auto f = starter_read(*arr->get(i), item, path + "[" + std::to_string(i) + "]")) return f;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

StarterIndexResult starter_read_index(const toml::table& root, StarterKnowledgeIndexProjection& out) {
  static constexpr std::array<std::string_view, 3> kKeys{"schema_version", "repository", "assets"};
  StarterTable table(root, kKeys, "");
  MIRVAK_STARTER_TRY(table.check_keys());
  MIRVAK_STARTER_TRY(table.required("schema_version", out.schema_version));
  MIRVAK_STARTER_TRY(table.required("repository", out.repository));
  return table.required("assets", out.assets);
}

#undef MIRVAK_STARTER_TRY

std::string starter_render(const StarterIndexFailure& f) {
  std::string out = f.message;
  if (!f.key_path.empty()) out += " for key `" + f.key_path + "`";
  if (f.at.line != 0) out += " at line " + std::to_string(f.at.line) + " column " + std::to_string(f.at.column);
  return out;
}

}  // namespace

std::expected<StarterKnowledgeIndexProjection, std::string> read_starter_knowledge_index(std::string_view toml_text) {
  auto table = kernel::text::parse_toml(toml_text);
  if (!table) return std::unexpected(table.error());
  StarterKnowledgeIndexProjection out;
  if (auto failure = starter_read_index(*table, out)) return std::unexpected(starter_render(*failure));
  return out;
}

nlohmann::json starter_asset_value(const StarterKnowledgeAssetProjection& asset) {
  return nlohmann::json{{"id", asset.id},
                        {"path", asset.path},
                        {"kind", asset.kind},
                        {"authority", asset.authority},
                        {"status", asset.status},
                        {"summary", asset.summary},
                        {"content_sha256", asset.content_sha256},
                        {"tags", asset.tags},
                        {"depends_on", asset.depends_on},
                        {"binds", asset.binds},
                        {"origin", asset.origin}};
}

std::optional<std::string> recomputed_starter_lock_text(const StarterKnowledgeIndexProjection& index) {
  if (index.schema_version != 2 || index.repository.authority != "repository-binding") return std::nullopt;
  auto starter = nlohmann::json::array();
  for (const auto& asset : index.assets) {
    if (asset.origin != "starter" && asset.origin != "fork") return std::nullopt;
    if (asset.origin == "starter") starter.push_back(starter_asset_value(asset));
  }
  // Object keys in byte order, compact: the same text for the same assets whoever wrote the index.
  auto array_text = kernel::json::value_text(starter);
  if (!array_text) return std::nullopt;
  return "{\n  \"schema_version\": 1,\n  \"starter_asset_count\": " + std::to_string(starter.size()) +
         ",\n  \"starter_assets_sha256\": \"" + kernel::util::sha256_hex(*array_text) + "\"\n}\n";
}

}  // namespace mirvak::app::workflow_run
