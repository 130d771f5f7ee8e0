// A raw HTTP/1.1 client over loopback for wire-exact checks: what bytes came, in which writes, and whether the
// body was finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::e2e {

struct WireResponse {
  bool continued = false;  // an interim "100 Continue" came first
  int status = 0;
  std::string head;  // status line and header lines as received, without the blank line
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
  std::vector<std::string> chunks;  // chunked bodies: every HTTP chunk, i.e. every write of the server
  bool complete = false;            // chunked: the last chunk came; otherwise Content-Length bytes came
  std::string body;                 // the body, chunks joined

  std::optional<std::string> header(std::string_view name) const;
};

/// A request with Host, Content-Length and "Connection: close", plus `extra_headers` ("Name: value" lines).
std::string http_request(std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::string>& extra_headers = {});

/// Connects to 127.0.0.1:port, sends `request` and reads until the server closes or `timeout` passes.
/// `progress`, when given, sees everything received so far after each read.
std::string exchange_raw(std::uint16_t port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60),
                         const std::function<void(const std::string&)>& progress = nullptr);

/// Splits raw response bytes. A response cut short gives what arrived, with `complete` false.
WireResponse parse_response(std::string_view raw);

/// The payloads of the "data: " lines of an event stream body (LF or CRLF lines).
std::vector<std::string> data_payloads(std::string_view body);

}  // namespace mirvak::e2e
