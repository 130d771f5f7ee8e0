// One writer per session, and records that a crash, a size limit or a flood leaves behind never lock
// the user out: the built program against the test model server, HOME in a private folder.
#include "adapters/fs_event_store.hpp"
#include "e2e/damaged_records.hpp"
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "e2e/told_once.hpp"
#include "support/answer_gate.hpp"
#include "support/model_server.hpp"
#include "support/nobody.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Reply;
using test_support::SseStream;

std::vector<std::string> lines_of_file(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class SessionRecords : public ReplFixture {
 protected:
  ProgramResult mirvak(std::vector<std::string> args, std::string input = "", ProgramOptions opts = {}) {
    opts.cwd = workspace.string();
    opts.stdin_text = std::move(input);
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
    opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE"};
    return run_program(args, opts);
  }
  ProgramResult repl(std::string input) { return mirvak({}, std::move(input)); }

  // A REPL (or the command `args`) run as nobody, everything under the test root handed to that user first
  // (the test is root).
  ProgramResult as_nobody(const std::string& input, std::vector<std::string> args = {}) {
    EXPECT_EQ(test_support::hand_to_nobody(root.path()), "");
    ProgramOptions opts;
    opts.run_as_id = test_support::kNobodyId;
    return mirvak(std::move(args), input, opts);
  }

  // With every earlier session removed, the session a REPL's one answered line makes, or empty.
  std::string only_session() {
    fs::remove_all(home / "sessions");
    server.push(test_support::streamed_text_answer("First."));
    const auto r = repl("hello\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto made = sessions();
    EXPECT_EQ(made.size(), 1u);
    return r.exit_code == 0 && made.size() == 1 ? *made.begin() : std::string();
  }

  std::set<std::string> sessions() const {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "sessions", ec)) found.insert(e.path().filename().string());
    return found;
  }

  // A session whose tool output went to a content blob: one grep whose lines found run past the inline limit. Its
  // id and the blob's folder.
  std::pair<std::string, fs::path> session_with_a_blob() {
    std::string text;
    for (int n = 1; text.size() < 40000; ++n) text += "line " + std::to_string(n) + ": the quick brown fox\n";
    root.write("ws/big/lines.txt", text);
    server.push(test_support::streamed_tool_call("grep", R"({"pattern":"fox","path":"big"})", "call_1"));
    server.push(test_support::streamed_text_answer("First."));
    const auto r = repl("read it\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto ids = sessions();
    EXPECT_EQ(ids.size(), 1u);
    if (ids.size() != 1) return {};
    const std::string id = *ids.begin();
    std::vector<fs::path> blobs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "sessions" / id / "content-blobs", ec)) blobs.push_back(e.path());
    EXPECT_EQ(blobs.size(), 1u) << "the lines found were stored as a blob";
    return {id, blobs.empty() ? fs::path() : blobs.front()};
  }

  // Changes one byte of `blob`'s content in place, its length kept: what the model call says of it.
  static std::string change_a_byte(const fs::path& blob) {
    std::string content = read_file(blob / "content");
    content[10] = content[10] == 'x' ? 'y' : 'x';
    write_bytes(blob / "content", content);
    return "validate durable content " + blob.filename().string() +
           ": blob integrity failure: blob digest mismatch: " + (blob / "content").string();
  }

  // Two starts after damage that leaves session `old_id` unable to go on (`expect_told_once_and_left`).
  void expect_left_for_a_new_session(const std::string& old_id, const std::string& told) {
    expect_told_once_and_left(server, home / "sessions", [this](std::string input) { return repl(std::move(input)); },
                              old_id, told);
  }

  // The user texts the journal of `folder` holds, in order.
  static std::vector<std::string> journaled_user_texts(const fs::path& folder) {
    std::vector<std::string> texts;
    for (const auto& line : lines_of_file(folder / "journal.jsonl")) {
      const auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!entry.is_object()) continue;
      const auto payload = entry.value("payload", nlohmann::json::object());
      if (payload.is_object() && payload.value("role", "") == "user" && payload["content"].is_string()) {
        texts.push_back(payload["content"].get<std::string>());
      }
    }
    return texts;
  }
};

// A REPL started while `mirvak run` streams into its session finds the session held: it leaves it to
// the run and starts its own. Both records stay whole, and every later start works.
TEST_F(SessionRecords, AReplStartedBesideARunLeavesTheRunsSessionToIt) {
  test_support::AnswerGate released;
  server.push(Reply::stream(SseStream()
                                .role()
                                .text("The run ")
                                .hold_until(released.released())
                                .text("ends.")
                                .finish("stop")
                                .done()));
  server.push(test_support::streamed_text_answer("The REPL answers."));

  ProgramResult ran;
  std::thread runner([&] {
    ProgramOptions opts;
    opts.timeout_seconds = 60;
    ran = mirvak({"run", "stream slowly"}, "", opts);
  });
  struct Release {
    test_support::AnswerGate& gate;
    std::thread& thread;
    ~Release() {
      gate.release();
      if (thread.joinable()) thread.join();
    }
  } release{released, runner};

  ASSERT_TRUE(server.wait_until([](const auto& log) {
    return std::any_of(log.begin(), log.end(), [](const auto& r) { return r.path.ends_with("/chat/completions"); });
  }, 30s));
  ASSERT_EQ(sessions().size(), 1u);
  const std::string run_id = *sessions().begin();

  const auto r = repl("hello\n");
  released.release();
  runner.join();

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[mirvak] latest session " + run_id +
                       " is unavailable: contended (another mirvak holds it); starting a new session\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("resumed latest session"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("The REPL answers."), std::string::npos) << r.out;
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_NE(ran.out.find("The run ends."), std::string::npos) << ran.out;

  ASSERT_EQ(sessions().size(), 2u);
  for (const auto& id : sessions()) {
    const fs::path folder = home / "sessions" / id;
    const auto tip = adapters::read_tip(folder / "log.jsonl");
    EXPECT_TRUE(tip.has_value()) << id << ": " << (tip ? "" : tip.error().to_string());
    const auto texts = journaled_user_texts(folder);
    EXPECT_EQ(texts, std::vector<std::string>{id == run_id ? "stream slowly" : "hello"}) << id;
  }

  server.push(test_support::streamed_text_answer("Later."));
  const auto later = repl("later\n");
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_NE(later.err.find("resumed latest session"), std::string::npos) << later.err;
}

