// Which endpoints count as loopback for a project file.
#include "app/config/endpoint_trust.hpp"

#include <gtest/gtest.h>

namespace mirvak::app {
namespace {

TEST(EndpointTrust, LoopbackHostsOnly) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000/v1", true},
      {"https://127.255.3.4/v1", true},
      {"http://localhost:11434/v1", true},
      {"http://LocalHost/v1", true},
      {"http://[::1]:8080/v1", true},
      {"http://[0:0:0:0:0:0:0:1]/v1", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1?x=1", true},
      {"http://128.0.0.1/v1", false},
      {"http://10.0.0.5:8000/v1", false},
      {"http://example.com/v1", false},
      {"http://localhost.example.com/v1", false},
      {"http://127.0.0.1.example.com/v1", false},
      {"http://127.0.0.1@example.com/v1", false},
      {"http://user@127.0.0.1/v1", false},
      {"http://127.0.0.1:80@example.com/v1", false},
      {"http://127.0.0.1\\@example.com/v1", false},
      {"http://127.0.0.%31/v1", false},
      {"http://127.1/v1", false},
      {"http://[::ffff:8.8.8.8]/v1", false},
      {"http://[::1]x/v1", false},
      {"http://127.0.0.1:80x/v1", false},
      {"http://localhost./v1", false},
      {"ftp://127.0.0.1/v1", false},
      {"", false},
  };
  // Non-fatal, so one run reports each row that fails.
  for (const auto& c : cases) EXPECT_EQ(is_loopback_base_url(c.url), c.loopback) << c.url;
}

}  // namespace
}  // namespace mirvak::app
