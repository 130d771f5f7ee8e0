// Command-line grammar: declared once, parsed with CLI11, turned into `Cli`.
#include "cli/cli.hpp"

#include "kernel/text/utf8.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <sstream>

namespace mirvak::cli {
namespace {

// Declares the command grammar for CLI11 and turns argv into either a parsed command or the text
// and status to exit with. A parse builds a fresh Tree, whose options write straight into its
// members while CLI11 reads the arguments. CLI11 reports help, version and usage errors as
// exceptions, which parse_command_line turns into a ParseExit. After a clean parse it answers the
// help subcommand first, and only then lets build_command pick the parsed subcommand and assemble
// its value.
constexpr const char* kAbout = "Local-model-first coding agent for explicit workflows and long tasks";
constexpr const char* kVersion = "mirvak 0.3.1";

// Any value given twice is a usage error: every option is stored once.
CLI::Option* once(CLI::Option* o) { return o->multi_option_policy(CLI::MultiOptionPolicy::Throw); }

// CLI11 keeps a reference to target and writes it during the parse, so target must outlive the
// app's last parse. The group is the heading the option is listed under in the help.
CLI::Option* add_value(CLI::App* app, const std::string& long_name, const std::string& value_name, std::string& target,
                       const std::string& group, bool required) {
  auto* o = app->add_option("--" + long_name, target)->type_name(value_name)->group(group);
  if (required) o->required();
  return once(o);
}

// The target stays nullopt when the option is not given, which is how build_command tells an
// omitted path from a given one.
template <class T>
CLI::Option* add_optional(CLI::App* app, const std::string& long_name, const std::string& value_name,
                          std::optional<T>& target, const std::string& group) {
  return once(app->add_option("--" + long_name, target)->type_name(value_name)->group(group));
}

// Text arguments must be UTF-8; paths may be any bytes.
CLI::Option* text(CLI::Option* o) {
  // A validator accepts by returning an empty string. Any other text is the error message, which
  // reaches the ParseError handler and ends with status 2.
  return o->check(CLI::Validator(
      [](std::string& v) {
        return kernel::text::is_valid_utf8(v) ? std::string() : std::string("invalid UTF-8 was detected");
      },
      "TEXT"));
}

// The grammar together with the storage its options write to. The options refer to these members
// by address, so a Tree must stay where it was constructed; the subcommand pointers belong to app.
struct Tree {
  CLI::App app{kAbout, "mirvak"};
  CLI::App* companion = nullptr;
  CLI::App* run = nullptr;
  CLI::App* trajectory = nullptr;
  CLI::App* workflow = nullptr;
  std::vector<CLI::App*> parents;

  Run run_v;
  workflow::Compile compile;
  workflow::Approve approve;
  workflow::Verify wverify;
  workflow::Diff diff;
  workflow::Rebind rebind;
  trajectory::Export texport;
  trajectory::Verify tverify;
  companion::Connect connect;
  companion::Revoke revoke;
  companion::Serve serve;
  // Path arguments are received as plain text here and become Path values in build_command.
  std::string old_s, new_s, compile_file, compile_out_s, approve_ir, wverify_ir, rebind_file, rebind_ir, journal,
      tverify_file;
  std::optional<std::string> compile_out, workspace, home;

