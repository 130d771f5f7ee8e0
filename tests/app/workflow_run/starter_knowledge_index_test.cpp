// The strict starter-knowledge index reader and the lock text it pins.
#include "app/workflow_run/starter_knowledge_index.hpp"

#include <gtest/gtest.h>

#include "app/scaffold_contract/scaffold_workspace.hpp"

namespace mirvak::app::workflow_run {
namespace {

// Checks that the index reader accepts a complete index and refuses unknown, missing or
// out-of-range fields, and that the lock text is derived from the starter assets alone. The
// helpers assemble TOML text in three parts: a head with the schema version, this repository
// table, then any asset tables. That order matters, because a bare TOML key belongs to the table
// opened above it, so top-level keys have to be in the head. Each negative case then changes one
// part of an otherwise accepted index.
constexpr std::string_view kStarterRepository = R"(
[repository]
id = "demo"
global_id = "g/demo"
authority = "repository-binding"
reviewed_at = "2026-12-01"
global_capabilities = ["c"]
produces_contracts = []
consumes_contracts = ["k"]
)";

// Builds one complete asset table, with the id reused in the path: "a1" gives knowledge/a1.md. The
// extra text follows the last key, so it lands inside this same table.
std::string starter_asset(std::string_view id, std::string_view origin, std::string_view extra = "") {
  return "\n[[assets]]\nid = \"" + std::string(id) + "\"\npath = \"knowledge/" + std::string(id) +
         ".md\"\nkind = \"guide\"\nauthority = \"team\"\nstatus = \"active\"\nsummary = \"s\"\n"
         "content_sha256 = \"00\"\ntags = []\ndepends_on = []\nbinds = []\norigin = \"" +
         std::string(origin) + "\"\n" + std::string(extra);
}

std::string starter_index(std::string_view head, std::string_view assets) {
  return std::string(head) + std::string(kStarterRepository) + std::string(assets);
}

TEST(StarterKnowledgeIndex, ReadsEveryKeyAndRefusesUnknownOrMissingOnes) {
  auto read = read_starter_knowledge_index(
      starter_index("schema_version = 2\n", starter_asset("a1", "starter") + starter_asset("f1", "fork")));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->schema_version, 2u);
  EXPECT_EQ(read->repository.global_capabilities, std::vector<std::string>{"c"});
  ASSERT_EQ(read->assets.size(), 2u);
  // The reader keeps fork assets; they are filtered out only when the lock text is computed.
  EXPECT_EQ(read->assets[1].origin, "fork");

  struct IndexRefusal {
    std::string text;
    std::string error_start;
  };
  // The "note" case calls replace with length 0, which inserts without removing anything. The
  // first "id =" found is the id key itself, since global_id comes later. The asset holding only
  // an id lacks many keys, and the error names path, the first one missing.
  const std::vector<IndexRefusal> refusals{
      {starter_index("schema_version = 2\nextra = 1\n", starter_asset("a1", "starter")),
       "unknown field `extra`, expected one of `schema_version`, `repository`, `assets`"},
      {"schema_version = 2\n" +
           std::string(kStarterRepository).replace(std::string(kStarterRepository).find("id ="), 0, "note = \"x\"\n") +
           starter_asset("a1", "starter"),
       "unknown field `note`, expected one of `id`, `global_id`, `authority`, `reviewed_at`, `global_capabilities`, "
       "`produces_contracts`, `consumes_contracts`"},
      {starter_index("schema_version = 2\n", starter_asset("a1", "starter", "weight = 3\n")),
       "unknown field `weight`, expected one of `id`, `path`, `kind`, `authority`, `status`, `summary`, "
       "`content_sha256`, `tags`, `depends_on`, `binds`, `origin`"},
      {starter_index("", starter_asset("a1", "starter")), "missing field `schema_version`"},
      {starter_index("schema_version = 2\n", "\n[[assets]]\nid = \"a\"\n"), "missing field `path`"},
      {starter_index("schema_version = -2\n", ""), "invalid value: integer `-2`, expected u32"},
  };
  for (const auto& r : refusals) {
    auto refused = read_starter_knowledge_index(r.text);
    // ASSERT is needed here because the next line reads the error, which exists only when the read
    // was refused.
    ASSERT_FALSE(refused.has_value()) << r.text;
    EXPECT_EQ(refused.error().message().rfind(r.error_start, 0), 0u) << refused.error().message();
  }
}

TEST(StarterKnowledgeIndex, TheLockTextCoversTheStarterAssetsOnlyAndOnlyForABoundStarterIndex) {
  // The fork asset sits between two starter assets, so the test shows that filtering keeps the
  // order of the rest.
  auto index = read_starter_knowledge_index(
      starter_index("schema_version = 2\n",
                    starter_asset("a1", "starter") + starter_asset("f1", "fork") + starter_asset("a2", "starter")));
  ASSERT_TRUE(index.has_value()) << index.error().message();
  auto lock = recomputed_starter_lock_text(*index);
  ASSERT_TRUE(lock.has_value());
  // Spells out the hashed form of one asset: compact JSON with its keys in alphabetical order. Any
  // change in key order or spacing gives a different digest.
  auto asset_text = [](std::string_view id) {
    return R"({"authority":"team","binds":[],"content_sha256":"00","depends_on":[],"id":")" + std::string(id) +
           R"(","kind":"guide","origin":"starter","path":"knowledge/)" + std::string(id) +
           R"(.md","status":"active","summary":"s","tags":[]})";
  };
  const std::string array = "[" + asset_text("a1") + "," + asset_text("a2") + "]";
  // Two of the three assets are counted. The digest covers the compact array, while the lock
  // itself is indented by two spaces and ends with a newline.
  EXPECT_EQ(*lock, "{\n  \"schema_version\": 1,\n  \"starter_asset_count\": 2,\n  \"starter_assets_sha256\": \"" +
                       scaffold_contract::testing::sha256sum_of(array) + "\"\n}\n");

  // Each copy below differs from the accepted index in one field, so each refusal has one cause.
  // Here an unrecognised origin on the asset that was merely filtered out before now refuses the
  // whole lock.
  auto other_origin = *index;
  other_origin.assets[1].origin = "local";
  EXPECT_FALSE(recomputed_starter_lock_text(other_origin).has_value());
  auto old_schema = *index;
  old_schema.schema_version = 1;
  EXPECT_FALSE(recomputed_starter_lock_text(old_schema).has_value());
  auto unbound = *index;
  // The lock exists only for an index whose authority is "repository-binding", as in the shared
  // repository table.
  unbound.repository.authority = "global";
  EXPECT_FALSE(recomputed_starter_lock_text(unbound).has_value());
}

}  // namespace
}  // namespace mirvak::app::workflow_run