// Runs started together on one home each get their own session: none is refused as if another held it
// (a sweep of abandoned folders by one must never hold the lock of another's brand-new folder).
TEST_F(SessionRecords, ManyRunsStartedTogetherOnOneHomeAllSucceed) {
  constexpr int kAtOnce = 8;
  constexpr int kRounds = 5;
  for (int i = 0; i < kAtOnce * kRounds; ++i) server.push(test_support::streamed_text_answer("Done."));
  int sessions_made = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<ProgramResult> results(kAtOnce);
    std::vector<std::thread> runs;
    for (int i = 0; i < kAtOnce; ++i) runs.emplace_back([&, i] { results[i] = mirvak({"run", "at once"}); });
    for (auto& run : runs) run.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find("Done."), std::string::npos) << r.out;
    }
    sessions_made += kAtOnce;
    EXPECT_EQ(sessions().size(), static_cast<std::size_t>(sessions_made));
  }
}

// An event log that does not verify is treated as a journal that does not read: the session is left as
// it is, a notice names the file and the line, and a new session starts, every time.
TEST_F(SessionRecords, ADamagedEventLogLeavesTheSessionAndStartsANewOne) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(std::vector<std::string>)> damage;
    std::string error;  // what the notice says after the log's path
  };
  const std::vector<Case> cases = {
      {"a junk middle line",
       [](std::vector<std::string> lines) {
         lines.insert(lines.begin() + 1, "this is not an envelope");
         return lines;
       },
       "chain broken at line 2: malformed envelope: "},
      {"a line left out",
       [](std::vector<std::string> lines) {
         lines.erase(lines.begin() + 1);
         return lines;
       },
       "chain broken at line 2: expected offset 2, got 3"},
      {"a line written twice",
       [](std::vector<std::string> lines) {
         lines.insert(lines.begin() + 2, lines[1]);
         return lines;
       },
       "chain broken at line 3: expected offset 3, got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_id = only_session();
    ASSERT_FALSE(old_id.empty());
    const fs::path log = home / "sessions" / old_id / "log.jsonl";
    const auto lines = lines_of_file(log);
    ASSERT_GE(lines.size(), 3u);
    std::string damaged;
    for (const auto& line : c.damage(lines)) damaged += line + "\n";
    write_bytes(log, damaged);
    const std::string journal = read_file(home / "sessions" / old_id / "journal.jsonl");

    for (int start = 0; start < 2; ++start) {
      server.push(test_support::streamed_text_answer("Fresh."));
      const auto r = repl("again\n");
      ASSERT_EQ(r.exit_code, 0) << r.err;
      if (start == 0) {
        const std::string notice = "[mirvak] latest session " + old_id + " cannot continue: " + log.string() + ": ";
        EXPECT_NE(r.err.find(notice + c.error), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("; starting a new session\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("resumed latest session"), std::string::npos) << r.err;
      } else {
        // The new session is the latest now, and it goes on.
        EXPECT_NE(r.err.find("resumed latest session"), std::string::npos) << r.err;
      }
      EXPECT_NE(r.out.find("Fresh."), std::string::npos) << r.out;
    }
    EXPECT_EQ(sessions().size(), 2u);
    EXPECT_EQ(read_file(log), damaged) << "the damaged session is left as it is";
    EXPECT_EQ(read_file(home / "sessions" / old_id / "journal.jsonl"), journal);
  }
}

// Records that read but break the session's rules are left as they are, as a line that does not read is:
// a journal that repeats an entry's id with other content, an event-log line sealed over an event this
// program cannot read (a newer program's kind). The notice names the file and the line, a new session
// starts, and the start after it resumes the new session.
TEST_F(SessionRecords, RecordsThatBreakTheSessionsRulesLeaveItForANewOne) {
  for (const auto& c : {repeated_journal_entry(), unknown_event_sealed()}) {
    SCOPED_TRACE(c.name);
    const std::string old_id = only_session();
    ASSERT_FALSE(old_id.empty());
    const fs::path file = home / "sessions" / old_id / c.file;
    auto lines = lines_of_file(file);
    const std::string error = c.damage(lines);
    std::string damaged;
    for (const auto& line : lines) damaged += line + "\n";
    write_bytes(file, damaged);

    expect_left_for_a_new_session(old_id, file.string() + ": " + error);
    EXPECT_EQ(sessions().size(), 2u);
    EXPECT_EQ(read_file(file), damaged) << "the damaged session is left as it is";
  }
}

// A journal that breaks the session's rules twice (a changed repeat, then a preparation after its receipt)
// is named by the line of the breach whose text the notice gives, never one line with another's text.
TEST_F(SessionRecords, ANoticePairsTheJournalLineWithItsOwnBreach) {
  server.push(test_support::streamed_tool_call("bash", R"({"command":"echo hi"})", "call_1"));
  server.push(test_support::streamed_text_answer("First."));
  ASSERT_EQ(mirvak({"run", "say hi"}).exit_code, 0);
  ASSERT_EQ(sessions().size(), 1u);
  const std::string old_id = *sessions().begin();
  const fs::path journal = home / "sessions" / old_id / "journal.jsonl";
  auto lines = lines_of_file(journal);
  const std::string error = repeat_then_preparation_after_receipt().damage(lines);
  std::string damaged;
  for (const auto& line : lines) damaged += line + "\n";
  write_bytes(journal, damaged);

  server.push(test_support::streamed_text_answer("Fresh."));
  const auto r = repl("again\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[mirvak] latest session " + old_id + " cannot continue: " + journal.string() + ": " + error +
                       "; starting a new session\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(journal), damaged);
}

// A session file that is gone or junk is found when the session is opened: the notice names it and
// what is wrong, once, a new session starts, and what is left of the old one stays as it is. An event
// log gone beside the journal is never begun again in the middle of the session.
TEST_F(SessionRecords, AMissingOrJunkSessionFileIsToldOnceAndANewSessionStarts) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> junk;  // none: the file is removed
    std::string what;
  };
  const std::vector<Case> cases = {
      {"a deleted journal", "journal.jsonl", std::nullopt,
       "missing beside an event log that holds the session's events"},
      {"a deleted event log", "log.jsonl", std::nullopt, "missing beside a journal that holds entries"},
      {"a junk session kind", "session_kind", "\x7f\x7f", "holds no session kind"},
      {"an emptied journal", "journal.jsonl", "", "empty beside an event log that holds the session's events"},
      {"an emptied event log", "log.jsonl", "", "empty beside a journal that holds entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_id = only_session();
    ASSERT_FALSE(old_id.empty());
    const fs::path folder = home / "sessions" / old_id;
    if (c.junk) {
      write_bytes(folder / c.file, *c.junk);
    } else {
      fs::remove(folder / c.file);
    }
    std::map<std::string, std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.is_regular_file() && e.path().filename() != "session.lock") left[e.path().filename()] = read_file(e.path());
    }

    for (int start = 0; start < 2; ++start) {
      server.push(test_support::streamed_text_answer("Fresh."));
      const auto r = repl("again\n");
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find("Fresh."), std::string::npos) << r.out;
      const std::string notice = "[mirvak] latest session " + old_id + " cannot continue: " +
                                 (folder / c.file).string() + ": " + c.what + "; starting a new session\n";
      EXPECT_EQ(r.err.find(notice) != std::string::npos, start == 0) << r.err;
      EXPECT_EQ(r.err.find("resumed latest session") == std::string::npos, start == 0) << r.err;
    }
    EXPECT_EQ(sessions().size(), 2u);
    if (!c.junk) {
      EXPECT_FALSE(fs::exists(folder / c.file)) << "nothing begins the removed file again";
    }
    for (const auto& [name, bytes] : left) EXPECT_EQ(read_file(folder / name), bytes) << name;
  }
}

