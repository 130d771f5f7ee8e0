// Prints what each step of a long headless run costs mirvak as its history grows, in five scripted runs
// against the test model server, which answers at once: 200 read_file calls of a small file (then the
// answer), and STEPS calls (2,400 by default) whose outputs outgrow the context window after a few steps:
// read_file outputs of about 11 KB kept inline, and grep's outputs of about 93 KB stored as content blobs
// (past the inline limit), whose projections of about 9 KB stand in the history; then the same two with
// outputs that hold ESC and BEL characters and \u escapes: bash's `cat` of a JSON object of about 11 KB
// kept inline, and grep's outputs stored as blobs, whose projections escape those characters; and last,
// read_file of a 150-line slice (about 11 KB) of a 3,000-line file at every step. The history
// reaches its cap of 4,096 messages past step 2,000. Each figure is mirvak's own processor time (its process CPU
// clock, read when each request arrives, so the server's share is left out) per step over steps 1-40 (the
// reference), 161-200, 361-400, 1,161-1,200 and 2,361-2,400 (those the run reaches), with their ratios to
// the reference, and the request body sizes at both ends. Each round is one fresh run of each; figures are
// medians over the rounds. With a second build, the two take their turns side by side in every round.
//
// Usage: step_cost_bench [MIRVAK] [ROUNDS] [BASELINE] [STEPS] [ONLY]
// (ONLY: run just the scenarios whose name holds this text)
#include "process_cpu.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace ts = mirvak::test_support;

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Scenario {
  const char* name;
  const char* tool;       // called at every step
  const char* arguments;  // its arguments, as JSON text
  std::size_t tool_steps;
};

// Steps [first, last] (1-based, inclusive); step k opens with request k.
struct Window {
  std::size_t first;
  std::size_t last;
};
constexpr Window kWindows[] = {{1, 40}, {161, 200}, {361, 400}, {1161, 1200}, {2361, 2400}};

struct Round {
  std::vector<double> per_step;  // one per window the run reaches, in kWindows order
  std::size_t first_body = 0;
  std::size_t last_body = 0;
  std::size_t blob_refs = 0;  // content_blob_stored records in the run's journal
  int status = -1;
};

// The content_blob_stored records of the journals under `home`.
std::size_t blob_records(const std::filesystem::path& home) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& session : std::filesystem::directory_iterator(home / "sessions", ec)) {
    std::ifstream in(session.path() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) n += line.find("\"content_blob_stored\"") != std::string::npos;
  }
  return n;
}

Round run_round(const std::string& binary, const std::filesystem::path& workspace, const std::filesystem::path& home,
                ts::TempDir& root, const Scenario& scenario) {
  const std::size_t steps_total = scenario.tool_steps + 1;
  // Request k (1-based) opens step k; the CPU clock read when it arrives closes step k - 1.
  std::vector<double> at_request(steps_total + 2, -1);
  std::vector<std::size_t> body_bytes(steps_total + 2, 0);
  std::mutex mu;
  std::atomic<pid_t> child{0};
  std::size_t chat_seen = 0;
  ts::ModelServer server(ts::ModelServerOptions{.on_request = [&](const ts::RecordedRequest& rq) {
    if (rq.path.find("/chat/completions") == std::string::npos) return;
    const double cpu = process_cpu_ms(child.load());
    std::lock_guard lock(mu);
    ++chat_seen;
    if (chat_seen < at_request.size()) {
      at_request[chat_seen] = cpu;
      body_bytes[chat_seen] = rq.body.size();
    }
  }});
  if (!server.start()) return {};
  std::vector<ts::Reply> steps;
  for (std::size_t i = 0; i < scenario.tool_steps; ++i) {
    steps.push_back(ts::streamed_tool_call(scenario.tool, scenario.arguments, "call_" + std::to_string(i)));
  }
  steps.push_back(ts::streamed_text_answer("done", 1));
  server.push(std::move(steps));
  root.write(std::filesystem::relative(home / "config.toml", root.path()).string(),
             "[providers.local]\nmodel = \"bench\"\nbase_url = \"" + server.base_url() + "\"\n", 0600);

  const pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (chdir(workspace.c_str()) != 0) _exit(126);
    setenv("MIRVAK_HOME", home.c_str(), 1);
    execl(binary.c_str(), binary.c_str(), "run", "go", static_cast<char*>(nullptr));
    _exit(127);
  }
  child.store(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  server.stop();

  Round r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::lock_guard lock(mu);
  if (chat_seen < steps_total) {
    r.status = r.status == 0 ? -2 : r.status;
    return r;
  }
  for (const auto& w : kWindows) {
    if (w.last + 1 > steps_total) break;
    const double start = at_request[w.first];
    const double end = at_request[w.last + 1];
    if (start < 0 || end < 0) {
      r.status = -2;
      return r;
    }
    r.per_step.push_back((end - start) / static_cast<double>(w.last - w.first + 1));
  }
  r.blob_refs = blob_records(home);
  r.first_body = body_bytes[1];
  r.last_body = body_bytes[steps_total];
  return r;
}

// The medians of one binary's rounds of one scenario.
struct Figures {
  std::vector<std::vector<double>> per_step;  // [window][round]
  std::vector<std::vector<double>> ratio;     // [window][round], to the first window
  Round last;
};

void add(Figures& f, const Round& r) {
  f.per_step.resize(r.per_step.size());
  f.ratio.resize(r.per_step.size());
  for (std::size_t w = 0; w < r.per_step.size(); ++w) {
    f.per_step[w].push_back(r.per_step[w]);
    f.ratio[w].push_back(r.per_step[w] / r.per_step[0]);
  }
  f.last = r;
}

