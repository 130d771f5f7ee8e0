#include "e2e/tmux_pane.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/sanitizer_report.hpp"
#include "support/build_paths.hpp"

namespace mirvak::e2e {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs a shell command and returns its standard output; `ok` tells whether it exited with 0.
std::string shell(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (ok) *ok = false;
    return out;
  }
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (ok) *ok = status == 0;
  return out;
}

// Whether a server accepts connections on the socket.
bool listening(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

std::string pane_report_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TmuxPane::TmuxPane(const std::filesystem::path& dir, const std::filesystem::path& script, int columns, int rows)
    : socket_(dir / "tmux.sock"), config_(dir / "tmux.conf") {
  // The pane's command runs through tmux's default shell, which is the caller's SHELL unless set here.
  std::ofstream(config_)
      << "set -g status off\nset -g default-terminal screen\nset -g history-limit 100\nset -g default-shell /bin/sh\n";
  // A pane's program writes its standard error where its script says, and nobody reads its exit status:
  // the server, and so every program of the pane, writes sanitizer reports into a folder of their own,
  // read when the pane ends. Open to all, as a pane's program may run as another user.
  std::string environment = "env -u TMUX ";
  if (test_support::mirvak_is_sanitized()) {
    reports_ = dir / "sanitizer-reports";
    std::filesystem::create_directories(reports_);
    std::filesystem::permissions(reports_, std::filesystem::perms::all);
    const char* options = std::getenv("ASAN_OPTIONS");
    environment += quoted("ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") + ":log_path=\"" +
                          (reports_ / "report").string() + "\"") +
                   " ";
  }
  // A server of an earlier pane on the same socket may still be exiting; a start that meets it is tried
  // again until a limit a loaded machine cannot run out.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    bool ok = false;
    start_output_ = shell(environment + "tmux -S " + quoted(socket_.string()) + " -f " + quoted(config_.string()) +
                              " new-session -d -s t -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
                              " " + quoted("sh " + quoted(script.string())) + " 2>&1",
                          &ok);
    started_ = ok;
    if (started_ || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

TmuxPane::~TmuxPane() {
  if (!started_) return;
  (void)tmux("kill-server");
  // The server leaves its socket file behind; the next pane on this folder starts once nothing listens
  // there any more.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (listening(socket_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (reports_.empty()) return;
  std::error_code ec;
  std::vector<std::filesystem::path> reports;
  for (const auto& entry : std::filesystem::directory_iterator(reports_, ec)) reports.push_back(entry.path());
  // Each is read once: a later pane on the same folder has reports of its own.
  for (const auto& report : reports) {
    expect_no_sanitizer_report("a program in the tmux pane (" + report.string() + ")", 0, pane_report_text(report));
    std::filesystem::remove(report, ec);
  }
}

std::string TmuxPane::tmux(const std::string& args, bool* ok) const {
  return shell("env -u TMUX tmux -S " + quoted(socket_.string()) + " " + args + " 2>/dev/null", ok);
}

TmuxPane::Screen TmuxPane::screen() const {
  Screen rows;
  std::istringstream in(tmux("capture-pane -p -t t"));
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    rows.push_back(line);
  }
  return rows;
}

std::pair<int, int> TmuxPane::cursor() const {
  std::istringstream in(tmux("display-message -p -t t '#{cursor_y} #{cursor_x}'"));
  int y = -1;
  int x = -1;
  in >> y >> x;
  return {y + 1, x + 1};
}

void TmuxPane::type(const std::string& text) const { (void)tmux("send-keys -t t -l " + quoted(text)); }

void TmuxPane::key(const std::string& name) const { (void)tmux("send-keys -t t " + quoted(name)); }

bool TmuxPane::paste_file(const std::filesystem::path& file) const {
  bool ok = false;
  (void)tmux("load-buffer " + quoted(file.string()), &ok);
  if (ok) (void)tmux("paste-buffer -p -t t", &ok);
  return ok;
}

bool TmuxPane::resize(int columns, int rows) const {
  bool ok = false;
  (void)tmux("resize-window -t t -x " + std::to_string(columns) + " -y " + std::to_string(rows), &ok);
  return ok;
}

bool TmuxPane::wait_for(const std::function<bool(const Screen&)>& ready, std::chrono::milliseconds timeout) const {
  // After one wait ran out the test has failed; the rest are cut short so that the case still ends with
  // its own report well inside CTest's limit, however many waits follow.
  if (ran_out_) timeout = std::min(timeout, std::chrono::milliseconds(kAfterRunningOut));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready(screen())) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      ran_out_ = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace mirvak::e2e
