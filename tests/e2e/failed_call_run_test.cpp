// `mirvak run` end to end when tool calls fail and when a reply is not a model reply: a failed call
// that changed nothing never stops the session, and a reply that is no event stream (or names an
// absurd tool-call index) ends the run with an error instead of an empty answer or a memory blow-up.
#include "adapters/fs_event_store.hpp"
#include "adapters/fs_wal.hpp"
#include "e2e/configured_run.hpp"
#include "e2e/run_program.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "support/build_paths.hpp"
#include "support/journal_replay.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/untrusted_tls_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::ModelServer;
using test_support::Reply;
using test_support::SseStream;
using test_support::TempDir;

class FailedCallRun : public ConfiguredRun {
 protected:
  fs::path only_session() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(home / "sessions")) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }

  /// The content of the tool message answering `call_id` in chat request `index`.
  std::string tool_message(std::size_t index, const std::string& call_id) {
    const auto sent = server.chat_requests();
    if (sent.size() <= index || !sent[index].json) return "<no request " + std::to_string(index) + ">";
    for (const auto& m : (*sent[index].json)["messages"]) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) return m.value("content", "");
    }
    return "<no tool message for " + call_id + ">";
  }

  /// The id the engine gave the only tool call of the answer to request `index`.
  std::string call_id_answered_in(std::size_t index) {
    const auto sent = server.chat_requests();
    if (sent.size() <= index || !sent[index].json) return "";
    std::string id;
    for (const auto& m : (*sent[index].json)["messages"]) {
      if (m.value("role", "") == "assistant" && m.contains("tool_calls")) id = m["tool_calls"][0].value("id", "");
    }
    return id;
  }
};

using test_support::replay_journal;

// Ordinary mistakes of a model: each failed call's error reaches the model as that call's tool
// message, no receipt is left with an unknown effect, the records verify and nothing is written
// outside the workspace (or under a path cut at a NUL byte).
TEST_F(FailedCallRun, FailedCallsThatChangedNothingNeverStopTheSession) {
  root.write("ws/notes.txt", "a regular file\n");
  struct Call {
    std::string tool;
    std::string arguments;
    std::string expected_start;  // the tool message starts with this
  };
  const std::vector<Call> calls = {
      {"read_file", R"({"path":"missing.txt"})", "tool read_file error: tool canonicalize "},
      {"grep", R"({"pattern":"(unclosed"})", "tool grep error: tool invalid regex: "},
      {"glob", R"({"pattern":"src/{unclosed"})", "tool glob error: tool unmatched opening brace in glob pattern"},
      {"list_dir", R"({"path":"notes.txt"})", "tool list_dir error: tool not a directory: "},
      {"edit", R"({"path":"missing.txt","old_text":"a","new_text":"b"})", "tool edit error: tool tool canonicalize "},
      {"write_file", R"({"path":"../outside.txt","content":"x"})",
       "tool write_file error: tool path escapes workspace: "},
      {"write_file", R"({"path":"a\u0000b","content":"x"})",
       "tool write_file error: tool path contains a NUL byte: \"a\\0b\""},
      {"write_file", R"({"path":5,"content":"x"})", "tool write_file error: tool invalid write_file arguments: "},
      {"task_get", R"({"taskId":"t-9"})", "Task \"t-9\" not found."},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    server.push(test_support::streamed_tool_call(calls[i].tool, calls[i].arguments, "call_" + std::to_string(i)));
  }
  server.push(test_support::streamed_text_answer("All checked."));

  auto r = run("try the tools", ProgramOptions{.timeout_seconds = 120});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("All checked."), std::string::npos) << r.out;

  ASSERT_EQ(server.chat_requests().size(), calls.size() + 1);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string id = call_id_answered_in(i + 1);
    const std::string message = tool_message(i + 1, id);
    EXPECT_TRUE(message.starts_with(calls[i].expected_start)) << calls[i].tool << " " << calls[i].arguments << "\n"
                                                              << message;
  }

  const auto folder = only_session();
  const auto replayed = replay_journal(folder);
  ASSERT_EQ(replayed.load_error, "");
  EXPECT_EQ(replayed.integrity_failure, std::nullopt);
  EXPECT_FALSE(replayed.unresolved);
  ASSERT_EQ(replayed.terminals.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& t = replayed.terminals[i];
    ASSERT_TRUE(t.execution) << t.name;
    EXPECT_NE(t.execution->effect_state, kernel::model::ToolEffectState::OutcomeUnknown) << t.name;
    // task_get answers an unknown id in text; every other call failed without an effect.
    if (calls[i].tool != "task_get") {
      EXPECT_EQ(t.execution->effect_state, kernel::model::ToolEffectState::NotExecuted) << t.name << " " << i;
      EXPECT_EQ(t.execution->outcome, kernel::model::ToolExecutionOutcome::Errored) << t.name << " " << i;
    }
  }
  auto events = adapters::FsEventStore::open(folder);
  EXPECT_TRUE(events) << "event log chain does not verify: " << events.error().to_string();

  // Nothing beside the workspace and the home, and no file named by the path cut at its NUL.
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(root.path())) beside.insert(e.path().filename().string());
  EXPECT_EQ(beside, (std::set<std::string>{"home", "ws"}));
  std::set<std::string> inside;
  for (const auto& e : fs::directory_iterator(workspace)) inside.insert(e.path().filename().string());
  EXPECT_EQ(inside.count("a"), 0u);
  EXPECT_EQ(inside.count("missing.txt"), 0u);
}

