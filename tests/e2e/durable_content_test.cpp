// The blobs a session refers to, read back by the built program before a request: what it says while it
// reads a resumed session's blobs, what it remembers of a damaged one and where, and what it does not
// remember (a blob folder it may not read for a while). The REPL against the test model server, HOME in a
// private folder.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "e2e/told_once.hpp"
#include "support/model_server.hpp"
#include "support/nobody.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::Reply;
using test_support::SseStream;

// The marker that remembers a damaged blob beside the session's journal.
constexpr const char* kDamageMarker = "durable_content_damage";

std::vector<std::string> text_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void overwrite_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class DurableContent : public ReplFixture {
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

  // A REPL run as nobody, everything under the test root handed to that user first (the test is root).
  ProgramResult as_nobody(const std::string& input) {
    EXPECT_EQ(test_support::hand_to_nobody(root.path()), "");
    ProgramOptions opts;
    opts.run_as_id = test_support::kNobodyId;
    return mirvak({}, input, opts);
  }

  std::set<std::string> sessions() const {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "sessions", ec)) found.insert(e.path().filename().string());
    return found;
  }

  std::vector<fs::path> blobs_of(const std::string& id) const {
    std::vector<fs::path> blobs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "sessions" / id / "content-blobs", ec)) blobs.push_back(e.path());
    return blobs;
  }

  // Lines that grep finds past the inline limit, so that its output is stored as a blob.
  void write_lines_to_find() {
    std::string text;
    for (int n = 1; text.size() < 40000; ++n) text += "line " + std::to_string(n) + ": the quick brown fox\n";
    root.write("ws/big/lines.txt", text);
  }

  // A session whose tool output went to a content blob: its id and the blob's folder.
  std::pair<std::string, fs::path> session_with_a_blob() {
    write_lines_to_find();
    server.push(test_support::streamed_tool_call("grep", R"({"pattern":"fox","path":"big"})", "call_1"));
    server.push(test_support::streamed_text_answer("First."));
    const auto r = repl("read it\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto ids = sessions();
    EXPECT_EQ(ids.size(), 1u);
    if (ids.size() != 1) return {};
    const auto blobs = blobs_of(*ids.begin());
    EXPECT_EQ(blobs.size(), 1u) << "the lines found were stored as a blob";
    return {*ids.begin(), blobs.empty() ? fs::path() : blobs.front()};
  }

  // Two starts: the first tells once that session `old_id` cannot continue, the second resumes the new one
  // (`expect_told_once_and_left`).
  void expect_left_for_a_new_session(const std::string& old_id, const std::string& told) {
    expect_told_once_and_left(server, home / "sessions", [this](std::string input) { return repl(std::move(input)); },
                              old_id, told);
  }
};

// A blob a request found damaged is remembered beside the journal, in a private marker of the session
// folder, not by a record of a kind the journal's format does not have: every journal line keeps its
// kind, and the next start leaves the session, naming the file, for a new one.
TEST_F(DurableContent, ADamagedBlobIsRememberedBesideTheJournal) {
  const auto [old_id, blob] = session_with_a_blob();
  ASSERT_FALSE(blob.empty());
  std::string content = read_file(blob / "content");
  content[10] = content[10] == 'x' ? 'y' : 'x';
  overwrite_file(blob / "content", content);
  const std::string failure = "validate durable content " + blob.filename().string() +
                              ": blob integrity failure: blob digest mismatch: " + (blob / "content").string();
  const fs::path folder = home / "sessions" / old_id;
  const auto journal_before = text_lines(folder / "journal.jsonl");

  const auto failed = repl("again\n");
  EXPECT_NE((failed.out + failed.err).find(failure), std::string::npos) << failed.out << failed.err;
  const auto journal = text_lines(folder / "journal.jsonl");
  ASSERT_GT(journal.size(), journal_before.size());
  for (std::size_t i = journal_before.size(); i < journal.size(); ++i) {
    const auto entry = nlohmann::json::parse(journal[i]);
    EXPECT_NE(entry["payload"].value("type", ""), "durable_content_unreadable") << journal[i];
  }
  const fs::path marker = folder / kDamageMarker;
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
  EXPECT_EQ(read_file(marker), failure + "\n");
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  expect_left_for_a_new_session(old_id, failure);
  EXPECT_EQ(sessions().size(), 2u);
}

