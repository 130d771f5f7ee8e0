// Display texts of the storage and process port errors.
#include "kernel/ports/port_errors.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::ports {
namespace {

using namespace std::chrono_literals;

// Calls the named constructors of the error types and compares the text that a user or log would
// see. Different types may share a text, as "io: x" does, so the text alone does not tell which
// port failed.
TEST(PortErrorsTest, DisplayTexts) {
  struct Case {
    std::string display;
    const char* expected;
  };
  // The timeout text picks its unit by size: 30 s stays whole, 1500 ms becomes 1.5s, and 250 ms
  // stays in milliseconds.
  const Case cases[] = {
      {WalError::io("disk full").to_string(), "io: disk full"},
      {WalError::malformed("bad line").to_string(), "malformed: bad line"},
      {LockError::contended().to_string(), "contended"},
      {LockError::io("EBADF").to_string(), "io: EBADF"},
      {JournalStoreError::io("x").to_string(), "io: x"},
      {JournalStoreError::malformed_line(7, "eof").to_string(), "malformed line 7: eof"},
      {JournalStoreError::not_found().to_string(), "not found"},
      {TaskStoreError::io("x").to_string(), "io: x"},
      {TaskStoreError::parse("y").to_string(), "parse: y"},
      {SubprocessError::spawn("no sh").to_string(), "spawn: no sh"},
      {SubprocessError::io("pipe").to_string(), "io: pipe"},
      {SubprocessError::timed_out(30s).to_string(), "timeout after 30s"},
      {SubprocessError::timed_out(1500ms).to_string(), "timeout after 1.5s"},
      {SubprocessError::timed_out(250ms).to_string(), "timeout after 250ms"},
      {SubprocessError::killed().to_string(), "killed"},
      {EventStoreError::io("x").to_string(), "io: x"},
      {EventStoreError::chain_broken(3, "hash mismatch").to_string(), "chain broken at line 3: hash mismatch"},
      {EventStoreError::not_found().to_string(), "not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.display, c.expected);
}

// The debug form names the kind and puts its values in parentheses, with text quoted and inner
// quotes escaped, so a"b prints as Io("a\"b"). A kind without values, such as Contended, has no
// parentheses.
TEST(PortErrorsTest, DebugForms) {
  EXPECT_EQ(JournalStoreError::malformed_line(7, "eof").debug(), "MalformedLine(7, \"eof\")");
  EXPECT_EQ(SubprocessError::timed_out(30s).debug(), "Timeout(30s)");
  EXPECT_EQ(LockError::contended().debug(), "Contended");
  EXPECT_EQ(WalError::io("a\"b").debug(), "Io(\"a\\\"b\")");
}

// Equality covers the kind and its values. The last pair has the same kind and text and differs
// only in the line number.
TEST(PortErrorsTest, ValuesCompare) {
  EXPECT_EQ(WalError::io("x"), WalError::io("x"));
  EXPECT_NE(WalError::io("x"), WalError::malformed("x"));
  EXPECT_NE(EventStoreError::chain_broken(1, "x"), EventStoreError::chain_broken(2, "x"));
}

}  // namespace
}  // namespace mirvak::kernel::ports
