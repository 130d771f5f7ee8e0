// The secret value: readable only through expose, emptied when moved from.
#include "kernel/ports/secret.hpp"

#include <ostream>
#include <type_traits>

#include <gtest/gtest.h>

namespace mirvak::kernel::ports {
namespace {

// Pins down the rules Secret keeps at compile time and at run time. The concept and the static
// assertions stop the build if a Secret can be streamed or converts implicitly to or from string
// types. The tests then check what expose and is_empty report after construction, wiping, moving
// and copying. They share no state and can run in any order.
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

static_assert(!Streamable<Secret>, "a secret must have no printable form");
static_assert(!std::is_convertible_v<Secret, std::string>);
static_assert(!std::is_convertible_v<Secret, std::string_view>);
static_assert(!std::is_convertible_v<std::string, Secret>, "making a secret is explicit");

TEST(SecretTest, ExposeAndEmptiness) {
  struct Case {
    const char* text;
    bool empty;
  };
  for (auto c : {Case{"", true}, Case{"k", false}, Case{"0123456789abcdef0123456789abcdef", false}}) {
    Secret s(std::string_view{c.text});
    EXPECT_EQ(s.expose(), c.text);
    EXPECT_EQ(s.is_empty(), c.empty);
  }
  EXPECT_TRUE(Secret().is_empty());
  // The explicit length 3 keeps the zero byte and the b; the literal alone would stop at the zero
  // and give just "a".
  std::string with_zero("a\0b", 3);
  EXPECT_EQ(Secret(std::string_view(with_zero)).expose(), with_zero);
}

TEST(SecretTest, TakingAStringWipesTheSource) {
  std::string source = "a long key material text that is not a small string";
  Secret s(std::move(source));
  EXPECT_EQ(s.expose(), "a long key material text that is not a small string");
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the wipe is the contract
}

TEST(SecretTest, MovesAndCopies) {
  Secret a("key-a");
  Secret b(std::move(a));
  EXPECT_TRUE(a.is_empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.expose(), "");  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.expose(), "key-a");

  Secret c("key-c");
  c = std::move(b);
  EXPECT_EQ(c.expose(), "key-a");
  EXPECT_TRUE(b.is_empty());  // NOLINT(bugprone-use-after-move)

  Secret d = c;
  EXPECT_EQ(d.expose(), "key-a");
  // Different addresses show that the copy has its own buffer, so replacing d below cannot disturb
  // c.
  EXPECT_NE(d.expose().data(), c.expose().data());
  d = Secret("other");
  EXPECT_EQ(c.expose(), "key-a");
  Secret& same = c;
  c = same;  // self-assignment keeps the text (through a reference, which the compiler does not flag)
  EXPECT_EQ(c.expose(), "key-a");
}

}  // namespace
}  // namespace mirvak::kernel::ports