// A journal or event log in which not one line of its format is left (zero-filled at its length, as some
// file systems leave a file a crash caught, or junk without a line end) beside a partner that holds the
// session is refused as an emptied one is: told once by its file, a new session starts, and every file of
// the old one stays as it was, nothing set aside as a torn line.
TEST_F(SessionRecords, AJournalOrLogWithoutALineOfItsFormatIsToldByItsFile) {
  struct Case {
    const char* name;
    const char* file;
    bool zeros;  // else junk
    std::string what;
  };
  const std::vector<Case> cases = {
      {"a zero-filled journal", "journal.jsonl", true, "zero-filled beside an event log that holds the session's events"},
      {"a journal of junk", "journal.jsonl", false,
       "junk without a line end beside an event log that holds the session's events"},
      {"a zero-filled event log", "log.jsonl", true, "zero-filled beside a journal that holds entries"},
      {"an event log of junk", "log.jsonl", false, "junk without a line end beside a journal that holds entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_id = only_session();
    ASSERT_FALSE(old_id.empty());
    const fs::path folder = home / "sessions" / old_id;
    const auto size = fs::file_size(folder / c.file);
    write_bytes(folder / c.file, c.zeros ? std::string(size, '\0') : std::string("\x8f\x01 no record, no line end"));
    std::map<std::string, std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.is_regular_file() && e.path().filename() != "session.lock") left[e.path().filename()] = read_file(e.path());
    }

    expect_left_for_a_new_session(old_id, (folder / c.file).string() + ": " + c.what);
    for (const auto& [name, bytes] : left) EXPECT_EQ(read_file(folder / name), bytes) << name;
    EXPECT_FALSE(fs::exists(folder / (std::string(c.file) + ".torn")));
  }
}

