// grep and glob over a large real tree, timed beside the system's grep -r and find; and the pieces
// to time the grep tool alone from outside: a generated tree and one search.
// Usage: search_bench [ROOT]                      (default /usr/include/boost)
//        search_bench tree DIR MEGABYTES          writes a source-like tree of about that size
//        search_bench grep ROOT PATTERN [INCLUDE [CONTEXT]]   runs the grep tool once, prints its summary
//            (INCLUDE "" for every file; CONTEXT lines around each match)
//        search_bench grep-whole ROOT PATTERN [INCLUDE]   the same, printing its whole answer
//        search_bench versus ROOT [ROUNDS] [BASELINE]
//            the processor time (user + system) of whole processes searching ROOT for patterns that are
//            not lists of plain strings (alternations, anchored classes): this build's grep tool, GNU
//            grep -rnE (/usr/bin/grep, in the C locale, its fastest), and a second build's search_bench
//            when given, taking turns in every round; medians, ranges and ratios to GNU grep's time
//            within each round. First it checks that the tool's matching lines are GNU grep's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <set>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "kernel/model/tool.hpp"
#include "kernel/tools/glob.hpp"
#include "kernel/tools/grep.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using mirvak::kernel::model::Tool;
using mirvak::kernel::model::ToolContext;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Timed {
  double seconds;
  std::string text;
};

Timed time_tool(const Tool& tool, const nlohmann::json& args, const ToolContext& ctx) {
  boost::asio::io_context io;
  const auto start = Clock::now();
  auto future = boost::asio::co_spawn(io, tool.dispatch_json(args, ctx), boost::asio::use_future);
  io.run();
  auto result = future.get();
  return {seconds_since(start), result ? *result : result.error().to_string()};
}

/// Runs a shell command, counting its output lines.
Timed time_command(const std::string& command) {
  const auto start = Clock::now();
  std::string lines;
  std::size_t count = 0;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) {
      for (std::size_t i = 0; i < n; ++i) count += buf[i] == '\n';
    }
    ::pclose(pipe);
  }
  return {seconds_since(start), std::to_string(count) + " lines"};
}

