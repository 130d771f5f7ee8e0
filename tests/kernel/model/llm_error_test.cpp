// The model error: display texts, retry classification and the audit summary.
#include "kernel/model/llm_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace mirvak::kernel::ports {
namespace {

using namespace std::chrono_literals;

// Builds errors through the LlmError factories and checks the views derived from one value:
// display text, audit summary, retry flag, kind name, HTTP status and user text. The factory fixes
// the class, and the class decides the retry answer: the transient and rate-limit rows are
// retriable, the other rows are not. The audit summary carries the byte length of the detail in
// place of its text.
TEST(LlmError, DisplayClassStatusAndAuditSummary) {
  struct Case {
    LlmError error;
    std::string display;
    std::string summary;
    bool retriable;
    std::string kind;
  };
  // A rate limit reports status 429 without being given one, and its display leaves the detail
  // out: "slow down" shows up just as detail_bytes=9. A permanent error displays its status if it
  // has one and its reason if the request was not sent.
  const std::vector<Case> cases = {
      {LlmError::transient("reset"), "transient: reset", "class=provider_transient_failure;status=none;detail_bytes=5",
       true, "Transient"},
      {LlmError::rate_limit("slow down", std::nullopt), "rate limit (retry_after=None)",
       "class=provider_rate_limit;status=429;detail_bytes=9", true, "RateLimit"},
      {LlmError::rate_limit("", 30s), "rate limit (retry_after=Some(30s))",
       "class=provider_rate_limit;status=429;detail_bytes=0", true, "RateLimit"},
      {LlmError::rate_limit("", 1500ms), "rate limit (retry_after=Some(1.5s))",
       "class=provider_rate_limit;status=429;detail_bytes=0", true, "RateLimit"},
      {LlmError::permanent("twelve bytes", 404), "permanent status 404",
       "class=provider_permanent;status=404;detail_bytes=12", false, "Permanent"},
      {LlmError::permanent_unsent("SSL certificate problem"), "permanent: SSL certificate problem",
       "class=provider_permanent;status=none;detail_bytes=23", false, "Permanent"},
      {LlmError::schema("bad"), "schema: bad", "class=provider_schema;status=none;detail_bytes=3", false, "Schema"},
      {LlmError::cancelled(), "cancelled", "class=cancelled;status=none;detail_bytes=0", false, "Cancelled"},
      {LlmError::internal("oops"), "internal: oops", "class=agent_internal;status=none;detail_bytes=4", false,
       "Internal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.audit_summary(), c.summary);
    // The display text names the row, since true against false would not tell which error failed.
    EXPECT_EQ(c.error.is_retriable(), c.retriable) << c.display;
    EXPECT_EQ(c.error.kind_name(), c.kind);
  }
  EXPECT_EQ(LlmError::permanent("", 404).http_status(), 404);
  EXPECT_EQ(LlmError::rate_limit("", std::nullopt).http_status(), 429);
  EXPECT_FALSE(LlmError::transient("").http_status().has_value());
  // An unsent request's reason is its display already: the user reads it once.
  EXPECT_FALSE(LlmError::permanent_unsent("bad URL").http_status().has_value());
  EXPECT_EQ(LlmError::permanent_unsent("bad URL").user_text(), "permanent: bad URL");
  // With a status the display holds no reason, so user_text appends the detail after a colon.
  EXPECT_EQ(LlmError::permanent("not found", 404).user_text(), "permanent status 404: not found");
}

// Below one second the value stays in milliseconds; the table above covers 1500ms, which becomes
// 1.5s.
TEST(LlmError, OptionalDurationDebugForm) {
  EXPECT_EQ(optional_duration_debug(std::nullopt), "None");
  EXPECT_EQ(optional_duration_debug(250ms), "Some(250ms)");
}

}  // namespace
}  // namespace mirvak::kernel::ports
