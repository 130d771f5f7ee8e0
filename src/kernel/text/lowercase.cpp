// Lower-casing through the C library's UTF-8 character tables, which are independent of the
// process locale when opened by name.
#include "kernel/text/lowercase.hpp"

#include <locale.h>
#include <wctype.h>

#include "kernel/text/utf8.hpp"

namespace mirvak::kernel::text {
namespace {

// Opened once and never freed: the tables are shared read-only by every thread.
locale_t utf8_tables() {
  static const locale_t tables = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "UTF-8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return tables;
}

char32_t lower_scalar(char32_t cp, locale_t tables) {
  if (cp < 0x80 || tables == nullptr) return cp >= U'A' && cp <= U'Z' ? cp + (U'a' - U'A') : cp;
  const auto mapped = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), tables));
  // Guard against tables that answer with something that is not a scalar value.
  if (mapped > 0x10FFFF || (mapped >= 0xD800 && mapped <= 0xDFFF)) return cp;
  return mapped;
}

}  // namespace

std::string to_lower(std::string_view text) {
  const locale_t tables = utf8_tables();
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedScalar d = decode_utf8(text, pos);
    append_utf8(out, lower_scalar(d.code_point, tables));
    pos += d.length;
  }
  return out;
}

}  // namespace mirvak::kernel::text
