// The network requests and document responses a trace recorded.
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kernel/tools/playwright/diagnostics/evidence_access.hpp"
#include "kernel/tools/playwright/diagnostics/trace_archive.hpp"
#include "kernel/tools/playwright/diagnostics/trace_diagnostics.hpp"
#include "kernel/tools/playwright/result.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

using Json = nlohmann::json;

/// Distinct methods counted by name; the rest share "OTHER".
constexpr std::size_t kNetworkNamedMethods = 10;

// The comparison is case-sensitive and relies on the caller having upper-cased the method.
bool network_is_read_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// A missing status gives false, just as 404 does, so callers that count bad responses must also
// check that a status exists.
bool network_is_2xx(const std::optional<std::int64_t>& status) { return status && *status >= 200 && *status <= 299; }

// Compares the media type without its parameters: "Text/HTML; charset=utf-8" becomes "text/html"
// and matches. A null or otherwise non-string value counts as not HTML.
bool network_html_compatible(const Json& mime) {
  if (!mime.is_string()) return false;
  const std::string_view text = mime.get_ref<const std::string&>();
  const std::string essence = ascii_lowered(trim_ascii(text.substr(0, text.find(';'))));
  return essence == "text/html" || essence == "application/xhtml+xml" || essence.ends_with("+html");
}

// Sort key and payload of one listed request. `order` is the number of the scanned line, so it is
// unique and a larger value means later in the walk.
struct NetworkRecord {
  int severity = 0;
  std::size_t order = 0;
  Json value;
};

}  // namespace