  Tree() {
    app.set_version_flag("-V,--version", kVersion);
    // No subcommand at all is valid and leaves the command absent; two at the top level are an
    // error.
    app.require_subcommand(0, 1);
    // An option a subcommand does not know is not tried on its parent, so `mirvak run hi -V` is a
    // usage error and does not print the version.
    app.fallthrough(false);

    companion = app.add_subcommand("companion", "Connect, serve, revoke, or rotate the Internet companion");
    run = app.add_subcommand("run", "Run a single prompt and exit");
    trajectory = app.add_subcommand("trajectory", "Export or verify content-minimized Agent trajectories");
    workflow = app.add_subcommand("workflow", "NL-to-IR workflow authoring (compile / approve / verify / diff)");
    parents = {companion, trajectory, workflow};
    // Exactly one sub-subcommand is needed under each parent. build_command relies on it when it
    // takes the front of the parsed list without checking for an empty one.
    for (auto* p : parents) p->require_subcommand(1);

    text(once(run->add_option("prompt", run_v.prompt)->type_name("PROMPT")->required()->group("Run")));

    auto* c = workflow->add_subcommand("compile");
    add_value(c, "file", "FILE", compile_file, "Compile", true);
    text(add_value(c, "workflow-id", "WORKFLOW_ID", compile.workflow_id, "Compile", true));
    add_optional(c, "out", "OUT", compile_out, "Compile");
    auto* a = workflow->add_subcommand("approve");
    add_value(a, "ir", "IR", approve_ir, "Approve", true);
    // With overrides disabled, `--yes=false` is refused: the flag is either present or absent.
    a->add_flag("--yes", approve.yes)
        ->group("Approve")
        ->disable_flag_override()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    auto* v = workflow->add_subcommand("verify");
    add_value(v, "ir", "IR", wverify_ir, "Verify", true);
    auto* d = workflow->add_subcommand("diff");
    add_value(d, "old", "OLD", old_s, "Diff", true);
    add_value(d, "new", "NEW", new_s, "Diff", true);
    auto* r = workflow->add_subcommand("rebind");
    add_value(r, "file", "FILE", rebind_file, "Rebind", true);
    add_value(r, "ir", "IR", rebind_ir, "Rebind", true);

    auto* e = trajectory->add_subcommand("export");
    text(add_value(e, "run-id", "RUN_ID", texport.run_id, "Export", true));
    text(add_value(e, "workflow-id", "WORKFLOW_ID", texport.workflow_id, "Export", true));
    text(add_value(e, "requirement-id", "REQUIREMENT_ID", texport.requirement_id, "Export", true));
    add_value(e, "journal", "JOURNAL", journal, "Export", true);
    add_optional(e, "workspace", "WORKSPACE", workspace, "Export");
    add_optional(e, "home", "HOME", home, "Export");
    auto* tv = trajectory->add_subcommand("verify");
    add_value(tv, "file", "FILE", tverify_file, "Verify", true);

    auto* cc = companion->add_subcommand("connect");
    text(add_value(cc, "bridge", "BRIDGE", connect.bridge, "Connect", true));
    auto* cr = companion->add_subcommand("revoke");
    text(once(cr->add_option("device_id", revoke.device_id)->type_name("DEVICE_ID")->required()->group("Revoke")));
    companion->add_subcommand("rotate-key");
    auto* cs = companion->add_subcommand("serve");
    text(add_optional(cs, "session-id", "SESSION_ID", serve.session_id, "Serve"));

    // The generated help subcommand: `mirvak help [COMMAND...]`.
    app.add_subcommand("help", "Print this message or the help of the given subcommand(s)")
        ->allow_extras()
        ->prefix_command();
  }

