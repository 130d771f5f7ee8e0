// Error texts of the strict readers.
#include "kernel/json/reader.hpp"

#include "kernel/json/writer.hpp"
#include "kernel/text/utf8.hpp"

#include <cstdio>

namespace mirvak::kernel::json {

namespace {

// Words the errors of a read and keeps the first one. The helpers of Reader each compose a
// message, pick the offset it belongs to and hand both to fail, which adds line and column when
// the document has text. Type and value errors use the start of an array or object but the end of
// a scalar, so is_container decides which offset is passed.
bool is_container(const Node& n) { return n.kind == NodeKind::kArray || n.kind == NodeKind::kObject; }

// Text of the input an error quotes: at most its first 200 bytes, so that a long line (a junk line, a
// write cut short) never floods the notice that names it.
constexpr std::size_t kQuotedBytes = 200;

// The size in brackets is that of the whole input, not of the part kept: a 500-byte key ends with
// "(500 bytes)".
std::string quoted_prefix(std::string_view s) {
  if (s.size() <= kQuotedBytes) return std::string(s);
  return std::string(text::truncate_bytes(s, kQuotedBytes)) + "… (" + std::to_string(s.size()) + " bytes)";
}

}  // namespace

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Without this cast, bytes from 0x80 up would be negative where char is signed, pass the c <
    // 0x20 test and be escaped; as unsigned values they are copied unchanged, which keeps UTF-8
    // text whole.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case NodeKind::kNull:
      return "null";
    case NodeKind::kBool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case NodeKind::kUnsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case NodeKind::kSigned:
      return "integer `" + std::to_string(n.i) + "`";
    case NodeKind::kFloat: {
      std::string out = "floating point `";
      append_f64(out, n.f);
      return out + "`";
    }
    case NodeKind::kString:
      // The text is cut before it is escaped, so the limit counts input bytes and the quoted form
      // may be longer than 200.
      if (n.text.size() > kQuotedBytes) {
        return "string " + debug_string(text::truncate_bytes(n.text, kQuotedBytes)) + "… (" +
               std::to_string(n.text.size()) + " bytes)";
      }
      return "string " + debug_string(n.text);
    case NodeKind::kArray:
      return "sequence";
    case NodeKind::kObject:
      return "map";
  }
  return "value";
}

// An empty list would give a bare "one of ", so unknown_field and unknown_variant test for that
// case before calling.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

bool Reader::fail(std::string message, std::uint32_t consumed) {
  // The first error wins: a later message is dropped, so a caller may add a general error after a
  // specific one without hiding it.
  if (error_) return false;
  ReadError e;
  // A Reader made without a document, such as the trial readers of the unions, stores the bare
  // message with no position suffix.
  if (doc_ != nullptr && doc_->has_text()) {
    doc_->position(consumed, e.line, e.column);
    message += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  }
  e.message = std::move(message);
  error_ = std::move(e);
  return false;
}

bool Reader::invalid_type(const Node& node, std::string_view expected) {
  return fail("invalid type: " + describe(node) + ", expected " + std::string(expected),
              is_container(node) ? node.begin : node.end);
}

bool Reader::invalid_value(const Node& node, std::string_view expected) {
  return fail("invalid value: " + describe(node) + ", expected " + std::string(expected),
              is_container(node) ? node.begin : node.end);
}

bool Reader::invalid_length(std::size_t length, std::string_view expected, const Node& container) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected), container.end);
}

bool Reader::missing_field(std::string_view key, const Node& object) {
  return fail("missing field `" + std::string(key) + "`", object.end);
}

bool Reader::duplicate_field(std::string_view key, const Member& member) {
  return fail("duplicate field `" + quoted_prefix(key) + "`", member.key_end);
}

bool Reader::unknown_field(std::string_view key, std::span<const std::string_view> expected, const Member& member) {
  std::string msg = "unknown field `" + quoted_prefix(key) + "`, ";
  msg += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
  return fail(std::move(msg), member.key_end);
}

bool Reader::unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                             std::uint32_t consumed) {
  std::string msg = "unknown variant `" + quoted_prefix(name) + "`, ";
  msg += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
  return fail(std::move(msg), consumed);
}

}  // namespace mirvak::kernel::json