// The line callback does all the work: it filters resource snapshots, updates totals for each
// request, then drops repeats before adding to the two bounded lists. The totals therefore
// describe all observed requests, while the lists hold only a selection of distinct ones.
Json network_diagnostics_from_attachments(std::string_view workspace, std::string_view working_directory,
                                          const std::set<std::string>& attachment_paths) {
  std::size_t examined = 0;
  bool truncated = false;
  std::uint64_t observed = 0, documents = 0, non_documents = 0, non_read = 0, failed = 0, non_2xx = 0;
  std::map<std::string, std::uint64_t> methods;
  std::set<std::string> named_methods;
  std::set<std::string> keys;
  std::vector<NetworkRecord> records;
  Json document_responses = Json::array();

  TraceWalkVisitor visitor;
  visitor.on_line = [&](std::string_view line) {
    // Tested before counting, so a walk of exactly kNetworkEventLimit lines is not marked
    // truncated; one further line is needed for that. Lines that fail to parse or have another
    // type use up the limit too.
    if (examined == kNetworkEventLimit) {
      truncated = true;
      return TraceLineStep::stop;
    }
    ++examined;
    const auto event = parse_trace_event(line);
    if (!event) return TraceLineStep::proceed;
    const std::string* type = json_string(*event, "type");
    if (type == nullptr || *type != "resource-snapshot") return TraceLineStep::proceed;
    const Json* snapshot = json_object(*event, "snapshot");
    const Json* request = snapshot != nullptr ? json_object(*snapshot, "request") : nullptr;
    const std::string* raw_url = request != nullptr ? json_string(*request, "url") : nullptr;
    // One check covers a missing snapshot, request or URL, as each lookup yields null when the one
    // before it did. Past this point `snapshot` and `request` can be dereferenced.
    if (raw_url == nullptr) return TraceLineStep::proceed;
    // A request that never got a response uses this empty object, so it is still counted and
    // listed, with null status, failure and MIME type.
    static const Json kNoResponse = Json::object();
    const Json* response = json_object(*snapshot, "response");
    if (response == nullptr) response = &kNoResponse;

    const std::string* raw_method = json_string(*request, "method");
    // Upper-casing makes "get" and "GET" one method in the counts, the key and the read test.
    // "UNKNOWN" is not a read method, so a request without a method counts as non-read.
    const std::string method = raw_method != nullptr ? truncate(ascii_uppered(*raw_method), 24) : "UNKNOWN";
    const std::string url = sanitize_url(*raw_url);
    const Json* status_value = json_member(*response, "status");
    std::optional<std::int64_t> status;
    if (status_value != nullptr) status = json_integer(*status_value);
    const bool status_2xx = network_is_2xx(status);
    const std::string* failure_text = json_string(*response, "_failureText");
    const std::optional<std::string> failure =
        failure_text != nullptr ? std::optional(truncate(*failure_text, 300)) : std::nullopt;
    const Json* content = json_object(*response, "content");
    const std::string* mime_text = content != nullptr ? json_string(*content, "mimeType") : nullptr;
    const Json mime = mime_text != nullptr ? Json(truncate(*mime_text, 120)) : Json(nullptr);
    const auto dest_header = request_header(*request, "sec-fetch-dest");
    const Json destination = dest_header ? Json(truncate(ascii_lowered(*dest_header), 40)) : Json(nullptr);
    const auto mode = request_header(*request, "sec-fetch-mode");
    // Either header is enough. A frame navigation, for example, sends the destination "iframe"
    // with mode "navigate" and still counts as a document.
    const bool is_document =
        (dest_header && ascii_lowered(*dest_header) == "document") || (mode && ascii_iequals(*mode, "navigate"));

    ++observed;
    // The first ten distinct names keep their own counter. An eleventh new name goes to "OTHER",
    // while a later request with one of the ten is still counted by name.
    if (named_methods.contains(method) || named_methods.size() < kNetworkNamedMethods) {
      named_methods.insert(method);
      ++methods[method];
    } else {
      ++methods["OTHER"];
    }
    if (is_document) {
      ++documents;
    } else {
      ++non_documents;
      if (!network_is_read_method(method)) ++non_read;
    }
    const bool status_zero = status && *status == 0;
    // A status of 0 marks a request without a usable response. It counts here and also as non-2xx
    // below, so the two totals overlap and must not be added.
    if (failure || status_zero) ++failed;
    if (status && !status_2xx) ++non_2xx;

    // Built from the sanitized URL, so requests that differ only in what sanitizing removes are
    // one. The same GET answered 404 three times gives observed 3 and unique 1; a later 200 for it
    // adds a second key. The failure text is not part of the key.
    const std::string key = method + " " + url + " " + (status ? std::to_string(*status) : std::string("null"));
    if (!keys.insert(key).second) return TraceLineStep::proceed;

    const Json status_json = status ? Json(*status) : Json(nullptr);
    const Json failure_json = failure ? Json(*failure) : Json(nullptr);
    NetworkRecord record;
    // The first matching rule decides: failure text or status 0 gives 3, POST with 500 gives 2,
    // POST with 200 gives 1, GET with 200 gives 0.
    record.severity = failure || status_zero ? 3 : status && !status_2xx ? 2 : !network_is_read_method(method) ? 1 : 0;
    record.order = examined;
    record.value = Json{{"method", method},        {"url", url},        {"status", status_json},
                        {"failure", failure_json}, {"mime_type", mime}, {"destination", destination}};
    records.push_back(std::move(record));
    // Worst first, and among equals the latest first, so that the cut below drops the mildest and
    // oldest entry.
    std::stable_sort(records.begin(), records.end(), [](const NetworkRecord& a, const NetworkRecord& b) {
      if (a.severity != b.severity) return a.severity > b.severity;
      return a.order > b.order;
    });
    // Cutting after each insertion keeps the list small and loses nothing: a dropped record
    // already has a full list of better ones ahead of it, and later insertions can only push it
    // further back.
    if (records.size() > kRequestRecordLimit) records.resize(kRequestRecordLimit);

    // Documents have their own limit and keep the first distinct ones in walk order, so a document
    // can appear here after its entry has left the request list.
    if (is_document && document_responses.size() < kDocumentResponseLimit) {
      const bool html = network_html_compatible(mime);
      std::string diagnosis;
      if (status_2xx) {
        // The wrong content type is tested before the failure text because it can be the cause: a
        // 200 answer of "application/octet-stream" may start a download and abort the navigation.
        // A missing MIME type also ends here.
        diagnosis = !html     ? "document_response_not_html"
                    : failure ? "document_navigation_failed"
                              : "document_response_ok";
      } else {
        diagnosis = failure ? "document_navigation_failed" : "document_http_error";
      }
      const bool not_html = diagnosis == "document_response_not_html";
      document_responses.push_back(Json{
          {"url", url},
          {"status", status_json},
          {"failure", failure_json},
          {"mime_type", mime},
          {"html_compatible", html},
          {"diagnosis", diagnosis},
          {"browser_effect",
           not_html ? Json("browser_may_treat_response_as_download_and_abort_navigation") : Json(nullptr)},
          {"repair_scope", not_html ? Json("project_server_response_headers_or_static_file_serving") : Json(nullptr)}});
    }
    return TraceLineStep::proceed;
  };
  // The callback captures the locals above by reference, so counts and lists are complete only
  // once this call returns. Limits and duplicate keys span all archives of the run, not each one.
  const std::size_t archives = walk_trace_lines(workspace, working_directory, attachment_paths, ".network", visitor);

  Json requests = Json::array();
  for (auto& record : records) requests.push_back(std::move(record.value));
  Json method_counts = Json::object();
  for (const auto& [name, count] : methods) method_counts[name] = count;
  return Json{{"trace_archives_scanned", archives},
              {"network_entries_scanned", examined},
              {"observed_requests", observed},
              {"document_requests", documents},
              {"non_document_requests", non_documents},
              {"non_read_request_candidates", non_read},
              {"unique_requests", keys.size()},
              {"failed_requests", failed},
              {"non_2xx_responses", non_2xx},
              {"methods", std::move(method_counts)},
              {"requests", std::move(requests)},
              {"document_responses", std::move(document_responses)},
              {"scan_truncated", truncated}};
}

}  // namespace mirvak::kernel::tools::playwright::diagnostics