// The marker is read as every session file is: one that does not read leaves the session too, naming it.
TEST_F(DurableContent, AMarkerOfAnotherKindLeavesTheSession) {
  const auto [old_id, blob] = session_with_a_blob();
  ASSERT_FALSE(blob.empty());
  const fs::path marker = home / "sessions" / old_id / kDamageMarker;
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  expect_left_for_a_new_session(old_id, marker.string() + ": not a regular file (a FIFO)");
}

// A journal an earlier build wrote with a record of a kind the format does not have (that build
// remembered a damaged blob so) is refused as any line of an unknown kind is: the session is left with
// the notice naming the line, and a new one starts.
TEST_F(DurableContent, AJournalLineOfAKindTheFormatDoesNotHaveLeavesTheSession) {
  const auto [old_id, blob] = session_with_a_blob();
  ASSERT_FALSE(blob.empty());
  const fs::path journal = home / "sessions" / old_id / "journal.jsonl";
  auto lines = text_lines(journal);
  nlohmann::json entry = nlohmann::json::parse(lines.back());
  entry["txn_id"] = "00000000-0000-4000-8000-00000000d0d0";
  entry["stats"] = nullptr;
  entry["payload"] = {{"type", "durable_content_unreadable"},
                      {"turn", 1},
                      {"error", "validate durable content " + blob.filename().string() + ": gone"},
                      {"ts", 7}};
  lines.push_back(entry.dump());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  overwrite_file(journal, text);

  expect_left_for_a_new_session(old_id, journal.string() + ": journal line " + std::to_string(lines.size()) +
                                            ": data did not match any variant of untagged enum EntryPayload");
  EXPECT_EQ(read_file(journal), text) << "the session is left as it is";
}

// As an ordinary user: a session's blob folder that cannot be read for a while (made unreadable by a
// command of the same step that stored a blob in it) fails the request that reads it back, with the
// store's words, and is not remembered: no way out is offered, and once its mode is put back the next
// start resumes the session and goes on.
TEST_F(DurableContent, ABlobFolderUnreadableForAWhileLeavesTheSessionWhole) {
  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  write_lines_to_find();
  const std::string seal = "chmod 000 " + (home / "sessions").string() + "/*/content-blobs";
  SseStream step;
  step.role()
      .tool_call(0, "call_1", "grep", {R"({"pattern":"fox","path":"big"})"})
      .tool_call(1, "call_2", "bash", {nlohmann::json{{"command", seal}}.dump()})
      .finish("tool_calls")
      .done();
  server.push(Reply::stream(std::move(step)));

  const auto failed = as_nobody("read it\n");
  ASSERT_EQ(sessions().size(), 1u);
  const std::string id = *sessions().begin();
  const fs::path blobs = home / "sessions" / id / "content-blobs";
  const std::string said = failed.out + failed.err;
  EXPECT_NE(said.find("validate durable content "), std::string::npos) << said;
  EXPECT_NE(said.find(": blob io failure: cannot read " + blobs.string() + ": Permission denied"), std::string::npos)
      << "the folder that refused, not a missing blob: " << said;
  EXPECT_EQ(said.find("/new starts a new session"), std::string::npos) << said;
  EXPECT_EQ(server.chat_requests().size(), 1u) << "the second request is never sent";
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "sessions" / id / kDamageMarker)));

  fs::permissions(blobs, fs::perms::owner_all);
  server.push(test_support::streamed_text_answer("Resumed."));
  const auto resumed = as_nobody("again\n");
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("resumed latest session"), std::string::npos) << resumed.err;
  EXPECT_EQ(resumed.err.find("cannot continue"), std::string::npos) << resumed.err;
  EXPECT_NE(resumed.out.find("Resumed."), std::string::npos) << resumed.out;
  EXPECT_EQ(sessions().size(), 1u);
}

