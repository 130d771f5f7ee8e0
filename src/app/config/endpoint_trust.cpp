// The loopback test and the project file's base_url rule.
#include "app/config/endpoint_trust.hpp"

#include "app/config/product_config.hpp"
#include "kernel/error/error.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace mirvak::app {
namespace {

// Removes all of them, so "/v1//" and "/v1" compare equal.
std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// `part` is what follows the host, its colon included. Nothing at all is accepted; otherwise a
// colon and one to five digits, so a lone ":" is refused.
bool is_port(std::string_view part) {
  if (part.empty()) return true;
  if (part.front() != ':' || part.size() < 2 || part.size() > 6) return false;
  return std::all_of(part.begin() + 1, part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_loopback_host(std::string_view host) {
  const std::string text(host);
  if (text.size() == 9 && std::equal(text.begin(), text.end(), "localhost",
                                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
    return true;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

}  // namespace

bool is_loopback_base_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Tested before the host is cut out, because in "localhost@other" the real host is what follows
  // the '@'.
  if (authority.find_first_of("@%\\") != std::string_view::npos) return false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // After the bracket only a port may follow: in "[::1]:8080" the bracket closes at 4, leaving
    // ":8080" to check and "::1" as the host.
    if (close == std::string_view::npos || !is_port(authority.substr(close + 1))) return false;
    const std::string host(authority.substr(1, close - 1));
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  const auto colon = authority.find(':');
  // Splitting at the first colon also refuses an IPv6 address without brackets: "::1" leaves "::1"
  // as its port part, whose second colon is no digit.
  if (colon != std::string_view::npos && !is_port(authority.substr(colon))) return false;
  return is_loopback_host(authority.substr(0, colon));
}

std::optional<std::string> untrusted_project_base_url(const std::filesystem::path& project_path,
                                                      const std::filesystem::path& user_path, const ProductConfig& user,
                                                      std::string_view profile, std::string_view base_url) {
  if (is_loopback_base_url(base_url)) return std::nullopt;
  const std::string_view wanted = without_trailing_slashes(base_url);
  // Every profile of the user file is searched, not just the one named `profile`, as it is the
  // endpoint that the user has accepted. Apart from trailing slashes the match is exact, letter
  // case included.
  for (const auto& [name, p] : user.providers) {
    if (p.base_url && without_trailing_slashes(*p.base_url) == wanted) return std::nullopt;
  }
  return "project file " + project_path.string() + " sets base_url " + kernel::error::debug_quote(base_url) +
         " for provider profile " + kernel::error::debug_quote(profile) +
         ", which the user file does not name; add it to " + user_path.string() + " to trust it";
}

}  // namespace mirvak::app
