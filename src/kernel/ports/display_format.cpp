// Formatters shared by every transcript row.
#include "kernel/ports/display_format.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

#include "kernel/text/number_format.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::kernel::ports {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // falls in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, with 1 March as 0. The -3 becomes unsigned, and the wrapping
  // addition still gives m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 gives 584388 and doe is 135080,
  // together 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Moment {
  std::int64_t seconds;  // since the Unix epoch, UTC
  std::uint32_t nanos;
};

// Accepts ASCII digits only, without sign or space, and leaves out untouched on failure.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t" or a space may stand for "T" and "z"
// for "Z".
std::optional<Moment> parse_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length test comes before the direct indexing. The shortest valid form has 20 characters:
  // 19 for date and time, then "Z".
  if (!read_digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !read_digits(text, 5, 2, month) ||
      text[7] != '-' || !read_digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !read_digits(text, 11, 2, hour) || text[13] != ':' || !read_digits(text, 14, 2, minute) || text[16] != ':' ||
      !read_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be in range before it indexes kDays.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const int month_days = kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
  if (day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first digit counts 100000000 ns, so ".5" gives 500000000. After nine digits scale is 0
    // and further digits are dropped.
    std::uint32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  int offset_seconds = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!read_digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !read_digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_seconds = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole stamp invalid.
  if (pos != text.size()) return std::nullopt;
  // A leap second reads as the last second of its minute.
  if (second == 60) second = 59;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return Moment{seconds, nanos};
}

std::optional<std::string> local_clock(std::int64_t seconds) {
  // Stay within the years a calendar library represents (about +/-262000) and time_t holds.
  static const std::int64_t kMax = days_from_civil(262143, 1, 1) * 86400 - 1;
  static const std::int64_t kMin = days_from_civil(-262144, 1, 1) * 86400;
  if (seconds > kMax || seconds < kMin) return std::nullopt;
  const auto value = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Uses the process's time zone and writes into a local struct, so concurrent calls share no
  // result buffer.
  if (localtime_r(&value, &local) == nullptr) return std::nullopt;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(buffer);
}

}  // namespace

std::string format_token_count(std::uint32_t count) {
  if (count == 0) return "0";
  if (count < 100) return std::to_string(count);
  // From 100 up the count is in thousands: 500 gives "0.5k", 2000 gives "2k".
  if (count % 1000 == 0) return std::to_string(count / 1000) + "k";
  return text::format_one_decimal(static_cast<double>(count) / 1000.0) + "k";
}

std::string format_seconds(std::uint64_t millis, bool force_decimal) {
  if (!force_decimal && millis % 1000 == 0) return std::to_string(millis / 1000) + "s";
  return text::format_one_decimal(static_cast<double>(millis) / 1000.0) + "s";
}

std::uint32_t estimated_output_tokens(std::uint32_t content_chars) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Tested before adding, so the sum cannot wrap. Adding 3 rounds the division up: 4 characters
  // give 1 token, 5 give 2.
  const std::uint32_t padded = content_chars > kMax - 3 ? kMax : content_chars + 3;
  return padded / 4;
}

std::size_t display_width(std::string_view text) { return text::scalar_count(text); }

std::string truncate_display(std::string_view text, std::size_t width) {
  if (width == 0) return {};
  if (display_width(text) <= width) return std::string(text);
  // Widths 1 to 3 get a plain cut without dots. Width 10 keeps 7 scalars and adds "...".
  if (width < 4) return std::string(text::truncate_scalars(text, width));
  std::string out(text::truncate_scalars(text, width - 3));
  out += "...";
  return out;
}

std::string display_clock_time(std::string_view text) {
  if (text == "unknown" || text::trim(text).empty()) return "unknown";
  if (const auto moment = parse_rfc3339(text)) {
    // A stamp that parses but lies outside the representable range falls through and is returned
    // as given.
    if (auto clock = local_clock(moment->seconds)) return *clock;
  }
  return std::string(text);
}

std::optional<std::string> display_end_clock_time(std::string_view started_at, std::uint64_t elapsed_ms) {
  const auto moment = parse_rfc3339(started_at);
  if (!moment) return std::nullopt;
  if (elapsed_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  const std::int64_t extra_seconds = static_cast<std::int64_t>(elapsed_ms / 1000);
  // Fractions are added in 64 bits so that they can carry: a start at .9 s plus 200 ms gives
  // 1100000000 ns, one extra second.
  std::uint64_t nanos = moment->nanos + (elapsed_ms % 1000) * 1000000;
  std::int64_t seconds = moment->seconds;
  // The extra 1 leaves room for that carry, which is at most one second.
  if (seconds > std::numeric_limits<std::int64_t>::max() - extra_seconds - 1) return std::nullopt;
  seconds += extra_seconds + static_cast<std::int64_t>(nanos / 1000000000);
  return local_clock(seconds);
}

}  // namespace mirvak::kernel::ports