// A session file the session cannot be rebuilt without, standing as another kind of file (a FIFO, a link,
// a folder), never holds a start: the first start tells it once by its path and kind, without waiting on it
// or following it, and starts a new session; the next resumes that one. What is there is left as it is, and a linked log gets nothing. A
// FIFO in place of another workspace's session's marker holds no start here either.
TEST_F(SessionRecords, AFileOfAnotherKindIsToldOnceWithoutWaitingAndANewSessionStarts) {
  enum class Kind { fifo, link, folder };
  struct Case {
    std::string file;
    Kind kind;
    std::string what;  // after the path
  };
  const std::vector<Case> cases = {
      {"session_kind", Kind::fifo, "not a regular file (a FIFO)"},
      {"session_kind", Kind::link, "not a regular file (a symbolic link)"},
      {"contract.log", Kind::folder, "Is a directory"},
      {"contract.log", Kind::link, "not a regular file (a symbolic link)"},
      {"contract.log", Kind::fifo, "not a regular file (a FIFO)"},
      {"content-blobs", Kind::link, "not a folder (a symbolic link)"},
      {"log.jsonl", Kind::fifo, "io: not a regular file (a FIFO)"},
      {"log.jsonl", Kind::link, "io: not a regular file (a symbolic link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.kind == Kind::fifo ? " as a FIFO" : c.kind == Kind::link ? " as a link" : " as a folder"));
    const std::string old_id = only_session();
    ASSERT_FALSE(old_id.empty());
    const fs::path folder = home / "sessions" / old_id;
    const fs::path file = folder / c.file;
    const fs::path moved = root.path() / ("moved-" + c.file);
    fs::remove_all(moved);
    if (fs::exists(file)) fs::rename(file, moved);
    if (c.kind == Kind::fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    if (c.kind == Kind::folder) fs::create_directory(file);
    if (c.kind == Kind::link) {
      if (!fs::exists(moved)) write_bytes(moved, "");
      fs::create_symlink(moved, file);
    }
    const bool moved_folder = fs::is_directory(moved);
    const std::string outside = moved_folder ? std::string() : read_file(moved);

    const std::string told = c.file == "session_kind" ? "read session kind " + file.string() + ": " + c.what
                                                      : file.string() + ": " + c.what;
    expect_left_for_a_new_session(old_id, told);
    EXPECT_EQ(sessions().size(), 2u);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << "left as it is";
    if (!moved_folder && fs::exists(moved)) {
      EXPECT_EQ(read_file(moved), outside) << "nothing reached the link's target";
    }
  }

  // Another workspace's session, its marker a FIFO: its journal tells whose it is, and nothing waits.
  fs::remove_all(home / "sessions");
  const fs::path other = root.path() / "other-ws";
  fs::create_directories(other);
  server.push(test_support::streamed_text_answer("Other."));
  ProgramOptions in_other;
  in_other.cwd = other.string();
  in_other.stdin_text = "hello\n";
  in_other.env_overrides = {{"HOME", root.path().string()}, {"XDG_RUNTIME_DIR", run_dir.string()}};
  in_other.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE"};
  ASSERT_EQ(run_program({}, in_other).exit_code, 0);
  ASSERT_EQ(sessions().size(), 1u);
  const fs::path marker = home / "sessions" / *sessions().begin() / "workspace";
  fs::remove(marker);
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  server.push(test_support::streamed_text_answer("Here."));
  ProgramOptions bounded;
  bounded.timeout_seconds = 30;
  const auto r = mirvak({}, "hello\n", bounded);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Here."), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("cannot continue"), std::string::npos) << r.err;
}

// A side question Ctrl-C cut before its answer came is over once its REPL is gone: the next start says so
// once and opens on the main conversation, where its plain line goes to the model as the main prompt
// instead of being refused as a second side question; the journal records the question as not answered.
TEST_F(SessionRecords, ASideQuestionItsReplLeftWaitingIsOverAtTheNextStart) {
  server.push(Reply::hang());
  ProgramOptions cut;
  cut.stdin_later = {{[] { return true; }, "/side what is x?\n"}, {[] { return false; }, ""}};
  cut.interrupt_when = [&] { return !server.chat_requests().empty(); };
  const auto asked = mirvak({}, "", cut);
  ASSERT_EQ(sessions().size(), 1u) << asked.err;
  const fs::path folder = home / "sessions" / *sessions().begin();

  const std::string notice = "[mirvak] the side question was not answered: the mirvak that asked it ended; main "
                             "selected\n";
  for (int start = 0; start < 2; ++start) {
    server.push(test_support::streamed_text_answer("Main."));
    const auto r = repl("hello\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find(notice) != std::string::npos, start == 0) << r.err;
    EXPECT_EQ(r.out.find("[side] wait for the current answer"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Main."), std::string::npos) << r.out;
  }
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 3u);
  const auto& main_request = sent[1].json.value();
  EXPECT_EQ(main_request["messages"].back()["content"], "hello") << main_request.dump();
  EXPECT_EQ(main_request.dump().find("isolated side chat"), std::string::npos) << "a main request";

  std::vector<std::string> side_facts;
  for (const auto& line : lines_of_file(folder / "journal.jsonl")) {
    const auto payload = nlohmann::json::parse(line)["payload"];
    const std::string type = payload.value("type", "");
    if (type == "side_chat_failed") side_facts.push_back(type + ": " + payload.value("error", ""));
    if (type == "side_chat_selected") side_facts.push_back(type + ": " + payload["selected"].dump());
  }
  EXPECT_EQ(side_facts, (std::vector<std::string>{"side_chat_failed: not answered: the mirvak that asked it ended",
                                                  "side_chat_selected: false"}));
}

// What a kill left half-made in a session that is never opened again (a newer one is the latest) goes when
// any start opens the home's sessions: a blob folder a put was building, and a metadata temporary nothing
// changed for two minutes. Never while a put runs: a pending folder under a held blob store stays.
TEST_F(SessionRecords, WhatAKillLeftInAnySessionOfTheHomeGoesAtTheNextStart) {
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "mirvak run" : "the REPL");
    const std::string killed = only_session();
    ASSERT_FALSE(killed.empty());
    const fs::path folder = home / "sessions" / killed;
    const fs::path pending = folder / "content-blobs" / ".pending-00000000-0000-4000-8000-000000000001";
    root.write(fs::relative(pending / "content", root.path()).string(), std::string(70000, 'x'), 0600);
    const fs::path temporary = folder / ".model.00000000-0000-4000-8000-000000000002.tmp";
    root.write(fs::relative(temporary, root.path()).string(), "test-model", 0600);
    fs::last_write_time(temporary, fs::file_time_type::clock::now() - std::chrono::minutes(10));
    // A put under way in the killed session's store holds its lock: nothing of it goes, while a newer
    // session of the same workspace starts, the one the REPL resumes from then on.
    {
      const int held = ::open((folder / "content-blobs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_SH), 0);
      server.push(test_support::streamed_text_answer("Newer."));
      EXPECT_EQ(mirvak({"run", "newer"}).exit_code, 0);
      ::close(held);
      EXPECT_TRUE(fs::exists(pending / "content")) << "a running put's folder stays";
      EXPECT_FALSE(fs::exists(temporary));
    }
    server.push(test_support::streamed_text_answer("Once more."));
    const auto r = headless ? mirvak({"run", "once more"}) : repl("once more\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_TRUE(fs::exists(folder / "journal.jsonl")) << "the session itself stays";
  }
}

// A full disk while a new session's markers are written (a file-size limit here) ends the run with an
// error naming the marker, as every other store names its file.
TEST_F(SessionRecords, AFailedMarkerWriteNamesTheMarker) {
  ProgramOptions opts;
  opts.file_size_limit = 8;
  const auto r = mirvak({"run", "hello"}, "", opts);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  ASSERT_EQ(sessions().size(), 1u);
  const fs::path marker = home / "sessions" / *sessions().begin() / "workspace";
  EXPECT_NE(r.err.find("write session workspace marker: persist private session metadata " + marker.string() +
                       ": File too large\n"),
            std::string::npos)
      << r.err;
}

// Damage under a session's content blobs (a content cut, deleted or not a file, a metadata file that does
// not read) is found when the session opens: a notice names the file and what is wrong with it, the
// session is left as it is and a new one starts, and the start after that resumes the new one.
TEST_F(SessionRecords, ADamagedContentBlobIsFoundWhenTheSessionOpens) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& blob)> damage;
    std::function<std::string(const fs::path& blob)> error;  // what the notice says after "cannot continue: "
  };
  const std::vector<Case> cases = {
      {"a content cut short",
       [](const fs::path& blob) { fs::resize_file(blob / "content", 100); },
       [](const fs::path& blob) {
         return "content blob store: blob integrity failure: blob length mismatch: " + (blob / "content").string();
       }},
      {"a content deleted", [](const fs::path& blob) { fs::remove(blob / "content"); },
       [](const fs::path& blob) {
         return "content blob store: blob is missing: " + (blob / "content").string() + ": No such file";
       }},
      {"a content that is no file",
       [](const fs::path& blob) {
         fs::remove(blob / "content");
         fs::create_directory(blob / "content");
       },
       [](const fs::path& blob) {
         return "content blob store: blob integrity failure: " + (blob / "content").string() +
                " is not a regular file";
       }},
      {"a metadata file of junk", [](const fs::path& blob) { write_bytes(blob / "metadata.json", "junk"); },
       [](const fs::path& blob) {
         return "content blob store: blob integrity failure: decode blob metadata " + (blob / "metadata.json").string() +
                ": ";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    const auto [old_id, blob] = session_with_a_blob();
    ASSERT_FALSE(blob.empty());
    c.damage(blob);

    expect_left_for_a_new_session(old_id, c.error(blob));
    EXPECT_EQ(sessions().size(), 2u);
  }
}

// A blob whose bytes changed in place passes the cheap check at the open and fails when the next request
// reads it back: the model call's own text, the file after it, and the way out on a row of its own; /new
// goes on in a new session.
TEST_F(SessionRecords, ABlobThatNoLongerHashesNamesItsFileAndTheWayOut) {
  const auto [old_id, blob] = session_with_a_blob();
  ASSERT_FALSE(blob.empty());
  const std::string failure = change_a_byte(blob);

  server.push(test_support::streamed_text_answer("Fresh."));
  const auto r = repl("again\n/new\nonce more\n");
  EXPECT_NE(r.err.find("resumed latest session"), std::string::npos) << r.err;
  const std::string said = r.out + r.err;
  const auto at = said.find(failure);
  ASSERT_NE(at, std::string::npos) << said;
  const auto line_end = said.find('\n', at);
  EXPECT_EQ(said.substr(at + failure.size(), line_end - at - failure.size()), "") << said;
  EXPECT_NE(said.find("\n/new starts a new session\n", line_end), std::string::npos) << said;
  EXPECT_NE(r.out.find("Fresh."), std::string::npos) << r.out;
  EXPECT_EQ(sessions().size(), 2u);
}

// A blob a request found damaged is remembered with the session: the next start does not resume it only to
// stop at the same blob again, but tells it once, naming the file, and starts a new session.
TEST_F(SessionRecords, ABlobARequestFoundDamagedLeavesItsSessionAtTheNextStart) {
  const auto [old_id, blob] = session_with_a_blob();
  ASSERT_FALSE(blob.empty());
  const std::string failure = change_a_byte(blob);
  const std::string content = read_file(blob / "content");

  const std::size_t asked = server.chat_requests().size();
  const auto failed = repl("again\n");
  EXPECT_NE((failed.out + failed.err).find(failure), std::string::npos) << failed.out << failed.err;
  EXPECT_EQ(server.chat_requests().size(), asked) << "nothing is sent past the damaged blob";
  EXPECT_EQ(sessions().size(), 1u);

  expect_left_for_a_new_session(old_id, failure);
  EXPECT_EQ(sessions().size(), 2u);
  EXPECT_EQ(read_file(blob / "content"), content) << "the blob is left as it is";
}

// `mirvak run` says what a blob that does not read back leaves it: the model call's own text, then, on a
// row of its own, that the next run starts a new session; nothing of /new, which a run does not have. The
// blob is damaged by a command of the same step that stored it, before the next request reads it back.
TEST_F(SessionRecords, ARunWhoseBlobDoesNotReadBackSaysTheNextRunStartsANewSession) {
  std::string text;
  for (int n = 1; text.size() < 40000; ++n) text += "line " + std::to_string(n) + ": the quick brown fox\n";
  root.write("ws/big/lines.txt", text);
  const std::string damage = "for f in " + (home / "sessions").string() +
                             "/*/content-blobs/*/content; do printf x | dd of=\"$f\" bs=1 seek=10 conv=notrunc; done";
  SseStream step;
  step.role()
      .tool_call(0, "call_1", "grep", {R"({"pattern":"fox","path":"big"})"})
      .tool_call(1, "call_2", "bash", {nlohmann::json{{"command", damage}}.dump()})
      .finish("tool_calls")
      .done();
  server.push(Reply::stream(std::move(step)));
  server.push(test_support::streamed_text_answer("Never asked for."));

  const auto r = mirvak({"run", "read it"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(server.chat_requests().size(), 1u) << "the second request is never sent";
  ASSERT_EQ(sessions().size(), 1u);
  const fs::path blobs = home / "sessions" / *sessions().begin() / "content-blobs";
  std::vector<fs::path> stored;
  for (const auto& e : fs::directory_iterator(blobs)) stored.push_back(e.path());
  ASSERT_EQ(stored.size(), 1u);
  const std::string failure = "error: model: internal: validate durable content " + stored[0].filename().string() +
                              ": blob integrity failure: blob digest mismatch: " + (stored[0] / "content").string() +
                              "\nthe next mirvak run starts a new session\n";
  EXPECT_TRUE(r.err.ends_with(failure)) << r.err;
  EXPECT_EQ((r.out + r.err).find("/new"), std::string::npos) << r.out << r.err;
}

// As an ordinary user: a blob store that can no longer be written (made read-only while the run goes on,
// as a file system remounted read-only leaves it) fails the call whose output it would keep with the
// store's own words and the folder it could not make.
TEST_F(SessionRecords, ABlobStoreThatCannotBeWrittenNamesTheFolderItCouldNotMake) {
  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  const std::string seal = "chmod 0555 " + (home / "sessions").string() + "/*/content-blobs";
  SseStream step;
  step.role()
      .tool_call(0, "call_1", "bash", {nlohmann::json{{"command", seal}}.dump()})
      .tool_call(1, "call_2", "bash", {R"({"command":"head -c 150000 /dev/zero | tr '\\0' x"})"})
      .finish("tool_calls")
      .done();
  server.push(Reply::stream(std::move(step)));
  server.push(test_support::streamed_text_answer("Never asked for."));

  const auto r = as_nobody("", {"run", "print a lot"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  ASSERT_EQ(sessions().size(), 1u);
  const fs::path blobs = home / "sessions" / *sessions().begin() / "content-blobs";
  const std::string said = r.out + r.err;
  const std::string words = "blob io failure: create pending blob " + (blobs / ".pending-").string();
  const auto at = said.find(words);
  ASSERT_NE(at, std::string::npos) << said;
  constexpr std::size_t kUuidChars = 36;
  EXPECT_EQ(said.substr(at + words.size() + kUuidChars, std::string_view(": Permission denied").size()),
            ": Permission denied")
      << said;
}

// As an ordinary user: a latest session mirvak may not write (its folder or a store in it read-only) is
// left as it is with a notice naming the path, and a new session starts; a sessions folder or home that
// cannot hold a new session is an error naming it.
TEST_F(SessionRecords, ASessionTheUserCannotWriteIsLeftForANewOne) {
  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  struct Case {
    const char* name;
    std::string part;  // relative to the session folder; "" for the folder itself
    fs::perms mode;
  };
  const std::vector<Case> cases = {
      {"a read-only session folder", "", fs::perms::owner_read | fs::perms::owner_exec},
      {"a read-only journal", "journal.jsonl", fs::perms::owner_read},
      {"a read-only event log", "log.jsonl", fs::perms::owner_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    server.push(test_support::streamed_text_answer("First."));
    ASSERT_EQ(as_nobody("hello\n").exit_code, 0);
    ASSERT_EQ(sessions().size(), 1u);
    const std::string old_id = *sessions().begin();
    const fs::path part = home / "sessions" / old_id / c.part;
    const std::string journal = read_file(home / "sessions" / old_id / "journal.jsonl");
    fs::permissions(part, c.mode);

    server.push(test_support::streamed_text_answer("Fresh."));
    const auto r = as_nobody("again\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Fresh."), std::string::npos) << r.out;
    const std::string shown = c.part.empty() ? (home / "sessions" / old_id).string() : part.string();
    EXPECT_NE(r.err.find("[mirvak] latest session " + old_id + " cannot continue: cannot write " + shown +
                         ": Permission denied; starting a new session\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(sessions().size(), 2u);
    EXPECT_EQ(read_file(home / "sessions" / old_id / "journal.jsonl"), journal);
    fs::permissions(part, fs::perms::owner_all);
  }

  // Nowhere to put a new session: the error names the folder that cannot be written.
  for (const bool sessions_folder : {true, false}) {
    SCOPED_TRACE(sessions_folder ? "a read-only sessions folder" : "a read-only home");
    fs::remove_all(home / "sessions");
    if (sessions_folder) fs::create_directories(home / "sessions");
    const fs::path locked = sessions_folder ? home / "sessions" : home;
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const auto r = as_nobody("hello\n");
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("error: mkdir " + (home / "sessions").string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": Permission denied\n"), std::string::npos) << r.err;
  }
}

// A write cut short inside a multi-byte character leaves a last line that is not UTF-8: like any torn
// tail it is set aside, and the session goes on, whichever store holds it.
TEST_F(SessionRecords, ATailCutInsideACharacterIsSetAsideAndTheSessionResumed) {
  const std::string check = "\xE2\x9C\x93";  // ✓
  for (const std::string store : {"journal.jsonl", "log.jsonl"}) {
    SCOPED_TRACE(store);
    fs::remove_all(home / "sessions");
    server.push(test_support::streamed_text_answer(check + check + check + " done"));
    ASSERT_EQ(repl(check + check + check + "\n").exit_code, 0);
    ASSERT_EQ(sessions().size(), 1u);
    const std::string id = *sessions().begin();
    const fs::path file = home / "sessions" / id / store;
    // The torn write of one more line: a copy of a line holding the character, cut after its first byte.
    const auto lines = lines_of_file(file);
    auto with_check = std::find_if(lines.rbegin(), lines.rend(),
                                   [&](const std::string& line) { return line.find(check) != std::string::npos; });
    ASSERT_NE(with_check, lines.rend());
    const std::string torn = with_check->substr(0, with_check->find(check) + 1);
    { std::ofstream(file, std::ios::binary | std::ios::app) << torn; }

    server.push(test_support::streamed_text_answer("Resumed."));
    const auto r = repl("next\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[mirvak] resumed latest session, 2 messages loaded\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[mirvak] " + file.string() + ": set aside an incomplete last line (" +
                         std::to_string(torn.size()) + " bytes)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("Resumed."), std::string::npos) << r.out;
    EXPECT_EQ(sessions().size(), 1u);
    const auto texts = journaled_user_texts(home / "sessions" / id);
    EXPECT_EQ(texts, (std::vector<std::string>{check + check + check, "next"}));
    const auto tip = adapters::read_tip(home / "sessions" / id / "log.jsonl");
    EXPECT_TRUE(tip.has_value()) << (tip ? "" : tip.error().to_string());
  }
}

// A torn last line is told about once, by the write that sets it aside, however many times a start
// reads the store before; a start that moves nothing tells nothing. A long torn line (a kill while a long
// answer was written) goes aside as fast as a short one.
TEST_F(SessionRecords, ATornLineIsToldOnceWhenItIsSetAsideAndNotWhenNothingMoves) {
  const auto count = [](const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  server.push(test_support::streamed_text_answer("First."));
  ASSERT_EQ(repl("hello\n").exit_code, 0);
  ASSERT_EQ(sessions().size(), 1u);
  const fs::path folder = home / "sessions" / *sessions().begin();
  std::map<std::string, std::string> torn;
  for (const std::string store : {"journal.jsonl", "log.jsonl"}) {
    const auto lines = lines_of_file(folder / store);
    torn[store] = lines.back().substr(0, lines.back().size() / 2) + std::string(8 << 20, 'x');
    { std::ofstream(folder / store, std::ios::binary | std::ios::app) << torn[store]; }
  }

  server.push(test_support::streamed_text_answer("Resumed."));
  const auto r = repl("next\n");
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("[mirvak] resumed latest session, 2 messages loaded\n"), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "set aside"), 2u) << r.err;
  for (const auto& [store, bytes] : torn) {
    EXPECT_EQ(count(r.err, "[mirvak] " + (folder / store).string() + ": set aside an incomplete last line (" +
                               std::to_string(bytes.size()) + " bytes)"),
              1u)
        << r.err;
    EXPECT_EQ(read_file(folder / (store + ".torn")), bytes + "\n");
  }
  EXPECT_EQ(r.err.find(std::string(64, 'x')), std::string::npos) << "the line itself is never quoted";

  // The session's event log now also breaks in its middle: the next start leaves the session as it is,
  // a new torn journal line included, and tells of no line set aside.
  auto log = lines_of_file(folder / "log.jsonl");
  log.insert(log.begin() + 1, "this line is not an envelope");
  std::string damaged;
  for (const auto& line : log) damaged += line + "\n";
  write_bytes(folder / "log.jsonl", damaged);
  const std::string journal = read_file(folder / "journal.jsonl") + torn["journal.jsonl"];
  write_bytes(folder / "journal.jsonl", journal);
  server.push(test_support::streamed_text_answer("Fresh."));
  const auto refused = repl("again\n");
  ASSERT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_NE(refused.err.find("cannot continue: " + (folder / "log.jsonl").string()), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("set aside"), std::string::npos) << refused.err;
  EXPECT_EQ(read_file(folder / "journal.jsonl"), journal);
}

// A file-size limit (a shell's `ulimit -f`) fails the write that crosses it, and the run ends with the
// clean error a full disk gives, its records readable, instead of dying of SIGXFSZ between two writes
// (which left lines cut inside a character). Each limit stops another store's write.
TEST_F(SessionRecords, AFileSizeLimitEndsTheRunWithACleanError) {
  std::string prompt;
  for (int i = 0; i < 1500; ++i) prompt += "\xE2\x9C\x93";
  int stopped = 0;
  for (const std::uint64_t limit : {2u << 10, 5u << 10, 6u << 10, 7u << 10, 64u << 10}) {
    SCOPED_TRACE(limit);
    fs::remove_all(home / "sessions");
    server.push(test_support::streamed_text_answer("Within the limit."));
    const std::size_t requests_before = server.chat_requests().size();
    ProgramOptions opts;
    opts.file_size_limit = limit;
    const auto r = mirvak({"run", prompt}, "", opts);
    EXPECT_NE(r.exit_code, 128 + SIGXFSZ) << r.err;
    if (r.exit_code == 0) {
      EXPECT_NE(r.out.find("Within the limit."), std::string::npos) << r.out;
    } else {
      ++stopped;
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    }

    // What it left opens again: the REPL resumes the session or leaves it with its notice, and answers.
    ASSERT_EQ(sessions().size(), 1u);
    const fs::path folder = home / "sessions" / *sessions().begin();
    const auto tip = adapters::read_tip(folder / "log.jsonl");
    EXPECT_TRUE(tip.has_value()) << (tip ? "" : tip.error().to_string());
    // A reply the run never asked for goes to the REPL instead.
    if (server.chat_requests().size() != requests_before) {
      server.push(test_support::streamed_text_answer("Within the limit."));
    }
    const auto again = repl("hello\n");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("Within the limit."), std::string::npos) << again.out;
  }
  EXPECT_GE(stopped, 3) << "the limits stop some runs";
}

// An event log that stops growing (a file-size limit here, a full disk alike) does not stop the run, but
// the user is told once, with the cause and the log; when the journal fails too, the closing error names
// that failure before what it left the session unable to do.
TEST_F(SessionRecords, AFailedEventLogAppendIsToldOnceAndTheClosingErrorNamesItsCause) {
  constexpr int kCalls = 24;
  int completed = 0, left_unable = 0;
  for (const std::uint64_t limit : {24u << 10, 36u << 10, 44u << 10, 96u << 10}) {
    SCOPED_TRACE(limit);
    fs::remove_all(home / "sessions");
    fs::remove(workspace / "effects.txt");
    // A server of its own: a run that stops early leaves its script's rest unasked.
    test_support::ModelServer model;
    ASSERT_TRUE(model.start());
    root.write(".mirvak/config.toml",
               "[providers.local]\nmodel = \"vendor/test-model\"\nbase_url = \"" + model.base_url() + "\"\n", 0600);
    // Each step streams a few pieces of text (a line of the log each) before its command, so that the
    // log fills long before the journal.
    for (int i = 0; i < kCalls; ++i) {
      SseStream step;
      step.role();
      for (int piece = 0; piece < 8; ++piece) step.text("Working on step " + std::to_string(i) + ". ");
      step.tool_call(0, "call_" + std::to_string(i), "bash",
                     {nlohmann::json{{"command", "echo " + std::to_string(i) + " >> effects.txt"}}.dump()})
          .finish("tool_calls")
          .done();
      model.push(Reply::stream(std::move(step)));
    }
    model.push(test_support::streamed_text_answer("All steps done."));
    ProgramOptions opts;
    opts.file_size_limit = limit;
    const auto r = mirvak({"run", "do every step"}, "", opts);
    ASSERT_EQ(sessions().size(), 1u);
    const fs::path log = home / "sessions" / *sessions().begin() / "log.jsonl";
    const std::string notice = "[mirvak] event store append failed: " + log.string() + ": write: File too large (";
    const auto first = r.err.find(notice);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("event store append failed", first + notice.size()), std::string::npos) << "told once: " << r.err;
    if (r.exit_code == 0) {
      ++completed;
      EXPECT_NE(r.out.find("All steps done."), std::string::npos) << r.out;
      EXPECT_EQ(lines_of_file(workspace / "effects.txt").size(), static_cast<std::size_t>(kCalls));
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      const auto closing = r.err.rfind("error: ");
      ASSERT_NE(closing, std::string::npos) << r.err;
      const std::string error = r.err.substr(closing);
      const auto cause = error.find("journal.jsonl: File too large");
      EXPECT_NE(cause, std::string::npos) << error;
      if (const auto state = error.find("this session cannot continue: "); state != std::string::npos) {
        ++left_unable;
        EXPECT_LT(cause, state) << error;
      }
    }
  }
  EXPECT_GE(completed, 1) << "a limit only the event log reaches";
  EXPECT_GE(left_unable, 1) << "a limit that leaves a command's outcome unknown";
}

// A turn without a tool call is told the same: the streamed answer's events fail to reach the log
// while the journal, which keeps only the answer, still writes.
TEST_F(SessionRecords, AFailedEventLogAppendWithoutAToolCallIsToldToo) {
  std::string answer;
  for (int piece = 0; piece < 200; ++piece) answer += "Piece " + std::to_string(piece) + " of the answer. ";
  server.push(test_support::streamed_text_answer(answer, 200));
  ProgramOptions opts;
  opts.file_size_limit = 24u << 10;
  const auto r = mirvak({"run", "answer at length"}, "", opts);
  ASSERT_EQ(sessions().size(), 1u);
  const fs::path log = home / "sessions" / *sessions().begin() / "log.jsonl";
  const std::string notice = "[mirvak] event store append failed: " + log.string() + ": write: File too large (";
  const auto first = r.err.find(notice);
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("event store append failed", first + notice.size()), std::string::npos) << "told once: " << r.err;
}

// What a kill can leave in the exchange vault, a receipt cut short and the key's temporary (a copy of
// the key), stops no later run: the receipt is set aside with a notice, the temporary goes at once.
TEST_F(SessionRecords, AVaultAKillLeftBehindOpensAtTheNextRun) {
  root.write(".mirvak/config.toml", read_file(home / "config.toml") + "diagnostic_exchange_capture = true\n", 0600);
  server.push(test_support::streamed_text_answer("First."));
  ASSERT_EQ(mirvak({"run", "first"}).exit_code, 0);
  const fs::path receipts = home / "private" / "model-exchanges" / "retention-receipts.jsonl";
  const auto whole = lines_of_file(receipts);
  ASSERT_EQ(whole.size(), 1u);
  const std::string torn = whole[0].substr(0, whole[0].size() / 2);
  { std::ofstream(receipts, std::ios::binary | std::ios::app) << torn; }
  const fs::path key_temporary = home / "secrets" / ".model-exchange-v1.key.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp";
  root.write(fs::relative(key_temporary, root.path()).string(), "0123456789abcdef", 0600);

  server.push(test_support::streamed_text_answer("Second."));
  const auto r = mirvak({"run", "second"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Second."), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[mirvak] " + receipts.string() + ": set aside an incomplete last line (" +
                       std::to_string(torn.size()) + " bytes)"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(key_temporary));
  const auto now = lines_of_file(receipts);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0], whole[0]);
}

// A whole junk line in the vault's receipt log (a hand, a damaged disk) locks nobody out: the next run
// sets it aside beside the log with a notice naming the log and the line, and the chain goes on.
TEST_F(SessionRecords, AJunkLineInTheVaultsReceiptsIsSetAsideAndTheRunGoesOn) {
  root.write(".mirvak/config.toml", read_file(home / "config.toml") + "diagnostic_exchange_capture = true\n", 0600);
  server.push(test_support::streamed_text_answer("First."));
  ASSERT_EQ(mirvak({"run", "first"}).exit_code, 0);
  const fs::path receipts = home / "private" / "model-exchanges" / "retention-receipts.jsonl";
  const auto whole = lines_of_file(receipts);
  ASSERT_EQ(whole.size(), 1u);
  const std::string junk = "{\"note\":\"not a receipt\"}";
  { std::ofstream(receipts, std::ios::binary | std::ios::app) << junk << "\n"; }

  for (const char* answer : {"Second.", "Third."}) {
    server.push(test_support::streamed_text_answer(answer));
    const auto r = mirvak({"run", answer});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(answer), std::string::npos) << r.out;
    const std::string notice = "[mirvak] " + receipts.string() + ": set aside line 2 (" +
                               std::to_string(junk.size()) + " bytes), which is no receipt: ";
    EXPECT_EQ(r.err.find(notice) != std::string::npos, std::string(answer) == "Second.") << r.err;
  }
  const auto now = lines_of_file(receipts);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0], whole[0]);
  EXPECT_EQ(lines_of_file(receipts.string() + ".torn"), std::vector<std::string>{junk});
}

// Every text delta of a streamed answer is a line of the event log and a piece of the transcript: a
// flood of 1-byte deltas is refused at its own bound, long before its text would be.
TEST_F(SessionRecords, AFloodOfTinyDeltasIsRefusedAtItsBound) {
  constexpr std::size_t kBound = std::size_t{1} << 17;
  SseStream flood;
  flood.role().text("x").repeat_last(kBound + 1000).finish("stop").done();
  server.push(Reply::stream(std::move(flood)));
  ProgramOptions opts;
  opts.timeout_seconds = 400;  // about 160 s in the sanitizer build; well inside the case's 600 s in CTest
  const auto r = mirvak({"run", "flood"}, "", opts);
  EXPECT_EQ(r.exit_code, 1) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("error: model: permanent status 200: malformed reply: the streamed reply exceeds its bound of "
                       "131072 text deltas\n"),
            std::string::npos)
      << r.err.substr(0, 2000);
  EXPECT_EQ(server.chat_requests().size(), 1u) << "a malformed reply is not asked for again";
  ASSERT_EQ(sessions().size(), 1u);
  const fs::path log = home / "sessions" / *sessions().begin() / "log.jsonl";
  const auto lines = lines_of_file(log);
  EXPECT_LE(lines.size(), kBound + 100);
  const auto tip = adapters::read_tip(log);
  EXPECT_TRUE(tip.has_value()) << (tip ? "" : tip.error().to_string());
  RecordProperty("log_bytes", std::to_string(fs::file_size(log)));
  RecordProperty("transcript_bytes", std::to_string(r.out.size()));
}

}  // namespace
}  // namespace mirvak::e2e
