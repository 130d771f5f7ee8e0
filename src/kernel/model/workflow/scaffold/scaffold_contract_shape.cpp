// Shape rules of the scaffold contract: identifiers, limits, uniqueness, digests and workset patterns.
#include "kernel/model/workflow/scaffold/scaffold_contract.hpp"

#include "kernel/json/record.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/sha256.hpp"

#include <set>
#include <string>

namespace mirvak::kernel::model::scaffold {

namespace json = kernel::json;
using kernel::error::Error;

namespace {

// Checks that a scaffold contract is well formed, working only on the values in memory: no file is
// opened and no digest is compared with content. `validate_shape` goes from the whole to the
// parts: version and contract id, list sizes, repeats across lists, then each operation, asset and
// workset. It stops at the first broken rule, so moving a check changes which message a contract
// with several faults gets. The helpers above it judge a single text or build the configuration
// errors. The JSON schema at the end is independent of these checks.
constexpr std::size_t kMaxIdentifierBytes = 128;
constexpr std::size_t kMaxInstructionPaths = 32;
constexpr std::size_t kMaxOperations = 64;
constexpr std::size_t kMaxAssets = 128;
constexpr std::size_t kMaxWorksets = 32;
constexpr std::size_t kMaxArgv = 64;
constexpr std::size_t kMaxArgBytes = 4096;
constexpr std::size_t kMaxWorkingDirectoryBytes = 4096;
constexpr std::size_t kMaxWorksetPaths = 128;

// Compares with ASCII ranges, so the locale has no say and any non-ASCII byte is refused.
// "build/unit.test-1" passes, "unit test" fails on the space; 128 bytes pass, 129 do not.
bool is_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Returns the `std::unexpected` itself, so a rule can fail in a single return statement.
std::unexpected<Error> config(std::string message) { return std::unexpected(Error::config(message)); }

std::unexpected<Error> not_identifier(std::string_view label) {
  return config("scaffold " + std::string(label) + " must be a non-empty bounded identifier");
}

std::unexpected<Error> duplicate(std::string_view label, std::string_view value) {
  return config("duplicate scaffold " + std::string(label) + ": '" + std::string(value) + "'");
}

// The first text that repeats, if any.
template <class Range, class Get>
std::optional<std::string_view> first_repeat(const Range& items, Get get) {
  // Holds views, not copies: `get` must return a view into the item, not into a temporary. The
  // returned view also points into `items` and is good only as long as they live.
  std::set<std::string_view> seen;
  for (const auto& item : items) {
    std::string_view v = get(item);
    // `insert` reports false when the text is already in the set, so for "a", "b", "a" the third
    // item ends the search.
    if (!seen.insert(v).second) return v;
  }
  return std::nullopt;
}

// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Refuses control characters, wildcards and brackets. As the two known placeholders are replaced
// before this test, a brace still present belongs to something else, such as "{stage}".
bool is_forbidden(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '*' || cp == '?' || cp == '[' || cp == ']' || cp == '{' ||
         cp == '}';
}

// An exact project-relative path or a relative folder followed by "/**"; placeholders are judged
// with sample values in their place.
bool is_workset_pattern(std::string_view pattern) {
  std::string p(pattern);
  replace_all(p, "{req_id}", "req-id");
  replace_all(p, "{workflow_id}", "workflow-id");
  std::string_view rest = p;
  if (rest.ends_with("/**")) rest.remove_suffix(3);
  if (rest.empty() || rest.front() == '/') return false;
  for (std::size_t start = 0;;) {
    auto slash = rest.find('/', start);
    auto part = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part comes from a doubled or trailing slash: "a//b" gives "a", then "" and is
    // refused. Refusing ".." keeps a pattern from climbing out of the project by its text.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t pos = 0; pos < rest.size();) {
    // Works on whole code points because single bytes would mislead: "Å" is C3 85 in UTF-8, and
    // its second byte alone would look like a control character in 0x7F to 0x9F.
    auto d = kernel::text::decode_utf8(rest, pos);
    if (d.valid && is_forbidden(d.code_point)) return false;
    pos += d.length;
  }
  return true;
}

}  // namespace

std::expected<void, Error> ScaffoldContract::validate_shape() const {
  if (schema_version != 1) return config("scaffold contract schema_version must be 1");
  if (!is_identifier(contract_id)) return not_identifier("contract_id");

  // The size limits come before the loops, so the work done below is bounded. A list of exactly
  // the maximum size is accepted.
  if (instruction_paths.size() > kMaxInstructionPaths) {
    return config("scaffold contract has too many instruction_paths (max " + std::to_string(kMaxInstructionPaths) +
                  ")");
  }
  if (operations.size() > kMaxOperations) {
    return config("scaffold contract has too many operations (max " + std::to_string(kMaxOperations) + ")");
  }
  if (assets.size() > kMaxAssets) {
    return config("scaffold contract has too many assets (max " + std::to_string(kMaxAssets) + ")");
  }
  if (worksets.size() > kMaxWorksets) {
    return config("scaffold contract has too many worksets (max " + std::to_string(kMaxWorksets) + ")");
  }

  // Runs before the ids are checked for form, so two operations with an empty id are reported as a
  // duplicate '' and not as a bad identifier.
  if (auto d = first_repeat(operations, [](const ScaffoldOperation& o) -> std::string_view { return o.id; })) {
    return duplicate("operation id", *d);
  }
  if (auto d = first_repeat(worksets, [](const ScaffoldWorkset& w) -> std::string_view { return w.id; })) {
    return duplicate("workset id", *d);
  }
  // A file is either an instruction or an asset, never both.
  std::vector<std::string_view> paths(instruction_paths.begin(), instruction_paths.end());
  // One joined list also catches a path repeated within the instructions or within the assets. The
  // views point into this contract, which does not change during the check.
  for (const auto& a : assets) paths.push_back(a.path);
  if (auto d = first_repeat(paths, [](std::string_view p) { return p; })) return duplicate("path", *d);

  for (const auto& op : operations) {
    if (!is_identifier(op.id)) return not_identifier("operation id");
    if (op.argv.empty()) return config("scaffold operation '" + op.id + "' argv must be non-empty");
    if (op.argv.size() > kMaxArgv) {
      return config("scaffold operation '" + op.id + "' has too many argv values (max " + std::to_string(kMaxArgv) +
                    ")");
    }
    for (const auto& arg : op.argv) {
      if (arg.empty() || arg.size() > kMaxArgBytes) {
        return config("scaffold operation '" + op.id + "' contains an empty or oversized argv value");
      }
    }
    if (op.working_directory.size() > kMaxWorkingDirectoryBytes) {
      return config("scaffold operation '" + op.id + "' working_directory is oversized");
    }
  }

  for (const auto& asset : assets) {
    if (asset.mutability == ScaffoldAssetMutability::Immutable && !asset.sha256) {
      return config("immutable scaffold asset '" + asset.path + "' requires sha256");
    }
    // Applies to mutable assets too: they may leave the digest out, but one that is given must be
    // well formed.
    if (asset.sha256 && !kernel::util::is_sha256_hex(*asset.sha256)) {
      return config("scaffold asset sha256 must be 64 lowercase hexadecimal characters");
    }
  }

  for (const auto& ws : worksets) {
    if (!is_identifier(ws.id)) return not_identifier("workset id");
    if (ws.read.size() > kMaxWorksetPaths || ws.write.size() > kMaxWorksetPaths) {
      return config("scaffold workset '" + ws.id + "' has too many paths (max " + std::to_string(kMaxWorksetPaths) +
                    " per access mode)");
    }
    // One empty list is fine, which allows a read-only or write-only workset.
    if (ws.read.empty() && ws.write.empty()) {
      return config("scaffold workset '" + ws.id + "' must declare at least one read or write path");
    }
    auto text = [](const std::string& s) -> std::string_view { return s; };
    // Each list is searched by itself, so the same pattern may stand in both read and write.
    if (auto d = first_repeat(ws.read, text)) return duplicate("workset read path", *d);
    if (auto d = first_repeat(ws.write, text)) return duplicate("workset write path", *d);
    // Iterates over pointers so that the two lists are not copied. Read patterns come first and
    // decide the error when both lists hold a bad one.
    for (const auto* list : {&ws.read, &ws.write}) {
      for (const auto& pattern : *list) {
        if (!is_workset_pattern(pattern)) {
          return config("scaffold workset path must be an exact relative path or relative subtree ending in '/**': '" +
                        pattern + "'");
        }
      }
    }
  }
  return {};
}

MIRVAK_JSON_DECLARE(ScaffoldWorkset) {
  static const auto schema = json::record<ScaffoldWorkset>(
      "ScaffoldWorkset", {json::field<&ScaffoldWorkset::id>("id"), json::field<&ScaffoldWorkset::read>("read"),
                          json::field<&ScaffoldWorkset::write>("write")});
  return schema;
}

}  // namespace mirvak::kernel::model::scaffold