std::string last_line(const std::string& text) {
  const auto nl = text.rfind('\n', text.size() > 1 ? text.size() - 2 : 0);
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

void report(const char* what, const Timed& ours, const Timed& theirs, const char* other) {
  std::printf("%-6s ours %8.3f s  %-10s %8.3f s  ratio %.2fx\n", what, ours.seconds, other, theirs.seconds,
              theirs.seconds > 0 ? ours.seconds / theirs.seconds : 0.0);
  std::printf("       ours: %s\n       %s: %s\n", last_line(ours.text).c_str(), other, theirs.text.c_str());
}

ToolContext context_at(const std::string& root) {
  ToolContext ctx;
  ctx.workspace_root = root;
  ctx.session_id = "bench";
  return ctx;
}

int compare_with_system_tools(const std::string& root) {
  const ToolContext ctx = context_at(root);
  const bool have_rg = std::system("command -v rg >/dev/null 2>&1") == 0;
  const char* searcher = have_rg ? "rg" : "grep -r";

  // Warm the page cache once so both sides read from memory.
  (void)time_command("find '" + root + "' -type f | wc -l");

  const std::string pattern = "io_uring_[a-z_]+\\(";
  const auto grep_ours =
      time_tool(mirvak::kernel::tools::GrepTool{}, {{"pattern", pattern}, {"include", "*.{hpp,ipp}"}}, ctx);
  const std::string grep_command =
      have_rg ? "rg -n --no-heading -g '*.{hpp,ipp}' '" + pattern + "' '" + root + "'"
              : "grep -rnE --include='*.hpp' --include='*.ipp' '" + pattern + "' '" + root + "'";
  report("grep", grep_ours, time_command(grep_command), searcher);

  const auto grep_all = time_tool(mirvak::kernel::tools::GrepTool{}, {{"pattern", "BOOST_NO_CXX11_HDR_TUPLE_X"}}, ctx);
  report("grep*", grep_all,
         time_command(have_rg ? "rg -n 'BOOST_NO_CXX11_HDR_TUPLE_X' '" + root + "'"
                              : "grep -rn 'BOOST_NO_CXX11_HDR_TUPLE_X' '" + root + "'"),
         searcher);

  const auto glob_ours = time_tool(mirvak::kernel::tools::GlobTool{}, {{"pattern", "**/detail/*.{ipp,h}"}}, ctx);
  report("glob", glob_ours,
         time_command("find '" + root + "' -type f \\( -path '*/detail/*.ipp' -o -path '*/detail/*.h' \\)"), "find");
  std::printf(
      "(grep* scans every file for a pattern that never matches; 'ours' stops glob at 1000 "
      "results and grep at 500 matches)\n");
  return 0;
}

/// One search with the tool, for timing the whole process from outside; `whole` prints its whole answer,
/// to compare two builds' answers.
int grep_once(const std::string& root, const std::string& pattern, const char* include, const char* context,
              bool whole) {
  nlohmann::json args = {{"pattern", pattern}};
  if (include != nullptr && *include != '\0') args["include"] = include;
  if (context != nullptr) args["contextLines"] = std::atoi(context);
  const Timed run = time_tool(mirvak::kernel::tools::GrepTool{}, args, context_at(root));
  std::printf("%s\n", whole ? run.text.c_str() : last_line(run.text).c_str());
  return 0;
}

/// The processor time (user + system, in seconds) of one run of `argv` in `dir`, its output thrown
/// away; -1 when it did not end with status 0 or 1 (grep's "no line matched").
double child_cpu(const std::vector<std::string>& argv, const std::string& dir, bool c_locale) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (c_locale) ::setenv("LC_ALL", "C", 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// What `command` prints, as a sorted set of lines.
std::set<std::string> output_lines(const std::string& command) {
  std::set<std::string> lines;
  std::string all;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) all.append(buf, n);
    ::pclose(pipe);
  }
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = std::min(all.find('\n', start), all.size());
    lines.insert(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Spread {
  double median;
  double min;
  double max;
};

Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

int versus_gnu_grep(const std::string& root, int rounds, const std::string& baseline) {
  // Alternations that are not lists of plain strings, and classes under an anchor: GNU grep skips ahead
  // on the strings a match must hold where it finds one.
  const std::vector<std::string> patterns = {
      "parse_header\\(|write_jour[a-z]+\\(|TokenBuck(et|le)",
      "foo\\(|ba[rz]\\(",
      "^\\s+[a-z_]+ = apply_patch\\([a-z]",
      "^  [a-zA-Z]+ = (compute|flush)_[a-z]+\\(",
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string gnu = "/usr/bin/grep";
  bool same = true;
  for (const std::string& pattern : patterns) {
    // The tool's answer names files from the root as grep -r does from its folder; its summary lines
    // (in brackets) and the blank line before them are not matches.
    auto ours = output_lines(shell_quoted(self) + " grep-whole " + shell_quoted(root) + " " + shell_quoted(pattern));
    std::erase_if(ours, [](const std::string& line) { return line.empty() || line.front() == '['; });
    const auto theirs = output_lines("cd " + shell_quoted(root) + " && " + gnu + " -rnE " + shell_quoted(pattern));
    std::printf("%-45s %zu matching lines, %s GNU grep's\n", pattern.c_str(), ours.size(),
                ours == theirs ? "the same as" : "DIFFERENT FROM");
    same = same && ours == theirs;
  }
  const int builds = baseline.empty() ? 1 : 2;
  std::vector<std::vector<std::vector<double>>> cpu(patterns.size(), std::vector<std::vector<double>>(3));
  std::vector<std::vector<std::vector<double>>> ratio(patterns.size(), std::vector<std::vector<double>>(2));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      double figures[3] = {0, 0, 0};
      // Turns taken in a rotating order, so that none always runs first.
      for (int turn = 0; turn < builds + 1; ++turn) {
        const int who = (turn + round) % (builds + 1);  // 0 ours, 1 GNU grep, 2 the second build
        figures[who] = who == 1 ? child_cpu({gnu, "-rnE", patterns[p]}, root, true)
                                : child_cpu({who == 0 ? self : baseline, "grep", ".", patterns[p]}, root, false);
        if (figures[who] < 0) {
          std::fprintf(stderr, "round %d, %s: run %d failed\n", round + 1, patterns[p].c_str(), who);
          return 1;
        }
      }
      for (int who = 0; who < builds + 1; ++who) cpu[p][static_cast<std::size_t>(who)].push_back(figures[who]);
      ratio[p][0].push_back(figures[0] / figures[1]);
      if (builds == 2) ratio[p][1].push_back(figures[2] / figures[1]);
    }
  }
  std::printf("cpu seconds (user + system) over %d rounds: median (min-max); ratio to GNU grep in the same round\n",
              rounds);
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    std::printf("%s\n", patterns[p].c_str());
    const char* names[] = {"this build", "GNU grep", "second build"};
    for (int who : {1, 0, 2}) {
      if (who == 2 && builds == 1) continue;
      const Spread c = spread_of(cpu[p][static_cast<std::size_t>(who)]);
      std::printf("  %-12s %6.3f (%.3f-%.3f)", names[who], c.median, c.min, c.max);
      if (who != 1) {
        const Spread r = spread_of(ratio[p][who == 0 ? 0 : 1]);
        std::printf("  ratio %.2f (%.2f-%.2f)", r.median, r.min, r.max);
      }
      std::printf("\n");
    }
  }
  return same ? 0 : 1;
}