// A disk that fills up under a command's output (a small file system with 60 KiB left) fails that call
// and leaves its outcome unknown: the closing error says the session's state in its fixed words first,
// then names the full disk and the file, and a row names the command. Needs root to mount the file system.
TEST_F(FailedCallRun, AFullDiskUnderACallsOutputIsNamedInTheClosingError) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const fs::path sessions = home / "sessions";
  fs::create_directories(sessions);
  if (::mount("tmpfs", sessions.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{sessions};
  {
    // All but 60 KiB taken.
    struct statvfs fs_stat {};
    ASSERT_EQ(::statvfs(sessions.c_str(), &fs_stat), 0);
    const std::uint64_t free_bytes = std::uint64_t{fs_stat.f_bavail} * fs_stat.f_frsize;
    ASSERT_GT(free_bytes, 60u << 10);
    std::ofstream filler(sessions / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (std::uint64_t left = free_bytes - (60u << 10); left >= block.size(); left -= block.size()) filler << block;
    ASSERT_TRUE(filler.flush());
  }
  server.push(test_support::streamed_tool_call("bash", R"({"command":"head -c 150000 /dev/zero | tr '\\0' x"})"));
  server.push(test_support::streamed_text_answer("Never asked for."));
  ProgramOptions opts;
  opts.timeout_seconds = 120;
  const auto r = run("print a lot", opts);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(server.chat_requests().size(), 1u);
  const auto closing = r.err.rfind("\nerror: ");
  ASSERT_NE(closing, std::string::npos) << r.err;
  const std::string error = r.err.substr(closing + 1);
  // The fixed words of the unknown outcome first, then the call's own failure, then the way on.
  EXPECT_TRUE(error.starts_with("error: this session cannot continue: tool outcome unknown for ")) << error;
  const auto state = error.find(" (bash) requires explicit reconciliation; tool bash error: tool persist Tool result "
                                "content: blob io failure: persist blob content " +
                                sessions.string());
  const auto cause = error.find("/content-blobs/.pending-");
  const auto full = error.find("/content: No space left on device; the next mirvak run starts a new session\n");
  EXPECT_NE(state, std::string::npos) << error;
  EXPECT_NE(cause, std::string::npos) << error;
  EXPECT_NE(full, std::string::npos) << error;
  EXPECT_LT(state, cause) << error;
  EXPECT_LT(cause, full) << error;
  EXPECT_TRUE(error.ends_with("; the next mirvak run starts a new session\n")) << error;
  EXPECT_TRUE(r.err.substr(0, closing + 1)
                  .ends_with("[mirvak] the call whose outcome is unknown: bash command=\"head -c 150000 /dev/zero | tr "
                             "'\\\\0' x\"; look at what it may have left in the workspace\n"))
      << r.err;
}

// A command may have done anything before its time-out: the step stops, and the execution is left
// for a reconciliation. The command would run far past its time-out, which thus always cuts it, however
// late a loaded machine fires it.
TEST_F(FailedCallRun, BashTimeOutLeavesTheEffectUnknownAndStops) {
  server.push(test_support::streamed_tool_call("bash", R"({"command":"sleep 300","timeout_secs":1})", "call_1"));
  server.push(test_support::streamed_text_answer("never asked"));
  auto r = run("sleep", ProgramOptions{.timeout_seconds = 60});
  EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
  EXPECT_EQ(server.chat_requests().size(), 1u);
  const std::string prefix = "error: this session cannot continue: tool outcome unknown for ";
  const std::string suffix = " (bash) requires explicit reconciliation; the next mirvak run starts a new session\n";
  const auto at = r.err.rfind(prefix);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(suffix)) << r.err;
  // The error names the call by its id; the row above it names the command.
  const std::string named =
      "[mirvak] the call whose outcome is unknown: bash command=\"sleep 300\"; look at what it may have left in the "
      "workspace\n";
  EXPECT_TRUE(r.err.substr(0, at).ends_with(named)) << r.err;

  const auto folder = only_session();
  const auto replayed = replay_journal(folder);
  ASSERT_EQ(replayed.load_error, "");
  EXPECT_EQ(replayed.integrity_failure, std::nullopt);
  EXPECT_TRUE(replayed.unresolved);
  ASSERT_EQ(replayed.terminals.size(), 1u);
  EXPECT_EQ(replayed.terminals[0].execution->effect_state, kernel::model::ToolEffectState::OutcomeUnknown);
  EXPECT_TRUE(adapters::FsEventStore::open(folder));
}

// A 200 answer that is no event stream (a web page where base_url misses the API root, or nothing
// at all) names what came back, never its content, and gives no answer.
TEST_F(FailedCallRun, ReplyWithoutAnEventStreamIsAnError) {
  struct Case {
    Reply reply;
    std::string named;
  };
  const std::string page = "<!doctype html><html><body>The model server's web page</body></html>";
  const Case cases[] = {
      {Reply::body(200, page, "text/html; charset=utf-8"),
       "content type \"text/html; charset=utf-8\", " + std::to_string(page.size()) + " bytes"},
      {Reply::body(200, "", "text/event-stream"), "content type \"text/event-stream\", 0 bytes"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home / "sessions");
    server.push(c.reply);
    auto r = run("hello");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("error: model: permanent status 200: the model server's reply holds no event stream (" +
                         c.named + "); check that base_url names the API root\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("web page"), std::string::npos) << "the body never reaches an error text";
    // Standard output holds the event rows only, no answer text.
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("[")) << line;
    EXPECT_EQ(server.remaining(), 0u);
  }
  EXPECT_EQ(server.chat_requests().size(), 2u) << "a permanent error is not retried";
}

// A model server whose certificate does not verify cannot be reached by trying again: the run ends
// after its one request with the reason, and no retry is scheduled or shown.
TEST_F(FailedCallRun, ACertificateThatDoesNotVerifyEndsTheRunWithoutARetry) {
  test_support::UntrustedTlsServer untrusted;
  root.write("home/config.toml", "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + untrusted.base_url() + "\"\n",
             0600);
  auto r = run("hello");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("error: model: permanent: SSL certificate problem"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("retry"), std::string::npos) << r.err;
  std::size_t requests = 0, retries = 0, errors = 0;
  std::ifstream log(only_session() / "log.jsonl");
  for (std::string line; std::getline(log, line);) {
    requests += line.find("\"type\":\"llm_request\"") != std::string::npos;
    retries += line.find("\"type\":\"llm_retry_scheduled\"") != std::string::npos;
    errors += line.find("\"type\":\"llm_error\"") != std::string::npos;
  }
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(retries, 0u);
  EXPECT_EQ(errors, 1u);
  EXPECT_GE(untrusted.connections(), 1u) << "the run never reached the server";
}

// One fragment with an absurd index used to size the list of tool calls to it. Run under an
// address-space limit, so a regression fails here instead of taking the machine's memory.
TEST_F(FailedCallRun, AbsurdToolCallIndexIsRefusedWithoutAllocating) {
  ProgramOptions opts;
  opts.timeout_seconds = 60;
  // The address sanitizer reserves terabytes of shadow memory up front, so no address-space limit
  // fits it; there the peak resident size below is the only guard.
  if (!test_support::mirvak_is_sanitized()) opts.address_space_limit = std::uint64_t{4} << 30;
  server.push(test_support::streamed_text_answer("fine"));
  const auto normal = run("baseline", opts);
  ASSERT_EQ(normal.exit_code, 0) << normal.err;
  RecordProperty("peak_rss_kib_normal", std::to_string(normal.peak_rss_kib));

  for (std::uint32_t index : {4'294'967'295u, 50'000'000u}) {
    SseStream s;
    s.role().tool_call(index, "call_1", "bash", {R"({"command":"true"})"}).finish("tool_calls").done();
    server.push(Reply::stream(std::move(s)));
    const auto r = run("call", opts);
    EXPECT_EQ(r.exit_code, 1) << index << "\n" << r.err;
    EXPECT_NE(r.err.find("error: model: permanent status 200: malformed reply: tool call index " +
                         std::to_string(index) + " is not below 1024\n"),
              std::string::npos)
        << r.err;
    // Fifty million slots took 8 GB; the refusal stays within a normal run's size.
    EXPECT_LT(r.peak_rss_kib, normal.peak_rss_kib + 64 * 1024) << index;
    RecordProperty("peak_rss_kib_index_" + std::to_string(index), std::to_string(r.peak_rss_kib));
  }
  EXPECT_EQ(server.chat_requests().size(), 3u);
}

// A model that streams without end is refused at 64 MiB, as a malformed reply the user can read,
// under a 1 GiB address-space limit (200 MiB of text once ended the process with SIGABRT and no word).
TEST_F(FailedCallRun, AStreamPastItsBoundIsRefusedWithinTheMemoryLimit) {
  ProgramOptions opts;
  opts.timeout_seconds = 300;
  if (!test_support::mirvak_is_sanitized()) opts.address_space_limit = std::uint64_t{1} << 30;
  SseStream s;
  s.role().text(std::string((std::size_t{64} << 10) - 1, 'x') + "\n").repeat_last(3200).finish("stop").done();
  server.push(Reply::stream(std::move(s)));
  const auto r = run("write forever", opts);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("error: model: permanent status 200: malformed reply: the streamed reply exceeds its bound of "
                       "67108864 bytes (64 MiB)\n"),
            std::string::npos)
      << r.err.substr(0, 2000);
  EXPECT_EQ(server.chat_requests().size(), 1u) << "a malformed reply is not asked for again";
  RecordProperty("peak_rss_kib", std::to_string(r.peak_rss_kib));
}

// A command's output that cannot be stored as a blob (a file-size limit here, a full disk alike) fails
// that call with the store's own error, the same in the event log and in the call's terminal record; the
// command ran, so its outcome is unknown and the run stops there, asking for a reconciliation. The error
// was once read from freed memory, which put stack bytes in the event log, failed the journal's append
// and lost the terminal record. Run in the sanitizer build as well.
TEST_F(FailedCallRun, AToolOutputThatCannotBeStoredFailsItsCallCleanly) {
  server.push(test_support::streamed_tool_call("bash", R"({"command":"head -c 150000 /dev/zero | tr '\\0' x"})"));
  server.push(test_support::streamed_text_answer("Never asked for."));
  ProgramOptions opts;
  opts.timeout_seconds = 120;
  opts.file_size_limit = 64u << 10;
  const auto r = run("print a lot", opts);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(server.chat_requests().size(), 1u);

  const auto folder = only_session();
  // The store's words, then the file it could not fill: "content" in the put's pending folder.
  const std::string pending = (folder / "content-blobs" / ".pending-").string();
  const auto is_store_error = [&](const std::string& text) {
    const std::string head = "tool persist Tool result content: blob io failure: persist blob content " + pending;
    const std::string tail = "/content: File too large";
    constexpr std::size_t kUuidChars = 36;
    return text.size() == head.size() + kUuidChars + tail.size() && text.starts_with(head) && text.ends_with(tail);
  };
  const auto replayed = test_support::replay_journal(folder);
  ASSERT_EQ(replayed.load_error, "");
  EXPECT_EQ(replayed.integrity_failure, std::nullopt);
  ASSERT_EQ(replayed.terminals.size(), 1u) << "the call has its terminal record: " << r.err;
  const auto& terminal = replayed.terminals[0];
  const std::string result = terminal.result.value_or("");
  const std::string prefix = "tool bash error: ";
  ASSERT_TRUE(result.starts_with(prefix)) << result;
  const std::string error = result.substr(prefix.size());
  EXPECT_TRUE(is_store_error(error)) << result;
  ASSERT_TRUE(terminal.execution);
  EXPECT_EQ(terminal.execution->outcome, kernel::model::ToolExecutionOutcome::Errored);
  EXPECT_EQ(terminal.execution->effect_state, kernel::model::ToolEffectState::OutcomeUnknown);
  // The closing error says the session's state in its fixed words, then what left the outcome unknown.
  EXPECT_TRUE(r.err.ends_with("error: this session cannot continue: tool outcome unknown for " + terminal.call_id +
                              " (bash) requires explicit reconciliation; " + result +
                              "; the next mirvak run starts a new session\n"))
      << r.err;

  auto events = adapters::FsEventStore::open(folder);
  ASSERT_TRUE(events) << "event log chain does not verify: " << events.error().to_string();
  std::vector<nlohmann::json> tool_errors;
  std::ifstream log(folder / "log.jsonl");
  for (std::string line; std::getline(log, line);) {
    auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(record.is_discarded()) << line;
    if (record["event"].value("type", "") == "tool_error") tool_errors.push_back(record["event"]);
  }
  ASSERT_EQ(tool_errors.size(), 1u);
  EXPECT_EQ(tool_errors[0].value("error", ""), error);
  EXPECT_TRUE(fs::is_empty(folder / "content-blobs")) << "no blob, and no pending folder left";
}

}  // namespace
}  // namespace mirvak::e2e
