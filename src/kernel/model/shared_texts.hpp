// A list of texts that never changes once made, whose copies share one list and one JSON form. The unit
// id lists of a request's context records grow with a long session to thousands of ids and are carried
// by several records of every step (its report, its budget event and the envelope that seals it, the
// exchange's lineage twice): copying one is a counter increment, and the list is written as JSON once.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json/fwd.hpp"

namespace mirvak::kernel::json {
class Writer;
class Reader;
struct Node;
}  // namespace mirvak::kernel::json

namespace mirvak::kernel::model {

/// Reads like a `const std::vector<std::string>`; written as a JSON array of strings, exactly as
/// that vector is.
///
/// Thread safety: values may be copied, read and written as JSON from any thread at once; the shared
/// list never changes, and its JSON form is made by the first writer, once.
class SharedTexts {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;

  SharedTexts() = default;
  /// A list of texts is one (implicit, as records are filled from lists).
  SharedTexts(std::vector<std::string> texts);  // NOLINT(google-explicit-constructor)
  SharedTexts(std::initializer_list<std::string> texts);

  [[nodiscard]] const std::vector<std::string>& items() const;
  [[nodiscard]] const_iterator begin() const { return items().begin(); }
  [[nodiscard]] const_iterator end() const { return items().end(); }
  [[nodiscard]] std::size_t size() const { return items().size(); }
  [[nodiscard]] bool empty() const { return items().empty(); }
  [[nodiscard]] const std::string& operator[](std::size_t i) const { return items()[i]; }

  /// The compact JSON array of the texts, made on the first call. Empty when a text is not valid UTF-8:
  /// such a list is written text by text, so the writer sees and reports it.
  [[nodiscard]] std::string_view json_form() const;

  friend bool operator==(const SharedTexts& a, const SharedTexts& b);
  friend bool operator==(const SharedTexts& a, const std::vector<std::string>& b) { return a.items() == b; }

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

void json_write(json::Writer& w, const SharedTexts& value);
bool json_read(json::Reader& r, const json::Node& node, SharedTexts& out);
std::string_view json_expecting(json::Tag<SharedTexts>);

}  // namespace mirvak::kernel::model