// The generated tree. Its words never hold the planted ones, so only the planted lines match them,
// about one for each 1.5 MB written: few enough that a search reads the whole tree under the match cap.

/// The planted words: the short and the long alternation a benchmark searches for.
constexpr std::string_view kPlanted[] = {"foo",
                                         "bar",
                                         "baz",
                                         "parse_header",
                                         "write_journal",
                                         "SessionStore",
                                         "compute_digest",
                                         "flush_pending",
                                         "retry_budget",
                                         "open_workspace",
                                         "TokenBucket",
                                         "render_frame",
                                         "apply_patch"};
constexpr std::string_view kKeywords[] = {
    "const",    "return",  "auto",     "if",    "else",        "while",       "struct",   "class",    "namespace",
    "static",   "inline",  "void",     "int",   "std::size_t", "std::string", "nullptr",  "true",     "false",
    "switch",   "case",    "continue", "using", "public",      "private",     "operator", "explicit", "noexcept",
    "override", "virtual", "delete",   "new",   "try",         "catch",       "template", "typename", "for"};
constexpr std::string_view kSyllables[] = {"ka",  "lo",  "mi",  "ter", "on",  "ex",  "pre", "st",  "ra",  "vel",
                                           "dum", "qu",  "ix",  "nor", "sel", "tam", "gri", "hop", "ect", "wen",
                                           "pas", "cul", "rid", "mon", "yat", "esh", "lum", "dri", "cap", "int"};
constexpr std::string_view kNonAscii[] = {"é", "→", "ü", "—", "日本"};
constexpr std::string_view kExtensions[] = {".cpp", ".hpp", ".py", ".ts", ".rs", ".go", ".java", ".c"};

/// splitmix64: the same tree on every machine.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

template <std::size_t N>
std::string_view pick(Rng& rng, const std::string_view (&words)[N]) {
  return words[rng.below(N)];
}

std::string identifier(Rng& rng) {
  std::string out;
  const std::size_t parts = 2 + rng.below(3);
  const bool camel = rng.below(3) == 0;
  for (std::size_t i = 0; i < parts; ++i) {
    std::string part(pick(rng, kSyllables));
    if (i > 0 && camel) part[0] = static_cast<char>(part[0] - 'a' + 'A');
    if (i > 0 && !camel && rng.below(2) == 0) out.push_back('_');
    out += part;
  }
  return out;
}