void print(const std::string& name, const Scenario& scenario, const Figures& f) {
  std::printf("%s: %s, %zu steps, rounds=%zu; request body: step 1 %.1f KB, step %zu %.1f KB; %zu blob records\n",
              name.c_str(), scenario.name, scenario.tool_steps + 1, f.per_step.empty() ? 0 : f.per_step[0].size(),
              f.last.first_body / 1e3, scenario.tool_steps + 1, f.last.last_body / 1e3, f.last.blob_refs);
  for (std::size_t w = 0; w < f.per_step.size(); ++w) {
    const auto& r = f.ratio[w];
    std::printf("  cpu per step, steps %zu-%zu: median %.2f ms", kWindows[w].first, kWindows[w].last,
                median_of(f.per_step[w]));
    if (w == 0) {
      std::printf(" (reference)\n");
    } else {
      std::printf("  ratio to steps 1-40: median %.2f (min %.2f max %.2f)\n", median_of(r),
                  *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
    }
  }
}

// Numbered lines of text, `bytes` long in all.
std::string lines_of(std::size_t bytes) {
  std::string text;
  for (std::size_t n = 1; text.size() < bytes; ++n) {
    text += "line " + std::to_string(n) + ": the quick brown fox jumps over the lazy dog, again and again\n";
  }
  text.resize(bytes - 1);
  text += '\n';
  return text;
}

// Lines that colour their words with ESC sequences and ring BEL, `bytes` long in all.
std::string coloured_lines_of(std::size_t bytes) {
  std::string text;
  for (std::size_t n = 1; text.size() < bytes; ++n) {
    text += "line " + std::to_string(n) + ": the \x1b[1mquick\x1b[0m brown fox jumps over the lazy dog\a again\n";
  }
  text.resize(bytes - 1);
  text += '\n';
  return text;
}

// A JSON object of about `bytes` whose texts hold \u escapes of ESC, BEL and accented letters.
std::string escaped_json_of(std::size_t bytes) {
  std::string text = "{\n";
  for (std::size_t n = 1; text.size() < bytes; ++n) {
    text += "  \"line " + std::to_string(n) +
            R"(": "the \u001b[1mquick\u001b[0m brown fox jumps over the lazy dog\u0007 caf\u00e9",)" + "\n";
  }
  text += "  \"end\": true\n}\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Absolute: each run starts in the workspace.
  const std::string binary = std::filesystem::absolute(argc > 1 ? argv[1] : MIRVAK_BENCH_BINARY).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // A second build (an older one, say) takes its turn beside the first in every round.
  const std::string baseline = argc > 3 && *argv[3] ? std::filesystem::absolute(argv[3]).string() : "";
  const std::size_t long_steps = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : 2400;
  const std::string only = argc > 5 ? argv[5] : "";

  ts::TempDir root;
  const auto workspace = root.path() / "ws";
  std::filesystem::create_directories(workspace);
  root.write("ws/a.txt", "hello\n");
  // About 11 KB as read_file's output; and, each of its lines found by grep, a text of about 93 KB, past
  // the 16 KiB inline limit, stored as a blob whose projection (its first and last 4 KiB) stands in the history.
  root.write("ws/eleven.txt", lines_of(10'500));
  root.write("ws/blobs/lines.txt", lines_of(85'000));
  root.write("ws/escaped.json", escaped_json_of(10'500));
  root.write("ws/coloured/lines.txt", coloured_lines_of(85'000));
  // 3,000 lines of about 73 bytes, read 150 at a time: about 11 KB per output.
  root.write("ws/three-thousand.txt", lines_of(3'000 * 73));

  const Scenario scenarios[] = {
      {"small outputs", "read_file", R"({"path": "a.txt"})", 200},
      {"~11 KB outputs inline", "read_file", R"({"path": "eleven.txt"})", long_steps},
      {"outputs stored as content blobs", "grep", R"({"pattern": "fox", "path": "blobs"})", long_steps},
      {"~11 KB escaped JSON outputs inline", "bash", R"({"command": "cat escaped.json"})", long_steps},
      {"ESC and BEL outputs stored as content blobs", "grep", R"({"pattern": "fox", "path": "coloured"})", long_steps},
      {"150-line slices of a 3,000-line file", "read_file",
       R"({"path": "three-thousand.txt", "offset": 1201, "limit": 150})", long_steps},
  };
  const int builds = baseline.empty() ? 1 : 2;
  std::vector<std::vector<Figures>> figures(std::size(scenarios), std::vector<Figures>(2));
  int homes = 0;
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t s = 0; s < std::size(scenarios); ++s) {
      if (std::string(scenarios[s].name).find(only) == std::string::npos) continue;
      for (int k = 0; k < builds; ++k) {
        // Builds taken in alternating order, so neither always runs first.
        const int which = (i % 2 == 0) ? k : builds - 1 - k;
        // A home of its own per run: each starts from an empty sessions folder.
        const auto home = root.path() / ("home" + std::to_string(homes++));
        std::filesystem::create_directories(home);
        Round r = run_round(which == 0 ? binary : baseline, workspace, home, root, scenarios[s]);
        std::filesystem::remove_all(home);
        if (r.status != 0) {
          std::fprintf(stderr, "round %d, %s: %s ended with %d\n", i + 1, scenarios[s].name,
                       which == 0 ? "mirvak" : "baseline", r.status);
          return 1;
        }
        add(figures[s][static_cast<std::size_t>(which)], r);
      }
    }
  }
  for (std::size_t s = 0; s < std::size(scenarios); ++s) {
    if (figures[s][0].per_step.empty()) continue;
    print("mirvak run", scenarios[s], figures[s][0]);
    if (!baseline.empty()) print("baseline run", scenarios[s], figures[s][1]);
  }
  return 0;
}
