// The canonical compact JSON writer: every byte that a digest covers is produced here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirvak::kernel::json {

/// Why a write failed. The only cause is a string that is not valid UTF-8: JSON cannot carry it, and
/// replacing its bytes silently would change digested content. Callers convert outside text with
/// `text::utf8_lossy` where it enters a record, so a well-formed record never hits this.
struct WriteError {
  std::string message;
};

/// Appends the shortest round-trip text of `value` in the canonical layout: "1.5", "0.0", "1e20",
/// "1e-7", "1.8446744073709552e19" (no "+", no leading exponent zeros); non-finite values as "null".
void append_f64(std::string& out, double value);
/// As `append_f64`, from the shortest form that reads back as the same f32 (0.7f gives "0.7").
void append_f32(std::string& out, float value);
/// Appends `text` as a JSON string literal with the canonical escapes: \" \\ \b \f \n \r \t, other
/// characters below U+0020 as \u00xx (lower-case hex); U+007F, "/" and non-ASCII bytes are copied as
/// they are. Returns false, and writes the text lossily (U+FFFD per ill-formed subsequence), when it is
/// not valid UTF-8.
bool append_string(std::string& out, std::string_view text);

/// Streaming compact writer. Commas and colons are inserted automatically:
///   w.begin_object(); w.key("a"); w.uint(1); w.key("b"); w.begin_array(); w.string("x"); w.end_array();
///   w.end_object();   // {"a":1,"b":["x"]}
/// The writer does not check that calls nest correctly; the record kit drives it.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string initial) : out_(std::move(initial)) {}

  void null() {
    prefix();
    out_ += "null";
  }
  void boolean(bool v) {
    prefix();
    out_ += v ? "true" : "false";
  }
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void f64(double v) {
    prefix();
    append_f64(out_, v);
  }
  void f32(float v) {
    prefix();
    append_f32(out_, v);
  }
  void string(std::string_view v) {
    prefix();
    if (!append_string(out_, v)) invalid_utf8_ = true;
  }
  /// Appends already-canonical JSON text as one value (for example a cached compact form).
  void raw(std::string_view json) {
    prefix();
    out_ += json;
  }

  void begin_object() {
    prefix();
    out_ += '{';
    comma_ = false;
  }
  void end_object() {
    out_ += '}';
    comma_ = true;
  }
  void begin_array() {
    prefix();
    out_ += '[';
    comma_ = false;
  }
  void end_array() {
    out_ += ']';
    comma_ = true;
  }
  /// Writes the member name; the next value call writes that member's value.
  void key(std::string_view k);

  /// True when some string was not valid UTF-8 (it was written lossily).
  [[nodiscard]] bool saw_invalid_utf8() const { return invalid_utf8_; }
  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void prefix() {
    if (comma_) out_ += ',';
    comma_ = true;
  }

  std::string out_;
  bool comma_ = false;
  bool invalid_utf8_ = false;
};

}  // namespace mirvak::kernel::json