  // Call only after a successful parse of run, workflow, trajectory or companion. Companion is the
  // untested last case, so any other state, such as a parsed help subcommand, would read the front
  // of an empty list.
  Command build_command() {
    if (run->parsed()) return Run{run_v};
    if (workflow->parsed()) {
      // Names are compared only within their parent, since both workflow and trajectory have a
      // "verify".
      auto* sub = workflow->get_subcommands().front();
      const auto& n = sub->get_name();
      if (n == "compile") {
        compile.file = compile_file;
        if (compile_out) compile.out = Path(*compile_out);
        return WorkflowSub{compile};
      }
      if (n == "approve") return WorkflowSub{workflow::Approve{approve_ir, approve.yes}};
      if (n == "verify") return WorkflowSub{workflow::Verify{wverify_ir}};
      if (n == "diff") return WorkflowSub{workflow::Diff{old_s, new_s}};
      return WorkflowSub{workflow::Rebind{rebind_file, rebind_ir}};
    }
    if (trajectory->parsed()) {
      auto* sub = trajectory->get_subcommands().front();
      if (sub->get_name() == "verify") return TrajectorySub{trajectory::Verify{tverify_file}};
      // The three ids were written into texport by the parser itself; only the paths still need
      // converting.
      texport.journal = journal;
      if (workspace) texport.workspace = Path(*workspace);
      if (home) texport.home = Path(*home);
      return TrajectorySub{texport};
    }
    auto* sub = companion->get_subcommands().front();
    const auto& n = sub->get_name();
    if (n == "connect") return CompanionSub{connect};
    if (n == "revoke") return CompanionSub{revoke};
    if (n == "rotate-key") return CompanionSub{companion::RotateKey{}};
    return CompanionSub{serve};
  }
};

// The help of `app` itself, as CLI11 formats it. `App::help` would answer with the help of the
// subcommand parsed under it, which for `mirvak help` is the help subcommand's own.
std::string help_of(CLI::App* app) { return app->get_formatter()->make_help(app, "", CLI::AppFormatMode::Normal); }

// `words` as one shell word in single quotes.
std::string shell_quoted(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
  // escaped quote and opens it again: don't becomes 'don'\''t'.
  for (const char c : joined) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// `mirvak run fix the bug`: the words after "run" as the one prompt they were meant to be.
std::vector<std::string> run_words(int argc, const char* const* argv) {
  std::vector<std::string> words;
  bool after_run = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Only the first "run" starts the prompt, so `mirvak run run it` gives "run" and "it". A "--"
    // separates arguments and is no part of the prompt.
    if (after_run) {
      if (arg != "--") words.push_back(arg);
    } else if (arg == "run") {
      after_run = true;
    }
  }
  return words;
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(int argc, const char* const* argv) {
  Tree t;
  try {
    // ParseError is the base of the other exceptions caught here, so its handler has to stay last
    // or it would take help and version requests as errors.
    t.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CLI11 reports the help of the subcommand that saw the flag through the parsed chain.
    CLI::App* at = &t.app;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    return ParseExit{0, help_of(at), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, t.app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion&) {
    return ParseExit{0, std::string(kVersion) + "\n", ""};
  } catch (const CLI::RequiredError& e) {
    // A parent given without its sub-subcommand shows its own help as the error.
    for (auto* p : t.parents) {
      if (p->parsed() && p->get_subcommands().empty()) return ParseExit{2, "", help_of(p)};
    }
    // Here App::help is wanted for descending into the parsed subcommand: `mirvak run` without a
    // prompt shows the help of run.
    return ParseExit{2, "", std::string("error: ") + e.what() + "\n\n" + t.app.help()};
  } catch (const CLI::ExtrasError& e) {
    std::ostringstream usage;
    const auto words = t.run->parsed() ? run_words(argc, argv) : std::vector<std::string>{};
    // For `mirvak run fix the bug`, "fix" fills the prompt and the rest are extras, so the message
    // suggests 'fix the bug'. A word with a leading dash may be a mistyped option, which quoting
    // would hide. The empty check matters because none_of holds for an empty list, as with other
    // subcommands.
    const bool plain_words = !words.empty() && std::none_of(words.begin(), words.end(),
                                                            [](const std::string& w) { return w.starts_with('-'); });
    if (plain_words) {
      // The prompt came in several words: the shell split it.
      usage << "error: the prompt is one argument: quote it, as in mirvak run " << shell_quoted(words) << "\n";
    } else {
      usage << "error: " << e.what() << "\n";
    }
    usage << "\nFor more information, try '--help'.\n";
    return ParseExit{2, "", usage.str()};
  } catch (const CLI::ParseError& e) {
    CLI::App* at = &t.app;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    std::ostringstream usage;
    usage << "error: " << e.what() << "\n\nFor more information, try '--help'.\n";
    return ParseExit{2, "", usage.str()};
  }

  // This must come before build_command, which has no case for help. `mirvak help workflow diff`
  // walks from the app to workflow to diff; without words it stays at the app.
  if (auto* h = t.app.get_subcommand("help"); h->parsed()) {
    CLI::App* at = &t.app;
    for (const auto& name : h->remaining()) {
      CLI::App* next = nullptr;
      try {
        // CLI11 throws for an unknown name, which leaves next null and leads to the error below.
        next = at->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (next == nullptr) {
        return ParseExit{2, "", "error: unrecognized subcommand '" + name + "'\n"};
      }
      at = next;
    }
    return ParseExit{0, help_of(at), ""};
  }

  Cli cli;
  // The subcommand found here is one of the four build_command handles, as help has already
  // returned.
  if (!t.app.get_subcommands().empty()) cli.command = t.build_command();
  return cli;
}

}  // namespace mirvak::cli
