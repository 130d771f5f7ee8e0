// Spawning a child: request checks, grant, the fork fact, the child run, then the terminal and merge facts.
#include "app/sub_agent/sub_agent_spawner.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "kernel/engine/events/hub.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/ports/id_generator.hpp"
#include "kernel/ports/wal.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::app::sub_agent {
namespace {

using kernel::error::Error;
using kernel::ports::SubAgentSpawnFailure;
namespace meta = kernel::model::meta;

// Each tag names one kind of digested data, so equal bytes in two roles, such as a final response
// and a failure text, are not digested as the same input. Changing a tag changes the digests made
// with it, and they would no longer match those already in journals.
constexpr std::string_view kWorkspaceScopeTag = "mirvak/sub-agent-workspace-scope/v2";
constexpr std::string_view kReasoningPolicyTag = "mirvak/sub-agent-reasoning-policy/v1";
constexpr std::string_view kFinalResponseTag = "mirvak/sub-agent-final-response/v1";
constexpr std::string_view kResultTag = "mirvak/sub-agent-result/v1";
constexpr std::string_view kFailureTag = "mirvak/sub-agent-failure/v1";

// Tells the caller that the spawn left no fork fact behind, so there is no branch to account for.
std::unexpected<SubAgentSpawnFailure> before_fork(Error error) {
  return std::unexpected(SubAgentSpawnFailure{std::move(error), /*fork_recorded=*/false});
}
// Tells the caller that the parent's journal already holds the fork fact for this spawn.
std::unexpected<SubAgentSpawnFailure> after_fork(Error error) {
  return std::unexpected(SubAgentSpawnFailure{std::move(error), /*fork_recorded=*/true});
}

std::string compact(const nlohmann::json& value) {
  // Indent -1 gives a single line without optional spaces, which keeps the digested bytes stable.
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Wall-clock milliseconds: 0 before the epoch, saturating at the largest count.
std::uint64_t epoch_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the conversion, because a negative count cast to unsigned would become a huge
  // time stamp.
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(ms);
}

// Ties the grant to the workspace path and to the execution contract of every listed tool, so a
// change in either changes the digest. The first tool whose contract digest fails ends the
// function with that error.
std::expected<std::string, Error> workspace_scope_digest(const kernel::model::ToolRegistry& registry,
                                                         const std::vector<std::string>& names,
                                                         const std::filesystem::path& workspace) {
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& name : names) {
    auto digest = registry.execution_contract_digest(name);
    if (!digest) return std::unexpected(std::move(digest.error()));
    // Each pair becomes a two-element array, for example ["read","ab12"], in the order of the
    // names. The same tools in another order therefore give another digest.
    pairs.push_back({name, std::move(*digest)});
  }
  // The ordered variant keeps insertion order, so the sequence of these assignments is part of the
  // digested text.
  nlohmann::ordered_json scope;
  scope["toolContracts"] = std::move(pairs);
  // A path need not be valid UTF-8, and JSON text must be, so it is converted first.
  scope["workspace"] = kernel::text::utf8_lossy(workspace.string());
  return domain_digest(kWorkspaceScopeTag, scope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The document the result digest covers: what the parent takes in from the child.
std::string result_document(const SubAgentRunResult& run) {
  // This JSON type sorts its keys, so the order of the assignments below does not affect the
  // digest; renaming, adding or dropping a key does.
  nlohmann::json doc = nlohmann::json::object();
  doc["aborted_by_orchestrator"] = run.aborted_by_orchestrator;
  doc["child_terminal_event_id"] =
      run.child_terminal_event_id ? nlohmann::json(*run.child_terminal_event_id) : nlohmann::json(nullptr);
  // Only the digest of the response goes in, which keeps the document short. A missing response is
  // null, while an empty one would still be digested, so the two differ.
  doc["final_response_sha256"] = run.final_response
                                     ? nlohmann::json(domain_digest(kFinalResponseTag, *run.final_response))
                                     : nlohmann::json(nullptr);
  doc["incomplete"] = run.incomplete;
  doc["llm_errors"] = run.llm_errors;
  doc["sub_session_id"] = run.sub_session_id;
  doc["termination"] = std::string(termination_name(run.termination));
  doc["tool_calls"] = run.tool_calls;
  doc["tool_errors"] = run.tool_errors;
  doc["turns"] = run.turns;
  return compact(doc);
}

}  // namespace

std::string domain_digest(std::string_view tag, std::string_view data) {
  return kernel::util::tagged_digest(tag, data);
}

std::expected<std::uint32_t, Error> resolve_max_concurrency(std::optional<std::uint32_t> requested) {
  if (!requested) return 1;
  // The cap itself is accepted; only a larger value is refused. The refusal reaches spawn_sub
  // before the fork fact is written.
  if (*requested > kMaxConcurrencyCap) {
    return std::unexpected(Error::config("max_concurrency=" + std::to_string(*requested) + " exceeds hard cap " +
                                         std::to_string(kMaxConcurrencyCap)));
  }
  return *requested;
}

// Copies what the request and the settings determine. The child id, grant, registry and reasoning
// policy keep their defaults here, and spawn_sub sets them once the fork is recorded.
std::expected<SubAgentRunOptions, Error> request_to_options(const kernel::ports::SubAgentRequest& request,
                                                            std::shared_ptr<kernel::ports::LlmProvider> provider,
                                                            const std::filesystem::path& home,
                                                            const std::filesystem::path& workspace,
                                                            const std::string& model,
                                                            kernel::async::CancellationToken cancellation) {
  auto concurrency = resolve_max_concurrency(request.max_concurrency);
  if (!concurrency) return std::unexpected(std::move(concurrency.error()));
  SubAgentRunOptions options;
  options.req_id = request.req_id;
  options.prompt = request.prompt;
  options.home = home;
  options.workspace = workspace;
  options.model = model;
  options.sub_skill = request.sub_skill;
  options.stage_id = request.stage_id;
  options.parent_session_id = request.parent_session_id;
  options.provider = std::move(provider);
  options.cancellation = std::move(cancellation);
  options.max_concurrency = *concurrency;
  options.max_turns = request.max_turns;
  options.depth = request.depth;
  return options;
}

// The runner hands this same factory to each child's kernel, which gives that kernel the means to
// make a spawner of its own.
SpawnerFactory spawner_factory() {
  return [](SpawnerSettings settings) -> std::shared_ptr<kernel::ports::SubAgentSpawner> {
    return std::make_shared<AppSubAgentSpawner>(std::move(settings));
  };
}

std::expected<std::string, Error> AppSubAgentSpawner::persist_sub_agent_causality(
    kernel::model::JournalMetaFull fact) const {
  kernel::model::JournalEntryFull entry{kernel::util::random_uuid_v4(), std::nullopt,
                                        kernel::model::EntryPayload(std::move(fact))};
  // Append first, publish second: a fact that could not be journaled is never announced to the
  // hub's subscribers.
  if (auto appended = settings_.wal->append(entry); !appended) {
    return std::unexpected(Error::session("persist sub-agent causality: " + appended.error().to_string()));
  }
  // No wait between the append and the publication: the parent applies facts in journal order.
  settings_.hub->publish(entry);
  // The id of the entry is what later facts point to: the merge preparation names the terminal
  // fact, and the merge commit names the preparation.
  return entry.txn_id;
}

boost::asio::awaitable<std::expected<kernel::ports::SubAgentResult, SubAgentSpawnFailure>>
AppSubAgentSpawner::spawn_sub(kernel::ports::SubAgentRequest request) {
  // The names, the scope digest and the child's starting tools all come from this one copy, so the
  // grant describes the registry the child later receives.
  kernel::model::ToolRegistry registry = request.parent_tool_registry;
  const std::vector<std::string> names = registry.names();
  // The comparison includes order: {"a","b"} against {"b","a"} is refused just like a missing
  // name.
  if (names != request.parent_tool_inventory) {
    co_return before_fork(Error::config("sub-agent parent Tool inventory names and registry disagree"));
  }
  auto scope_digest = workspace_scope_digest(registry, names, settings_.workspace);
  if (!scope_digest) co_return before_fork(std::move(scope_digest.error()));
  auto policy_text = kernel::json::to_json(settings_.reasoning_policy);
  if (!policy_text) co_return before_fork(Error::json(policy_text.error().message));
  const std::string policy_digest = domain_digest(kReasoningPolicyTag, *policy_text);

  // The grant is resolved from the spawner's own capabilities, the parent's tool names and what
  // the request asks for, and it carries both digests. Its own digest is then repeated in the
  // fork, terminal and merge preparation facts, linking them to the same authority.
  auto grant = kernel::ports::SubAgentAuthorityGrant::resolve(
      settings_.capabilities, request.parent_tool_inventory,
      kernel::ports::SubAgentAuthorityRequest{request.requested_capabilities, request.requested_tool_names},
      std::move(*scope_digest), policy_digest);
  if (!grant) co_return before_fork(std::move(grant.error()));
  auto grant_digest = kernel::ports::SubAgentAuthorityGrant::digest(*grant);
  if (!grant_digest) co_return before_fork(std::move(grant_digest.error()));

  // Settled before the fork fact: a refused value leaves no branch to merge.
  auto options = request_to_options(request, settings_.provider, settings_.home, settings_.workspace, settings_.model,
                                    settings_.cancellation);
  if (!options) co_return before_fork(std::move(options.error()));

  kernel::ports::UuidIdGen ids;
  const std::string branch_id = ids.next();
  // Chosen before the fork fact so that the fact can name the child session before it exists.
  const std::string child_session_id = ids.next();
  if (!request.parent_session_id) {
    co_return before_fork(Error::session("sub-agent parent session identity is unavailable"));
  }
  {
    // Held for this one fact and released before the child runs. Kept across the await, it would
    // block other spawns for the child's whole run, and the coroutine might resume on another
    // thread, where unlocking a mutex is undefined.
    std::lock_guard lock(causality_);
    auto forked = persist_sub_agent_causality(meta::SubAgentForkPrepared{branch_id, *request.parent_session_id,
                                                                         request.parent_event_id, child_session_id,
                                                                         *grant, *grant_digest, epoch_millis()});
    if (!forked) co_return before_fork(std::move(forked.error()));
  }

  // From here on the parent's journal holds the fork: every failure is one after it.
  options->sub_session_id = child_session_id;
  options->context = settings_.context;
  options->tools = settings_.tools;
  options->authority_grant = *grant;
  // The registry is moved here, so it must not be read below this line.
  options->parent_tool_registry = std::move(registry);
  options->reasoning_policy = settings_.reasoning_policy;

  auto running = run_sub_agent_session(std::move(*options));
  auto run = co_await std::move(running);

  std::optional<std::string> child_terminal_event_id;
  // Failed remains only when the runner returned an error, such as a folder or output file that
  // could not be written. A child whose turn loop failed still yields a run marked incomplete, so
  // it is recorded as Incomplete.
  kernel::model::SubAgentTerminalStatus status = kernel::model::SubAgentTerminalStatus::Failed;
  std::string result_digest;
  if (run) {
    if (!run->incomplete && !run->child_terminal_event_id) {
      co_return after_fork(Error::session("completed sub-agent has no durable terminal journal head"));
    }
    child_terminal_event_id = run->child_terminal_event_id;
    status = run->incomplete ? kernel::model::SubAgentTerminalStatus::Incomplete
                             : kernel::model::SubAgentTerminalStatus::Completed;
    result_digest = domain_digest(kResultTag, result_document(*run));
  } else {
    // A failed run has no result document, so its error text is digested under a tag of its own.
    result_digest = domain_digest(kFailureTag, run.error().to_string());
  }

  std::string merge_committed;
  {
    // One lock covers the three facts, so another spawn through this object cannot place its own
    // facts between them. No await happens while it is held.
    std::lock_guard lock(causality_);
    auto terminal = persist_sub_agent_causality(meta::SubAgentTerminalObserved{
        branch_id, child_session_id, *grant_digest, child_terminal_event_id, status, result_digest, epoch_millis()});
    if (!terminal) co_return after_fork(std::move(terminal.error()));
    // The preparation and the commit share this id. Each fact also carries the id returned for the
    // one before it, which is why they are written strictly in this order.
    const std::string merge_id = ids.next();
    auto prepared = persist_sub_agent_causality(meta::SubAgentMergePrepared{
        merge_id, branch_id, *terminal, child_terminal_event_id, *grant_digest, result_digest, epoch_millis()});
    if (!prepared) co_return after_fork(std::move(prepared.error()));
    auto committed = persist_sub_agent_causality(
        meta::SubAgentMergeCommitted{merge_id, branch_id, *prepared, result_digest, epoch_millis()});
    if (!committed) co_return after_fork(std::move(committed.error()));
    merge_committed = std::move(*committed);
  }
  // Returned only now, so the parent's journal holds the terminal and merge facts for a failed
  // child too.
  if (!run) co_return after_fork(std::move(run.error()));

  // A child that was cancelled or whose loop failed also arrives here as a normal result. The
  // caller tells these cases apart by the error text and the aborted flag.
  kernel::ports::SubAgentResult result;
  result.sub_session_id = run->sub_session_id;
  result.session_dir = run->session_dir;
  result.output_path = run->output_path;
  result.branch_id = branch_id;
  result.authority_grant_digest = *grant_digest;
  result.merge_committed_event_id = std::move(merge_committed);
  result.final_response = run->final_response;
  result.error = run->error;
  result.child_terminal_event_id = run->child_terminal_event_id;
  result.turns = run->turns;
  result.tool_calls = run->tool_calls;
  result.tool_errors = run->tool_errors;
  result.llm_errors = run->llm_errors;
  result.aborted_by_orchestrator = run->aborted_by_orchestrator;
  co_return result;
}

}  // namespace mirvak::app::sub_agent