// As an ordinary user: a part of the resumed session that the system will not let the start read (a blob's
// folder, metadata or content, the blob store's folder, a store of the session, of mode 000) is
// no damage. The start ends with the words of what refused it and makes nothing that would be the latest
// in the session's place, no marker remembers it, and once the mode is put back the next start resumes
// the session.
TEST_F(DurableContent, APartTheStartMayNotReadStopsThatStartAndTheNextResumes) {
  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  struct Case {
    const char* name;
    // The part, from the session's folder and its blob's; the words that tell of it.
    std::function<fs::path(const fs::path& folder, const fs::path& blob)> part;
    std::function<std::string(const fs::path& part)> said;
  };
  const auto in_folder = [](const char* name) {
    return [name](const fs::path& folder, const fs::path&) { return folder / name; };
  };
  const auto cannot_read = [](const fs::path& part) { return "cannot read " + part.string() + ": Permission denied"; };
  const std::vector<Case> cases = {
      {"the blob's folder", [](const fs::path&, const fs::path& blob) { return blob; },
       [](const fs::path& blob) {
         return "content blob store: blob io failure: cannot read " + blob.string() + ": Permission denied";
       }},
      {"its metadata", [](const fs::path&, const fs::path& blob) { return blob / "metadata.json"; },
       [](const fs::path& part) {
         return "content blob store: blob io failure: open " + part.string() + ": Permission denied";
       }},
      {"its content", [](const fs::path&, const fs::path& blob) { return blob / "content"; },
       [](const fs::path& part) {
         return "content blob store: blob io failure: open " + part.string() + ": Permission denied";
       }},
      {"the blob store's folder", in_folder("content-blobs"), cannot_read},
      {"the journal", in_folder("journal.jsonl"), cannot_read},
      {"the event log", in_folder("log.jsonl"), cannot_read},
      {"the task list", in_folder("tasks.json"), cannot_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    const auto [id, blob] = session_with_a_blob();
    ASSERT_FALSE(blob.empty());
    const fs::path folder = home / "sessions" / id;
    const fs::path part = c.part(folder, blob);
    ASSERT_TRUE(fs::exists(part)) << part;
    const bool is_folder = fs::is_directory(part);
    const std::string journal = read_file(folder / "journal.jsonl");
    fs::permissions(part, fs::perms::none);

    const auto stopped = as_nobody("again\n");
    EXPECT_EQ(stopped.exit_code, 1) << stopped.err;
    const std::string step = (is_folder ? "chmod u+rwx " : "chmod u+rw ") + part.string();
    EXPECT_NE(stopped.err.find("error: latest session " + id + " cannot be read now: " + c.said(part) +
                               "; it is left as it is, and once " + step +
                               " lets this user read it, the next start resumes it\n"),
              std::string::npos)
        << stopped.err;
    EXPECT_EQ(stopped.err.find("starting a new session"), std::string::npos) << stopped.err;
    EXPECT_EQ(sessions(), std::set<std::string>{id}) << "nothing takes the session's place";
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / kDamageMarker)));

    // The way out, typed as the error gives it, by the user it names.
    const auto from = stopped.err.find("and once ");
    const auto to = stopped.err.find(" lets this user read it");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << stopped.err;
    ProgramOptions as_user;
    as_user.run_as_id = 65534;
    const auto mended = run_binary("/bin/sh", {"-c", stopped.err.substr(from + 9, to - from - 9)}, as_user);
    ASSERT_EQ(mended.exit_code, 0) << mended.err;
    EXPECT_EQ(read_file(folder / "journal.jsonl"), journal);
    server.push(test_support::streamed_text_answer("Resumed."));
    const auto resumed = as_nobody("once more\n");
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("[mirvak] resumed latest session"), std::string::npos) << resumed.err;
    EXPECT_NE(resumed.out.find("Resumed."), std::string::npos) << resumed.out;
    EXPECT_EQ(sessions(), std::set<std::string>{id});
  }
}

// A marker in which no whole record of a damaged blob is left (junk, zeros, a record cut short) is named by
// its file: its bytes are never printed, nor a path cut short that names no file.
TEST_F(DurableContent, AMarkerThatHoldsNoWholeRecordIsNamedByItsFile) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& blob)> bytes;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"junk", [](const fs::path&) { return std::string("{vF\x1f" "3\xc3\x28 not what a request said\n"); },
       "junk, holds no record of a damaged blob"},
      {"zero-filled", [](const fs::path&) { return std::string(180, '\0'); }, "zero-filled, holds no record of a damaged blob"},
      {"cut short",
       [](const fs::path& blob) {
         const std::string whole = "validate durable content " + blob.filename().string() +
                                   ": blob integrity failure: blob digest mismatch: " + (blob / "content").string();
         return whole.substr(0, whole.size() - 4);
       },
       "cut short, holds no whole record of a damaged blob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    const auto [old_id, blob] = session_with_a_blob();
    ASSERT_FALSE(blob.empty());
    const fs::path marker = home / "sessions" / old_id / kDamageMarker;
    const std::string bytes = c.bytes(blob);
    root.write(fs::relative(marker, root.path()).string(), bytes, 0600);
    expect_left_for_a_new_session(old_id, marker.string() + ": " + c.what + "; starting a new session");
    EXPECT_EQ(read_file(marker), bytes) << "left as it is";
  }
}

