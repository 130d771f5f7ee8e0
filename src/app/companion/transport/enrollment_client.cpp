// Enrollment and revocation calls of the relay bridge over libcurl.
#include "app/companion/transport/enrollment_client.hpp"

#include <cstdlib>
#include <memory>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sodium/utils.h>

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"

namespace mirvak::app::companion::transport {
namespace {

// Enrolls the host and revokes devices through HTTPS POSTs to the bridge. Each call derives an
// https URL from the wss bridge URL, prepares a JSON body or an authorization header, and runs the
// blocking exchange on a pool while the coroutine waits. The buffer carrying the secret is shared
// with the job, which wipes it once the exchange is over. Back in the coroutine, the transport
// error is judged before the HTTP status, and only an enrollment goes on to parse the reply.
bool is_blank_id(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

namespace json = kernel::json;

/// The reply as read; the token moves into a `Secret` at once.
struct EnrollmentReply {
  std::string hostId;
  std::string desktopEndpointId;
  std::string mobileEndpointId;
  std::string desktopToken;
};

MIRVAK_JSON_DECLARE(EnrollmentReply) {
  // Being static, the schema is built on the first parse and reused by later ones.
  static const auto schema = json::record<EnrollmentReply>(
      "HostEnrollmentResponse", {json::field<&EnrollmentReply::hostId>("hostId"),
                                 json::field<&EnrollmentReply::desktopEndpointId>("desktopEndpointId"),
                                 json::field<&EnrollmentReply::mobileEndpointId>("mobileEndpointId"),
                                 json::field<&EnrollmentReply::desktopToken>("desktopToken")});
  return schema;
}

/// One finished exchange: the status, or the transport failure's text, and the body.
struct Exchange {
  // Stays 0 when the transfer fails, so callers must look at the transport error first; otherwise
  // a failed connection would be reported as HTTP status 0.
  long status = 0;
  std::string transport_error;
  std::string body;
};

// libcurl may deliver one body in several pieces, so each is appended. Returning any count other
// than the one received would make libcurl abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Owns the handle and the header list, so every return from post frees both. libcurl does not copy
// the list, which therefore has to live until the transfer is over.
struct CurlHandle {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

/// Wipes a header line holding a secret before libcurl's list frees it.
void wipe_headers(curl_slist* list) {
  // Each line is wiped up to its terminator, leaving the nodes linked so that the list can still
  // be freed; a null list is a no-op.
  for (; list; list = list->next) sodium_memzero(list->data, std::char_traits<char>::length(list->data));
}

/// One POST, blocking. `authorization` is the whole header line or empty.
Exchange post(const std::string& url, const std::string& body, bool json_body, const std::string& authorization) {
  Exchange out;
  CurlHandle h;
  if (!h.easy) {
    out.transport_error = "cannot create an HTTP handle";
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.easy, CURLOPT_URL, url.c_str());
  // Limits the transfer to https, so a URL with another scheme fails inside libcurl instead of
  // sending a secret in the open.
  curl_easy_setopt(h.easy, CURLOPT_PROTOCOLS_STR, "https");
  // The exchange runs on a pool thread, where libcurl's use of signals could disturb the rest of
  // the process.
  curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl's built-in bundle would shadow the standard variables the rest of the system honours.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h.easy, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h.easy, CURLOPT_CAPATH, dir);
  // Without a body there is no content type; libcurl would otherwise add a form type.
  h.headers = curl_slist_append(h.headers, json_body ? "Content-Type: application/json" : "Content-Type:");
  // The append copies the line, so the list holds a second copy of the token besides the caller's
  // string; wipe_headers is there for this copy.
  if (!authorization.empty()) h.headers = curl_slist_append(h.headers, authorization.c_str());
  curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(h.easy, CURLOPT_POST, 1L);
  // The explicit size makes libcurl send exactly that many bytes rather than measure up to a
  // terminator; an empty body becomes a POST of length 0. The body itself is not copied, so it
  // must outlive the perform call.
  curl_easy_setopt(h.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h.easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &out.body);
  const CURLcode rc = curl_easy_perform(h.easy);
  // Done before the result is examined, so failed transfers have their headers wiped too.
  wipe_headers(h.headers);
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every failure; the general text for the code stands in
    // when it is empty.
    out.transport_error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return out;
  }
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

std::string status_text(long status) {
  const auto reason =
      boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  // A known code gets its reason, as in "404 Not Found", while one the library does not know, such
  // as 799, stays a bare number.
  std::string out = std::to_string(status);
  if (reason != "<unknown-status>") out += " " + std::string(reason);
  return out;
}

void wipe(std::string& text) {
  // Clearing alone would only reset the length and leave the characters in memory, so they are
  // overwritten while the size still covers them.
  sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace

std::expected<std::string, Error> bridge_request_url(std::string_view bridge_url, std::string_view path) {
  auto parsed = boost::urls::parse_uri(bridge_url);
  if (!parsed) return fail_with(ErrorCode::Failed, "invalid companion bridge URL: " + parsed.error().message());
  // The parse result only refers to the caller's text; this copy owns its characters and can be
  // edited.
  boost::urls::url url(*parsed);
  if (url.scheme() != "wss") return fail_with(ErrorCode::Failed, "companion bridge requires wss");
  try {
    url.set_scheme("https");
  } catch (const std::exception&) {
    return fail_with(ErrorCode::Failed, "invalid companion bridge scheme");
  }
  // Replaces the whole path, so one given in the bridge URL does not reach the request; host and
  // port are kept.
  url.set_path(path);
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

std::string host_enrollment_request_body(std::string_view desktop_fingerprint, const Secret& one_time_secret,
                                         std::uint64_t expires_at) {
  nlohmann::ordered_json body;
  body["desktopFingerprint"] = desktop_fingerprint;
  body["oneTimeSecret"] = one_time_secret.expose();
  body["expiresAt"] = expires_at;
  // The returned text still contains the secret, and the caller has to wipe it after use. The JSON
  // value's own copy is wiped below through a reference, since another copy would miss it.
  std::string text = body.dump();
  std::string& held = body["oneTimeSecret"].get_ref<std::string&>();
  wipe(held);
  return text;
}

std::expected<HostEnrollmentResponse, Error> parse_host_enrollment_response(std::string_view body) {
  auto reply = kernel::json::from_json_direct<EnrollmentReply>(body);
  if (!reply) {
    std::string message = std::move(reply.error().message);
    // A reply that is one JSON string would be quoted back, and it may be the token itself.
    if (message.starts_with("invalid type: string ")) {
      message = "invalid type: string, expected struct HostEnrollmentResponse";
    }
    return fail_with(ErrorCode::Failed, "bridge host enrollment response: " + message);
  }
  HostEnrollmentResponse out{std::move(reply->hostId), std::move(reply->desktopEndpointId),
                             std::move(reply->mobileEndpointId), Secret(std::move(reply->desktopToken))};
  wipe(reply->desktopToken);
  return out;
}

boost::asio::awaitable<std::expected<HostEnrollmentResponse, Error>> BridgeEnrollmentClient::enroll_host(
    std::string bridge_url, std::string desktop_fingerprint, Secret one_time_secret, std::uint64_t expires_at) {
  auto url = bridge_request_url(bridge_url, "/v1/enroll/host");
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto body =
      std::make_shared<std::string>(host_enrollment_request_body(desktop_fingerprint, one_time_secret, expires_at));
  // The job shares the body instead of copying it, so the wipe after the exchange reaches the same
  // string the coroutine holds.
  auto job = [url = *url, body]() {
    Exchange ex = post(url, *body, /*json_body=*/true, {});
    wipe(*body);
    return ex;
  };
  auto running = kernel::async::run_blocking(pool_, std::move(job));
  Exchange ex = co_await std::move(running);
  if (!ex.transport_error.empty())
    co_return fail_with(ErrorCode::Failed, "bridge host enrollment: " + ex.transport_error);
  // Any 2xx status counts as success. The error gives the status alone and never quotes the reply.
  if (ex.status < 200 || ex.status > 299) {
    wipe(ex.body);
    co_return fail_with(ErrorCode::Failed, "bridge host enrollment status " + status_text(ex.status));
  }
  auto parsed = parse_host_enrollment_response(ex.body);
  // Parsing has to come first, as it reads this buffer; the wipe then covers replies that parsed
  // and replies that did not.
  wipe(ex.body);
  co_return parsed;
}

boost::asio::awaitable<std::expected<void, Error>> BridgeEnrollmentClient::revoke_device(std::string bridge_url,
                                                                                         std::string host_id,
                                                                                         std::string device_id,
                                                                                         Secret desktop_token) {
  // Both ids become path segments, so blank ones are refused before a URL is built or the token is
  // copied into a header.
  if (is_blank_id(host_id) || is_blank_id(device_id))
    co_return fail_with(ErrorCode::Failed, "host and device ids must not be empty");
  auto url = bridge_request_url(bridge_url, "/v1/hosts/" + host_id + "/devices/" + device_id + "/revoke");
  if (!url) co_return std::unexpected(std::move(url.error()));
  // Holds the complete header line, as post expects. Sharing it lets the job wipe this copy of the
  // token after the exchange.
  auto header = std::make_shared<std::string>("Authorization: Bearer " + std::string(desktop_token.expose()));
  auto job = [url = *url, header]() {
    Exchange ex = post(url, {}, /*json_body=*/false, *header);
    wipe(*header);
    return ex;
  };
  auto running = kernel::async::run_blocking(pool_, std::move(job));
  Exchange ex = co_await std::move(running);
  // Nothing in a revocation reply is read, so it is wiped ahead of the checks and on each of their
  // outcomes.
  wipe(ex.body);
  if (!ex.transport_error.empty())
    co_return fail_with(ErrorCode::Failed, "bridge device revocation: " + ex.transport_error);
  if (ex.status < 200 || ex.status > 299)
    co_return fail_with(ErrorCode::Failed, "bridge device revocation status " + status_text(ex.status));
  co_return std::expected<void, Error>{};
}

}  // namespace mirvak::app::companion::transport
