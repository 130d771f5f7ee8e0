// UUID text forms, parsing and the three generators.
#include "kernel/util/uuid.hpp"

#include <set>

#include <gtest/gtest.h>
#include <unistd.h>

namespace mirvak::kernel::util {
namespace {

// Accepts only the 36-character lower-case form with dashes at 8, 13, 18 and 23. The version and
// variant digits are not judged here, so the tests check those separately.
bool is_canonical(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(UuidV4ClockPidTest, ProcessIdFillsThirdAndFifthGroups) {
  const Uint128 nanos = static_cast<Uint128>(1'700'000'000ull) * 1'000'000'000u + 123'456'789u;
  // 4660 is 0x1234. The third group is the version digit 4 followed by the low 12 bits, 234, and
  // the last group is the low 16 bits padded to 12 digits.
  std::string id = uuid_v4_from(nanos, 4660);
  EXPECT_EQ(id.substr(14, 4), "4234");
  EXPECT_EQ(id.substr(24), "000000001234");
}

TEST(UuidV4ClockPidTest, GroupsComeFromTheClockBits) {
  // n = 0x0000_0000_ABCD_1234_5678_9ABC: bits 0-31 = 56789abc, bits 32-47 = 1234,
  // bits 32-43 = 234 with the top bit set -> 8234.
  const Uint128 nanos = (static_cast<Uint128>(0xABCDu) << 48) | (0x1234ull << 32) | 0x56789ABCu;
  // Only the low 16 bits of the process id are used, so 0xFFFF7ABC leaves 7abc. The last group
  // shows all four digits, while the third keeps abc behind the version digit.
  EXPECT_EQ(uuid_v4_from(nanos, 0xFFFF7ABCu), "56789abc-1234-4abc-8234-000000007abc");
  // Bits 64-95 of n are mixed into the process id.
  const Uint128 far = static_cast<Uint128>(0x10u) << 64;
  // The mixing is an exclusive or: 0x1234 with 0x10 gives 0x1224, where an addition would give
  // 0x1244. The changed value shows up in both the third and the last group.
  EXPECT_EQ(uuid_v4_from(far, 0x1234), "00000000-0000-4224-8000-000000001224");
  EXPECT_EQ(uuid_v4_from(0, 0), "00000000-0000-4000-8000-000000000000");
}

TEST(UuidV4ClockPidTest, LiveShape) {
  std::string id = uuid_v4();
  EXPECT_TRUE(is_canonical(id)) << id;
  EXPECT_EQ(id[14], '4');
  // This generator puts a fixed 8 before 12 clock bits, so the digit is constant here, while the
  // random generators may give 8, 9, a or b.
  EXPECT_EQ(id[19], '8');
  char pid_tail[16];
  // The current time in nanoseconds fits in 64 bits, so the bits that would be mixed into the
  // process id are zero and its low 16 bits appear unchanged.
  std::snprintf(pid_tail, sizeof pid_tail, "%04x", static_cast<unsigned>(::getpid()) & 0xffffu);
  EXPECT_EQ(id.substr(32), pid_tail);
}

TEST(UuidGeneratorsTest, RandomV4AndV7AreCanonicalVersionedAndDistinct) {
  // Both generators share one set, so all 400 ids must differ from each other, across versions
  // too.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto v4 = Uuid::random_v4();
    auto v7 = Uuid::now_v7();
    EXPECT_EQ(v4.version(), 4);
    EXPECT_EQ(v7.version(), 7);
    for (const auto& u : {v4, v7}) {
      std::string text = u.to_string();
      EXPECT_TRUE(is_canonical(text)) << text;
      // The variant fixes the top two bits of this digit to 10, which leaves the values 8 to b.
      EXPECT_TRUE(text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
      EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
  }
}

TEST(UuidGeneratorsTest, V7CarriesTheWallClockMillis) {
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto u = Uuid::now_v7();
  auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::int64_t millis = 0;
  // The first six bytes hold a 48-bit millisecond count with the highest byte first, so each step
  // shifts the earlier bytes up by 8 bits.
  for (int i = 0; i < 6; ++i) millis = (millis << 8) | u.bytes()[i];
  // Both bounds are inclusive because all three clock readings can fall within the same
  // millisecond.
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
}

TEST(UuidParseTest, AcceptedForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10b1-426F-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* form : forms) {
    auto parsed = Uuid::parse(form);
    ASSERT_TRUE(parsed.has_value()) << form << ": " << parsed.error();
    // The spelling is not kept: upper case, braces and the urn prefix are all gone when the value
    // is printed again.
    EXPECT_EQ(parsed->to_string(), canonical) << form;
  }
}

TEST(UuidParseTest, RefusedForms) {
  // Braces and the urn prefix are accepted only around the dashed form, so both are listed here
  // with the plain 32 digits. The leading plus sign is included because common number parsers such
  // as strtoul accept a sign before hex digits.
  const char* forms[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // 35 characters
      "67e55044-10b1-426f-9247-bb680e5fe0c8a",   // 37 characters
      "67e55044x10b1-426f-9247-bb680e5fe0c8",    // wrong separator
      "67e5504-410b1-426f-9247-bb680e5fe0c8",    // dash in the wrong place
      "67e55044-10b1-426f-9247-bb680e5fe0cg",    // not hex
      "67e5504410b1426f9247bb680e5fe0cz",        // not hex, plain form
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",  // wrong brackets
      "{67e5504410b1426f9247bb680e5fe0c8}",      // braces around the plain form
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      "uuid:urn:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "+7e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* form : forms) {
    auto parsed = Uuid::parse(form);
    EXPECT_FALSE(parsed.has_value()) << form;
    // The check above does not stop the test, and error() may only be called when there is no
    // value, hence the guard.
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

TEST(UuidParseTest, RoundTripAndOrdering) {
  auto a = Uuid::parse("00000000-0000-0000-0000-000000000001").value();
  auto b = Uuid::parse("00000000-0000-0000-0000-000000000002").value();
  // The two values differ only in their last byte, so the comparison has to reach the end of the
  // id.
  EXPECT_LT(a, b);
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  auto r = Uuid::random_v4();
  EXPECT_EQ(Uuid::parse(r.to_string()).value(), r);
}

}  // namespace
}  // namespace mirvak::kernel::util