// The first prompt after a resume shows its turn's start row, then a row as the session's stored blobs
// are read back and another when that ends, with their count, before the answer.
TEST_F(DurableContent, TheReadBackOfAResumedSessionIsShownInRowsAfterTheTurnsStart) {
  const auto [old_id, blob] = session_with_a_blob();
  ASSERT_FALSE(blob.empty());
  server.push(test_support::streamed_text_answer("Fresh."));
  const auto r = repl("again\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("resumed latest session"), std::string::npos) << r.err;
  const auto start = r.out.find("turn 1 start");
  const auto reading = r.out.find("checking 1 stored blob of the session before the request (Ctrl-C stops it)\n");
  const auto read = r.out.find("checked 1 stored blob in ");
  const auto answer = r.out.find("Fresh.");
  ASSERT_NE(start, std::string::npos) << r.out;
  ASSERT_NE(reading, std::string::npos) << r.out;
  ASSERT_NE(read, std::string::npos) << r.out;
  ASSERT_NE(answer, std::string::npos) << r.out;
  EXPECT_LT(start, reading) << r.out;
  EXPECT_LT(reading, read) << r.out;
  EXPECT_LT(read, answer) << r.out;

  // Read back once: the next prompt of the same start says nothing of it.
  server.push(test_support::streamed_text_answer("Again."));
  server.push(test_support::streamed_text_answer("Once more."));
  const auto twice = repl("again\nonce more\n");
  ASSERT_EQ(twice.exit_code, 0) << twice.err;
  const auto first = twice.out.find("checked 1 stored blob in ");
  ASSERT_NE(first, std::string::npos) << twice.out;
  EXPECT_EQ(twice.out.find("checked 1 stored blob in ", first + 1), std::string::npos) << twice.out;
}

// `mirvak run` shows the same two rows when a request reads back many blobs at once (a step whose eight
// outputs each went to a blob of its own), after the row of the step that stored them and before the
// request's own rows.
TEST_F(DurableContent, ARunShowsTheRowsOfAReadBackOfManyBlobs) {
  SseStream step;
  step.role();
  for (int file = 0; file < 8; ++file) {
    std::string text;
    for (int n = 1; text.size() < 40000; ++n) {
      text += "file " + std::to_string(file) + " line " + std::to_string(n) + ": the quick brown fox\n";
    }
    const std::string folder = "big/" + std::to_string(file);
    root.write("ws/" + folder + "/lines.txt", text);
    const std::string args = nlohmann::json{{"pattern", "fox"}, {"path", folder}}.dump();
    step.tool_call(static_cast<std::uint32_t>(file), "call_" + std::to_string(file), "grep", {args});
  }
  step.finish("tool_calls").done();
  server.push(Reply::stream(std::move(step)));
  server.push(test_support::streamed_text_answer("Read them all."));

  const auto r = mirvak({"run", "read them"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(blobs_of(*sessions().begin()).size(), 8u);
  const auto start = r.out.find("[turn 0 done]");
  const auto reading = r.out.find("\nchecking 8 stored blobs of the session before the request (Ctrl-C stops it)\n");
  const auto read = r.out.find("\nchecked 8 stored blobs in ");
  const auto answer = r.out.find("[turn 1 llm_request]");
  ASSERT_NE(start, std::string::npos) << r.out;
  ASSERT_NE(reading, std::string::npos) << r.out;
  ASSERT_NE(read, std::string::npos) << r.out;
  ASSERT_NE(answer, std::string::npos) << r.out;
  EXPECT_LT(start, reading) << r.out;
  EXPECT_LT(reading, read) << r.out;
  EXPECT_LT(read, answer) << r.out;
}

}  // namespace
}  // namespace mirvak::e2e
