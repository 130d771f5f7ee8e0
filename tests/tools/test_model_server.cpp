// mirvak-test-server: the test model server as a program, for manual runs and benchmarks.
//
//   mirvak-test-server [--script FILE] [--port N] [--port-file FILE] [--log FILE] [--base-path PATH]
//
// Prints its base URL as the first line of standard output, writes the port number to the port file, serves the
// script until SIGINT or SIGTERM, then prints a summary to standard error and exits 0.
#include "support/model_server.hpp"
#include "support/model_server_script.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

using namespace mirvak::test_support;

constexpr const char* kUsage =
    "usage: mirvak-test-server [--script FILE] [--port N] [--port-file FILE] [--log FILE] [--base-path PATH]\n";

// Returns 2 for a bad command line, so callers can tell it from the 1 that main returns for
// failures with files or the server.
int usage_error(const std::string& message) {
  std::cerr << "mirvak-test-server: " << message << "\n" << kUsage;
  return 2;
}

bool write_port_file(const std::string& path, std::uint16_t port) {
  // Written beside and renamed over, so a reader polling for the file never sees half of it.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    // Flushing before the check brings out write errors, such as a full disk, that buffering would
    // hide; a short file is then never renamed into place.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

nlohmann::ordered_json log_line(const RecordedRequest& rec) {
  auto headers = nlohmann::ordered_json::array();
  for (const auto& [name, value] : rec.headers) headers.push_back({name, value});
  return {{"index", rec.index},   {"connection", rec.connection}, {"method", rec.method},
          {"target", rec.target}, {"headers", headers},           {"body", rec.body},
          {"served", rec.served}, {"status", rec.status}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, port_file, log_path;
  // Being optional, it tells an omitted --base-path, which falls back to the script's path, from
  // one given as an empty string.
  std::optional<std::string> base_path;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the option's value by advancing i, so the loop's own increment lands on the next
    // option. Gives null when the option is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Names are checked before a value is taken, so a mistyped last option is reported as unknown
    // rather than as lacking a value.
    if (arg != "--script" && arg != "--port" && arg != "--port-file" && arg != "--log" && arg != "--base-path")
      return usage_error("unknown argument " + arg);
    if (!(v = value())) return usage_error(arg + " needs a value");
    if (arg == "--script") script_path = v;
    if (arg == "--port-file") port_file = v;
    if (arg == "--log") log_path = v;
    if (arg == "--base-path") base_path = v;
    if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(v, &end, 10);
      // The first test rejects an empty value and the second trailing text, as in "80x", where end
      // stops at the x. A number too large for long is clamped by strtol and fails the range test,
      // so the later cast to 16 bits loses nothing.
      if (*v == '\0' || *end != '\0' || port < 0 || port > 65535) return usage_error("bad port " + std::string(v));
    }
  }

  // Without --script this keeps its default values, and the server is set up from those.
  ServerScript script;
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    if (!in) {
      std::cerr << "mirvak-test-server: read script " << script_path << ": cannot open\n";
      return 1;
    }
    // With exceptions off, bad input yields a discarded value, which is tested next so that the
    // message can name the file.
    auto doc = nlohmann::ordered_json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
      std::cerr << "mirvak-test-server: read script " << script_path << ": not JSON\n";
      return 1;
    }
    auto parsed = parse_server_script(doc);
    if (!parsed) {
      std::cerr << "mirvak-test-server: read script " << script_path << ": " << parsed.error() << "\n";
      return 1;
    }
    script = std::move(*parsed);
  }

  std::ofstream log;
  std::mutex log_mu;
  if (!log_path.empty()) {
    // Append mode keeps the lines of earlier runs.
    log.open(log_path, std::ios::app);
    if (!log) {
      std::cerr << "mirvak-test-server: open log " << log_path << ": cannot open\n";
      return 1;
    }
  }

  // Block the stop signals before the server thread starts so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ModelServerOptions options;
  // The command line wins over the script's own base path.
  options.base_path = base_path.value_or(script.base_path);
  options.port = static_cast<std::uint16_t>(port);
  options.loop_script = script.loop;
  if (log.is_open()) {
    // The callback refers to log and log_mu by reference. Both are declared before the server, so
    // they are destroyed after it; keep that order.
    options.on_request = [&](const RecordedRequest& rec) {
      std::lock_guard lock(log_mu);
      // An indent of -1 puts each request on one line. Bytes that are not valid UTF-8 are
      // replaced, since dump would otherwise throw on a body or header containing them.
      log << log_line(rec).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
      log.flush();
    };
  }
  ModelServer server(options);
  // The replies and the models answer are handed over before start, so the first request already
  // finds them.
  server.push(std::move(script.replies));
  if (script.models) server.set_models_reply(std::move(*script.models));
  if (auto started = server.start(); !started) {
    std::cerr << "mirvak-test-server: " << started.error() << "\n";
    return 1;
  }
  // The port is read only after a successful start, and the file is written before the URL is
  // printed, so whoever has read the URL can rely on the port file.
  if (!port_file.empty() && !write_port_file(port_file, server.port())) {
    std::cerr << "mirvak-test-server: write port file " << port_file << ": failed\n";
    return 1;
  }
  // std::endl flushes, which a reader on a pipe needs: the program blocks in sigwait next and
  // would leave the line in the buffer.
  std::cout << server.base_url() << std::endl;

  int signal = 0;
  // A stop signal that arrived since the mask was set stays pending, so sigwait returns at once
  // instead of missing it.
  sigwait(&stop_signals, &signal);
  // The server is stopped before the totals are read for the summary.
  server.stop();
  auto served = server.requests().size();
  std::cerr << "mirvak-test-server: " << served << " requests, " << server.remaining() << " replies left, "
            << server.exhausted_count() << " past the end of the script\n";
  return 0;
}