bool holds_planted(std::string_view line) {
  for (std::string_view word : kPlanted) {
    if (line.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string source_line(Rng& rng) {
  std::string line(2 * rng.below(5), ' ');
  const std::size_t kind = rng.below(10);
  if (kind == 0) return {};
  if (kind == 1) {
    line += "// ";
    for (std::size_t i = 0, n = 3 + rng.below(8); i < n; ++i) {
      line += rng.below(12) == 0 ? std::string(pick(rng, kNonAscii)) : identifier(rng);
      line.push_back(' ');
    }
    return line;
  }
  for (std::size_t i = 0, n = 2 + rng.below(9); i < n; ++i) {
    switch (rng.below(7)) {
      case 0:
        line += pick(rng, kKeywords);
        line.push_back(' ');
        break;
      case 1:
        line += identifier(rng) + "(";
        break;
      case 2:
        line += ") ";
        break;
      case 3:
        line += " = " + std::to_string(rng.below(100000));
        break;
      case 4:
        line += "->" + identifier(rng);
        break;
      default:
        line += identifier(rng) + " ";
        break;
    }
  }
  line += rng.below(4) == 0 ? "{" : ";";
  return line;
}

std::string planted_line(Rng& rng) {
  return "  " + identifier(rng) + " = " + std::string(pick(rng, kPlanted)) + "(" + identifier(rng) + ");";
}

/// Writes about `megabytes` of source-like files below `dir`: folders of up to 40 files of 1 to 64 KB,
/// and a file of 6 to 14 MB for each 60 MB written.
int make_tree(const std::filesystem::path& dir, std::uint64_t megabytes) {
  namespace fs = std::filesystem;
  Rng rng{0x5eed};
  const std::uint64_t total = megabytes << 20;
  constexpr std::uint64_t kPlantEvery = 3 << 19;
  constexpr std::uint64_t kLargeEvery = 60 << 20;
  std::uint64_t written = 0;
  std::uint64_t next_plant = kPlantEvery / 2;
  std::uint64_t next_large = kLargeEvery / 3;
  std::size_t files = 0;
  std::size_t planted = 0;
  std::string text;
  while (written < total) {
    const fs::path folder = dir / ("pkg" + std::to_string(files / 1000)) / ("mod" + std::to_string(files / 40 % 25));
    fs::create_directories(folder);
    const bool large = written >= next_large;
    std::uint64_t size = 0;
    if (large) {
      size = (6 + rng.below(9)) << 20;
      next_large += kLargeEvery;
    } else {
      size = std::uint64_t{1024} << rng.below(7);
      size += rng.below(static_cast<std::size_t>(size));
    }
    text.clear();
    while (text.size() < size) {
      if (written + text.size() >= next_plant) {
        text += planted_line(rng);
        ++planted;
        next_plant += kPlantEvery;
      } else {
        std::string line = source_line(rng);
        if (holds_planted(line)) continue;
        text += line;
      }
      text.push_back('\n');
    }
    const fs::path file = folder / ((large ? "large_" : "file_") + std::to_string(files) +
                                    std::string(kExtensions[files % std::size(kExtensions)]));
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
    written += text.size();
    ++files;
  }
  std::printf("%zu files, %.1f MB, %zu planted lines\n", files, static_cast<double>(written) / (1 << 20), planted);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "tree" && argc == 4) return make_tree(argv[2], std::stoull(argv[3]));
  if ((mode == "grep" || mode == "grep-whole") && argc >= 4 && argc <= 6)
    return grep_once(argv[2], argv[3], argc >= 5 ? argv[4] : nullptr, argc == 6 ? argv[5] : nullptr,
                     mode == "grep-whole");
  if (mode == "versus" && argc >= 3 && argc <= 5)
    return versus_gnu_grep(argv[2], argc > 3 ? std::atoi(argv[3]) : 5, argc > 4 ? argv[4] : "");
  if (mode == "tree" || mode == "grep" || mode == "grep-whole" || mode == "versus") {
    std::fprintf(stderr,
                 "usage: search_bench tree DIR MEGABYTES | grep[-whole] ROOT PATTERN [INCLUDE [CONTEXT]] | versus ROOT "
                 "[ROUNDS] "
                 "[BASELINE] | [ROOT]\n");
    return 2;
  }
  return compare_with_system_tools(argc > 1 ? argv[1] : "/usr/include/boost");
}
