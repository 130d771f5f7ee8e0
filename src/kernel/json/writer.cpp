// Canonical compact JSON: escaping and number layout.
#include "kernel/json/writer.hpp"

#include "kernel/json/plain_bytes.hpp"
#include "kernel/text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace mirvak::kernel::json {

namespace {

// Lays out the shortest digits in the layout the stored formats use: plain decimal while the point
// sits within `max_int_digits` digits, "0.000ddd" down to 1e-5, otherwise "d.ddde<exp>".
void layout_float(std::string& out, const char* sci, const char* sci_end, int max_int_digits) {
  // `sci` is std::to_chars scientific output: [-]d[.ddd]e(+|-)dd
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  std::string digits;
  while (p < sci_end && *p != 'e') {
    if (*p != '.') digits += *p;
    ++p;
  }
  const int exp10 = std::atoi(std::string(p + 1, sci_end).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // position of the decimal point

  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

constexpr char kHex[] = "0123456789abcdef";

void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the current run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, run);
}

}  // namespace

void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  layout_float(out, buf, res.ptr, 16);
}

void append_f32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  layout_float(out, buf, res.ptr, 13);
}

namespace {

// One pass that both checks UTF-8 and escapes; false at the first ill-formed sequence, with `out`
// holding a partial result.
bool append_checked_escaped(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::size_t run = 0;
  while (pos < n) {
    pos += plain_string_prefix(text.substr(pos));
    if (pos >= n) break;
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      const text::DecodedScalar d = text::decode_utf8(text, pos);
      if (!d.valid) return false;
      pos += d.length;
      continue;
    }
    out.append(text, run, pos - run);
    append_escaped(out, text.substr(pos, 1));
    run = ++pos;
  }
  out.append(text, run);
  return true;
}

}  // namespace

bool append_string(std::string& out, std::string_view text) {
  out += '"';
  const std::size_t start = out.size();
  const bool valid = append_checked_escaped(out, text);
  if (!valid) {
    out.resize(start);
    append_escaped(out, text::utf8_lossy(text));
  }
  out += '"';
  return valid;
}

void Writer::uint(std::uint64_t v) {
  prefix();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::sint(std::int64_t v) {
  prefix();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::key(std::string_view k) {
  prefix();
  if (!append_string(out_, k)) invalid_utf8_ = true;
  out_ += ':';
  comma_ = false;
}

}  // namespace mirvak::kernel::json
