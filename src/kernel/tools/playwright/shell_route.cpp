// Recognising Playwright runs in shell command text.
#include "kernel/tools/playwright/shell_route.hpp"

#include <deque>
#include <vector>

#include "kernel/json/value_tree.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/playwright/ascii_text.hpp"
#include "kernel/tools/playwright/file_facts.hpp"
#include "kernel/tools/playwright/result.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

// Decides from the text of a shell command whether it would run Playwright, without running
// anything. The command is taken line by line: here-document bodies are skipped, and each other
// line is cut into segments and every segment into lower-cased words. The word lists are searched
// for a direct or package-runner call first, and only then for package-manager "run" scripts,
// whose text is looked up in the workspace's package.json. The bash check at the end turns a
// finding into a route diagnostic.
struct PendingHeredoc {
  std::string delimiter;
  bool strip_tabs = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n' || c == '\v'; }

/// Splits one line at unquoted, unescaped ";", "|" and "&"; an unquoted "#" at the start or after
/// white space ends the line.
std::vector<std::string> segments_of(std::string_view line) {
  std::vector<std::string> out;
  std::string current;
  char quote = 0;
  bool escaped = false;
  // Empty pieces are dropped, so "a && b", which is cut at both ampersands, gives just "a" and
  // "b".
  const auto flush = [&] {
    const std::string_view t = trim_blank(current);
    if (!t.empty()) out.emplace_back(t);
    current.clear();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // The character after a backslash is copied unexamined, so "\;" does not split and an escaped
    // quote opens nothing.
    if (escaped) {
      current += c;
      escaped = false;
      continue;
    }
    if (quote != 0) {
      // As in the shell, a backslash escapes inside double quotes but is an ordinary character
      // inside single quotes.
      if (c == '\\' && quote == '"') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
      current += c;
      continue;
    }
    if (c == '\\') {
      escaped = true;
      current += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      // Quote marks stay in the segment; `arguments_of` trims them from the ends of the words.
      current += c;
    } else if (c == '#' && (i == 0 || is_blank(line[i - 1]))) {
      // Only the comment is lost: the flush after the loop still emits what stood before the "#".
      break;
    } else if (c == ';' || c == '|' || c == '&') {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  return out;
}

// True when a shell variable name stands before the first "=": "CI=1" passes, while "=x", "1a=2"
// and "--grep=x" do not.
bool is_assignment(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(word[0])) return false;
  for (std::size_t i = 1; i < eq; ++i) {
    if (!letter(word[i]) && !(word[i] >= '0' && word[i] <= '9')) return false;
  }
  return true;
}

// Reduces "/usr/bin/npx" to "npx", so a program is recognised whatever folder it is called from.
// The result views into `word` and must not outlive it.
std::string_view last_part(std::string_view word) {
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// The lower-cased words of a segment from its program name on. Words are cut at white space even
// inside quotes, then stripped of quotes and brackets at both ends. "CI=1 env -i A=b npx
// Playwright test" gives "npx", "playwright", "test".
std::vector<std::string> arguments_of(std::string_view segment) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < segment.size()) {
    while (i < segment.size() && is_blank(segment[i])) ++i;
    const std::size_t start = i;
    while (i < segment.size() && !is_blank(segment[i])) ++i;
    std::string_view word = segment.substr(start, i - start);
    constexpr std::string_view kTrim = "\"'(),;[]{}";
    while (!word.empty() && kTrim.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kTrim.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    // Trailing white space or a word made up only of trimmed characters leaves nothing to add.
    // Lower case is needed because the later comparisons use lower-case literals.
    if (!word.empty()) words.push_back(ascii_lower(word));
  }
  std::size_t k = 0;
  while (k < words.size() && is_assignment(words[k])) ++k;
  // "env" may carry options and assignments of its own before the real program, so both are
  // skipped after it.
  if (k < words.size() && last_part(words[k]) == "env") {
    ++k;
    while (k < words.size() && (words[k].starts_with('-') || is_assignment(words[k]))) ++k;
  }
  // A segment of assignments alone leaves `k` at the end and gives an empty list, which the caller
  // drops.
  return {words.begin() + static_cast<std::ptrdiff_t>(k), words.end()};
}

/// The here-document delimiters a line opens, in order.
std::vector<PendingHeredoc> heredocs_of(std::string_view line) {
  // Quotes, escapes and comments are tracked as in `segments_of`, so a "<<" inside any of them
  // opens no document.
  std::vector<PendingHeredoc> out;
  char quote = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (quote != 0) {
      if (c == '\\' && quote == '"') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\\') {
      escaped = true;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == '#' && (i == 0 || is_blank(line[i - 1]))) break;
    if (c != '<' || i + 1 >= line.size() || line[i + 1] != '<') continue;
    // "<<<" has no body on the following lines; queueing a delimiter for it would swallow the
    // commands after it.
    if (i + 2 < line.size() && line[i + 2] == '<') {
      i += 2;  // a here-string
      continue;
    }
    std::size_t j = i + 2;
    PendingHeredoc doc;
    if (j < line.size() && line[j] == '-') {
      doc.strip_tabs = true;
      ++j;
    }
    while (j < line.size() && is_blank(line[j])) ++j;
    // A quoted delimiter may contain blanks and ends at the matching quote, or at the end of the
    // line when there is none.
    if (j < line.size() && (line[j] == '\'' || line[j] == '"')) {
      const char q = line[j];
      const auto close = line.find(q, j + 1);
      const std::size_t end = close == std::string_view::npos ? line.size() : close;
      doc.delimiter = std::string(line.substr(j + 1, end - j - 1));
      j = close == std::string_view::npos ? line.size() : close + 1;
    } else {
      // An unquoted delimiter also ends at an operator: "cat <<EOF; ls" gives "EOF".
      const std::size_t start = j;
      while (j < line.size() && !is_blank(line[j]) &&
             std::string_view("&;<>|").find(line[j]) == std::string_view::npos) {
        ++j;
      }
      doc.delimiter = std::string(line.substr(start, j - start));
    }
    if (!doc.delimiter.empty()) out.push_back(std::move(doc));
    // The loop's own increment then lands on `j`, just past the delimiter, so a second "<<" on the
    // same line is found too.
    i = j == 0 ? 0 : j - 1;
  }
  return out;
}

bool is_playwright_executable(std::string_view word) {
  return word == "playwright" || word == "playwright.cmd" || word == "playwright.exe";
}

bool is_playwright_package(std::string_view word) {
  return is_playwright_executable(word) || word == "@playwright/test" || word.starts_with("playwright@") ||
         word.starts_with("@playwright/test@") || word.starts_with("@playwright/");
}

bool is_package_manager(std::string_view word) {
  return word == "bun" || word == "npm" || word == "pnpm" || word == "yarn";
}

// Whether the words call Playwright by its own name or through a package runner. For a runner the
// first word that is not an option decides: "npx --yes playwright test" and "npm exec --
// playwright test" count, "npx eslint playwright" does not.
bool is_explicit(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string_view program = last_part(words[0]);
  if (is_playwright_executable(program)) return true;
  std::size_t first_candidate = 0;
  if (program == "npx" || program == "bunx") {
    first_candidate = 1;
  } else if (is_package_manager(program) && words.size() > 1 &&
             (words[1] == "x" || words[1] == "exec" || words[1] == "dlx")) {
    first_candidate = 2;
  } else {
    return false;
  }
  for (std::size_t i = first_candidate; i < words.size(); ++i) {
    if (words[i].starts_with('-')) continue;
    return is_playwright_package(words[i]);
  }
  return false;
}

// A missing, irregular, oversized, unreadable or malformed package.json all give nothing, which
// the caller treats as having no scripts.
std::optional<nlohmann::json> workspace_package_json(std::string_view workspace) {
  const std::string path = join_path(workspace, "package.json");
  const auto facts = stat_path(path);
  if (!facts || !facts->regular || facts->size > kPackageJsonLimit) return std::nullopt;
  // The limit is passed again because the file can grow between the size check and the read.
  auto bytes = read_file_bounded(path, kPackageJsonLimit);
  if (!bytes) return std::nullopt;
  auto value = kernel::json::parse_value(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<std::string> resolve_playwright_command(std::string_view command, std::string_view workspace) {
  // One line can open several here-documents; their bodies follow in the order of opening, so only
  // the front delimiter is compared.
  std::deque<PendingHeredoc> pending;
  std::vector<std::vector<std::string>> lists;
  std::string_view rest = command;
  bool more = !command.empty();
  while (more) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    more = end != std::string_view::npos;
    rest = more ? rest.substr(end + 1) : std::string_view{};
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Body lines never reach `segments_of`, so a Playwright command merely written to a file
    // through a here-document is not reported.
    if (!pending.empty()) {
      std::string_view body = line;
      if (pending.front().strip_tabs) {
        while (body.starts_with('\t')) body.remove_prefix(1);
      }
      if (body == pending.front().delimiter) pending.pop_front();
      continue;
    }
    for (const auto& segment : segments_of(line)) {
      auto words = arguments_of(segment);
      if (!words.empty()) lists.push_back(std::move(words));
    }
    // Queued after the line's own segments are taken, since the opening line is itself a command
    // and its body starts on the next line.
    for (auto& doc : heredocs_of(line)) pending.push_back(std::move(doc));
  }

  // All lists are tried before any script, so "npm run e2e; npx playwright test" is reported as
  // explicit and package.json is not read.
  for (const auto& words : lists) {
    if (is_explicit(words)) return "explicit_playwright_command";
  }
  std::vector<std::string> scripts;
  for (const auto& words : lists) {
    // "npm run e2e" contributes the script name "e2e".
    if (words.size() >= 3 && is_package_manager(last_part(words[0])) && words[1] == "run") {
      scripts.push_back(words[2]);
    }
  }
  if (scripts.empty()) return std::nullopt;
  const auto package = workspace_package_json(workspace);
  if (!package || !package->is_object()) return std::nullopt;
  const auto found = package->find("scripts");
  if (found == package->end() || !found->is_object()) return std::nullopt;
  for (const auto& name : scripts) {
    const auto script = found->find(name);
    if (script != found->end() && script->is_string() &&
        ascii_lower(script->get_ref<const std::string&>()).find("playwright") != std::string::npos) {
      return "playwright_package_script";
    }
  }
  return std::nullopt;
}

std::optional<model::ToolRouteDiagnostic> playwright_route_diagnostic(std::string_view tool_name,
                                                                      const nlohmann::json& arguments,
                                                                      const model::ToolContext& context) {
  if (tool_name != "bash" || !arguments.is_object()) return std::nullopt;
  const auto command = arguments.find("command");
  if (command == arguments.end() || !command->is_string()) return std::nullopt;
  auto finding = resolve_playwright_command(command->get_ref<const std::string&>(), context.workspace_root);
  if (!finding) return std::nullopt;
  // The fields are filled by position, so their order must follow the declaration of
  // `ToolRouteDiagnostic`. The last one carries which kind of match was found.
  return model::ToolRouteDiagnostic{std::string(kExecutorInstruction),
                                    "exclusive_tool_required",
                                    std::string(kToolName),
                                    std::string(kToolName),
                                    "bash",
                                    std::move(*finding)};
}

}  // namespace mirvak::kernel::tools::playwright
