// Raw HTTP/1.1 over loopback sockets for wire-exact checks.
#include "e2e/wire_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace mirvak::e2e {

// Names match without regard to ASCII case, and the first match in received order wins. The size
// test must come first: this form of std::equal would otherwise read past a shorter `name`.
std::optional<std::string> WireResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  }
  return std::nullopt;
}

std::string http_request(std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::string>& extra_headers) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : extra_headers) out += h + "\r\n";
  // "Connection: close" asks the server to hang up after its reply, which is what ends the read
  // loop of exchange_raw before its timeout.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string exchange_raw(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout,
                         const std::function<void(const std::string&)>& progress) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  // send may take part of the data, so the loop resumes at `sent`. MSG_NOSIGNAL turns a write to a
  // closed peer into an error instead of SIGPIPE, and a failed send still goes on to read what the
  // server answered.
  for (std::size_t sent = 0; sent < request.size();) {
    auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The deadline covers the whole read, so a server that trickles bytes cannot extend it: poll
    // gets just the time left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (progress) progress(out);
  }
  ::close(fd);
  return out;
}

WireResponse parse_response(std::string_view raw) {
  WireResponse r;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (raw.starts_with(kContinue)) {
    r.continued = true;
    raw.remove_prefix(kContinue.size());
  }
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    r.head = std::string(raw);
    return r;
  }
  r.head = std::string(raw.substr(0, head_end));
  std::string_view rest = raw.substr(head_end + 4);
  std::string_view head = r.head;
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code is at offsets 9 to 11, so 12 characters are needed; a shorter
  // line leaves status 0.
  if (status_line.size() >= 12) r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  auto te = r.header("Transfer-Encoding");
  r.chunked = te && *te == "chunked";
  if (!r.chunked) {
    r.body = std::string(rest);
    // Without Content-Length the body is kept but `complete` stays false, even when the server
    // closed normally. Bytes beyond the length are cut off.
    if (auto len = r.header("Content-Length")) {
      std::size_t n = std::strtoul(len->c_str(), nullptr, 10);
      r.complete = r.body.size() >= n;
      if (r.body.size() > n) r.body.resize(n);
    }
    return r;
  }
  for (;;) {
    auto size_end = rest.find("\r\n");
    if (size_end == std::string_view::npos) return r;
    // strtoul stops at the first non-hex character, so "1a;x" gives 26 and a chunk extension is
    // ignored.
    std::size_t size = std::strtoul(std::string(rest.substr(0, size_end)).c_str(), nullptr, 16);
    rest.remove_prefix(size_end + 2);
    if (size == 0) {
      // "0\r\n" alone is not the end: the closing blank line must follow at once, so trailer
      // fields leave `complete` false.
      r.complete = rest.starts_with("\r\n");
      return r;
    }
    // The chunk and its CRLF must both be there; a partly received chunk goes into neither
    // `chunks` nor `body`.
    if (rest.size() < size + 2) return r;
    r.chunks.emplace_back(rest.substr(0, size));
    r.body += r.chunks.back();
    rest.remove_prefix(size + 2);
  }
}

std::vector<std::string> data_payloads(std::string_view body) {
  std::vector<std::string> out;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data: ")) out.emplace_back(line.substr(6));
    // A last line without a line feed was already handled above, so it counts as a payload too.
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace mirvak::e2e
