// Strict TOML reading of the starter-knowledge index and the lock text it pins.
#include "app/workflow_run/starter_knowledge_index.hpp"

#include <toml++/toml.h>

#include <array>

#include <nlohmann/json.hpp>

#include "kernel/json/value_tree.hpp"
#include "kernel/text/strict_toml.hpp"
#include "kernel/text/toml_reader.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::workflow_run {

namespace {

namespace st = kernel::text::strict_toml;
using StarterIndexResult = st::Result;
using st::read;

// Turns index TOML into projection structs and rebuilds lock text from such a struct. Reading
// starts in read_starter_knowledge_index, which parses the text and hands the root table to
// starter_read_index; from there the read overloads descend into the repository table, the asset
// list and its elements. The first failure stops the descent, comes back through the callers and
// is rendered once at the top. The overloads are declared ahead of StarterReads because its
// template must already see them. The lock side works on the filled struct alone and uses
// starter_asset_value to build what it hashes.
StarterIndexResult read(const toml::node& n, StarterKnowledgeRepositoryProjection& out, const std::string& path);
StarterIndexResult read(const toml::node& n, StarterKnowledgeAssetProjection& out, const std::string& path);
StarterIndexResult read(const toml::node& n, std::vector<StarterKnowledgeAssetProjection>& out,
                        const std::string& path);

// Passed as the template argument of st::Table and st::read_sequence, so that nested values are
// read by this file's overloads as well as by the st::read ones brought in above.
struct StarterReads {
  template <class T>
  static StarterIndexResult read(const toml::node& n, T& out, const std::string& path) {
    // The qualified name is needed: inside this struct a plain read would find the static member
    // itself. A qualified call also gets no argument-dependent lookup, so an overload for a new
    // type has to be declared above this struct.
    return workflow_run::read(n, out, path);
  }
};
using StarterTable = st::Table<StarterReads>;

StarterIndexResult read(const toml::node& n, StarterKnowledgeRepositoryProjection& out, const std::string& path) {
  // A key has to appear both here and in a required call below. Listed only here, it would be
  // accepted but not read; with only the required call, check_keys would reject an index that has
  // it.
  static constexpr std::array<std::string_view, 7> kKeys{
      "id", "global_id", "authority", "reviewed_at", "global_capabilities", "produces_contracts", "consumes_contracts"};
  auto t = st::as_record(n, "StarterKnowledgeRepositoryProjection", path);
  if (!t) return t.error();
  StarterTable table(**t, kKeys, path);
  // Runs before the fields are read, so a misspelt key is reported as unknown and not as the
  // missing field it also causes.
  MIRVAK_TOML_TRY(table.check_keys());
  MIRVAK_TOML_TRY(table.required("id", out.id));
  MIRVAK_TOML_TRY(table.required("global_id", out.global_id));
  MIRVAK_TOML_TRY(table.required("authority", out.authority));
  MIRVAK_TOML_TRY(table.required("reviewed_at", out.reviewed_at));
  MIRVAK_TOML_TRY(table.required("global_capabilities", out.global_capabilities));
  MIRVAK_TOML_TRY(table.required("produces_contracts", out.produces_contracts));
  return table.required("consumes_contracts", out.consumes_contracts);
}

StarterIndexResult read(const toml::node& n, StarterKnowledgeAssetProjection& out, const std::string& path) {
  // A new asset key also belongs in starter_asset_value if the lock digest is to cover it, and
  // adding it there changes the digest of every index with a starter asset.
  static constexpr std::array<std::string_view, 11> kKeys{"id",         "path",    "kind",           "authority",
                                                          "status",     "summary", "content_sha256", "tags",
                                                          "depends_on", "binds",   "origin"};
  auto t = st::as_record(n, "StarterKnowledgeAssetProjection", path);
  if (!t) return t.error();
  StarterTable table(**t, kKeys, path);
  MIRVAK_TOML_TRY(table.check_keys());
  MIRVAK_TOML_TRY(table.required("id", out.id));
  MIRVAK_TOML_TRY(table.required("path", out.path));
  MIRVAK_TOML_TRY(table.required("kind", out.kind));
  MIRVAK_TOML_TRY(table.required("authority", out.authority));
  MIRVAK_TOML_TRY(table.required("status", out.status));
  MIRVAK_TOML_TRY(table.required("summary", out.summary));
  MIRVAK_TOML_TRY(table.required("content_sha256", out.content_sha256));
  MIRVAK_TOML_TRY(table.required("tags", out.tags));
  MIRVAK_TOML_TRY(table.required("depends_on", out.depends_on));
  MIRVAK_TOML_TRY(table.required("binds", out.binds));
  return table.required("origin", out.origin);
}

StarterIndexResult read(const toml::node& n, std::vector<StarterKnowledgeAssetProjection>& out,
                        const std::string& path) {
  return st::read_sequence<StarterReads>(n, out, path);
}

StarterIndexResult starter_read_index(const toml::table& root, StarterKnowledgeIndexProjection& out) {
  static constexpr std::array<std::string_view, 3> kKeys{"schema_version", "repository", "assets"};
  // The root has an empty path, so key paths in errors start at the top-level keys.
  StarterTable table(root, kKeys, "");
  MIRVAK_TOML_TRY(table.check_keys());
  MIRVAK_TOML_TRY(table.required("schema_version", out.schema_version));
  MIRVAK_TOML_TRY(table.required("repository", out.repository));
  return table.required("assets", out.assets);
}

}  // namespace

std::expected<StarterKnowledgeIndexProjection, Error> read_starter_knowledge_index(std::string_view toml_text) {
  auto table = kernel::text::parse_toml(toml_text);
  if (!table) return fail_with(ErrorCode::Failed, table.error());
  StarterKnowledgeIndexProjection out;
  // The polarity is the reverse of the parse check above: an st result converts to true when it
  // holds an error. A partly filled out is dropped here and does not reach the caller.
  if (auto failure = starter_read_index(*table, out)) return fail_with(ErrorCode::Failed, st::render(*failure));
  return out;
}

// These keys and values are the hash input of the lock text, so renaming, dropping or adding one
// changes the digest even when the index itself is unchanged.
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
  // The 2 is the schema of the index; the lock text written below carries its own schema number,
  // 1.
  if (index.schema_version != 2 || index.repository.authority != "repository-binding") return std::nullopt;
  // Created explicitly as an array, so an index without starter assets hashes an empty array and
  // not a JSON null.
  auto starter = nlohmann::json::array();
  for (const auto& asset : index.assets) {
    // One asset of another origin voids the whole result, while a fork is merely left out. Origins
    // starter, fork, starter give a count of 2 and a digest over the first and third assets, in
    // index order.
    if (asset.origin != "starter" && asset.origin != "fork") return std::nullopt;
    if (asset.origin == "starter") starter.push_back(starter_asset_value(asset));
  }
  // Object keys in byte order, compact: the same text for the same assets whoever wrote the index.
  auto array_text = kernel::json::value_text(starter);
  if (!array_text) return std::nullopt;
  // Spacing, key order and the final newline are part of the result, since the text is meant to
  // equal a lock file byte for byte.
  return "{\n  \"schema_version\": 1,\n  \"starter_asset_count\": " + std::to_string(starter.size()) +
         ",\n  \"starter_assets_sha256\": \"" + kernel::util::sha256_hex(*array_text) + "\"\n}\n";
}

}  // namespace mirvak::app::workflow_run
