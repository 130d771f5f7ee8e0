// Side-chat commands and the side answer.
#include "kernel/runtime/runtime_side_chat.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "kernel/engine/context/context_pack.hpp"
#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/interaction_projection.hpp"
#include "kernel/model/message.hpp"
#include "kernel/ports/context_manager.hpp"
#include "kernel/ports/llm_provider.hpp"
#include "kernel/runtime/runtime_facts.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::kernel::runtime {

namespace {

using engine::AgentError;
using FollowUp = std::expected<SideChatFollowUp, AgentError>;
using Result = std::expected<void, AgentError>;

// True when this very side chat is open with a question outstanding. The id is compared because
// the session holds one side-chat slot, which may by now hold another chat. An empty slot gives
// false.
bool waiting_for_answer(const std::optional<model::SideChat>& side, std::string_view side_chat_id) {
  return side && side->side_chat_id == side_chat_id && side->open && side->request_active;
}

// The runtime's context and session: the runtime task's frame holds both and awaits this at once (so for
// every command below).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<FollowUp> submit_side_message(const engine::EngineContext& context,
                                                     const engine::Session& session, std::string side_chat_id,
                                                     std::string text) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  if (text::is_blank(text)) co_return SideChatFollowUp{};
  // One question waits at a time: while the open request has no answer, a further message gets the
  // wait notice and is not recorded, so the user has to send it again.
  auto side = session.side_chat_snapshot();
  if (side && side->side_chat_id == side_chat_id && side->request_active) {
    auto replying = reply(context, std::string(kSideWait));
    co_await std::move(replying);
    co_return SideChatFollowUp{};
  }
  // The text is copied into the fact because the event below still needs it. An error leaves
  // through the follow-up's error side. A false result means the fact was refused, so neither
  // event nor follow-up comes of it.
  auto committing = commit_command(context, session,
                                   {model::SideChatUserMessage{side_chat_id, fresh_id(), text, now_epoch()}}, "[side]");
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(committed.error());
  if (!*committed) co_return SideChatFollowUp{};
  auto emitting =
      emit(context, model::events::SideChatMessage{side_chat_id, model::SideChatRole::User, std::move(text)});
  co_await std::move(emitting);
  // Nothing is answered here. The returned id asks the runtime for an answer, which
  // `answer_side_request` gives after it finds the recorded question still waiting.
  co_return SideChatFollowUp{std::move(side_chat_id), false};
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<FollowUp> open_side_chat(const engine::EngineContext& context, const engine::Session& session,
                                                side_chat_intent::Open open) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto side = session.side_chat_snapshot();
  // Opening while a chat is open reuses that chat and its id, at most selecting it again. A new id
  // is made when there is no chat or the last one is closed.
  std::string side_chat_id;
  if (side && side->open) {
    side_chat_id = side->side_chat_id;
    if (!side->selected) {
      auto selecting =
          commit_command(context, session, {model::SideChatSelected{side_chat_id, true, now_epoch()}}, "[side]");
      auto selected = co_await std::move(selecting);
      if (!selected) co_return std::unexpected(selected.error());
      if (!*selected) co_return SideChatFollowUp{};
    }
  } else {
    side_chat_id = fresh_id();
    // The length of the main history at this moment is stored with the chat. `side_chat_messages`
    // later takes just that many messages, so what the main conversation adds afterwards stays out
    // of the side request.
    const std::uint64_t parent_count = session.snapshot_context_history().history.size();
    auto opening =
        commit_command(context, session, {model::SideChatOpened{side_chat_id, parent_count, now_epoch()}}, "[side]");
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    if (!*opened) co_return SideChatFollowUp{};
    auto emitting = emit(context, model::events::SideChatOpened{side_chat_id});
    co_await std::move(emitting);
  }
  // The prompt goes in after the chat is recorded as open. A missing or blank prompt ends with the
  // ready notice and asks for no answer.
  if (open.prompt && !text::is_blank(*open.prompt)) {
    auto submitting = submit_side_message(context, session, std::move(side_chat_id), *open.prompt);
    co_return co_await std::move(submitting);
  }
  auto replying = reply(context, std::string(kSideReady));
  co_await std::move(replying);
  co_return SideChatFollowUp{};
}

// `shown` is what the user reads; the record keeps `error`.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<Result> fail_side_request(const engine::EngineContext& context, const engine::Session& session,
                                                 std::string side_chat_id, std::string error, std::string shown) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  if (auto committed = commit_fact(session, model::SideChatFailed{side_chat_id, fresh_id(), error, now_epoch()});
      !committed) {
    co_return std::unexpected(committed.error());
  }
  // The failure is recorded before it is announced, so a failed write returns its error with no
  // event or reply sent. The event carries the recorded `error`, the reply the user's wording.
  auto emitting = emit(context, model::events::SideChatFailed{std::move(side_chat_id), error});
  co_await std::move(emitting);
  auto replying = reply(context, "[side] failed: " + shown);
  co_await std::move(replying);
  co_return Result{};
}

// The window the main conversation's requests are packed to, and the budget left there for the
// messages after the system prompt.
struct SideWindow {
  // Names the strategy in the error given when even the cut request does not fit.
  std::string strategy_id;
  std::uint32_t window_tokens = 0;
  // The figure the side request's estimated total is measured against.
  std::uint32_t budget_tokens = 0;
};

// The strategy's window and budget (what its pack of the main conversation reports; mirvak's own window
// when it reports none, as after a turn whose outputs overflowed it), narrowed to the provider's window
// less the system prompt and the answer's room.
SideWindow side_window(const engine::EngineContext& context, const engine::Session& session) {
  // Stays empty when there is no context manager, when packing fails or when the pack has no
  // report; all three lead to the fallback below.
  std::optional<SideWindow> window;
  if (context.context_manager) {
    auto packed = context.context_manager->build_pack(session);
    if (packed && packed->report) {
      window =
          SideWindow{packed->report->strategy_id, packed->report->window_tokens, packed->report->request_budget_tokens};
    }
  }
  if (!window) {
    constexpr std::uint32_t kOwnWindow = 65536;
    window = SideWindow{std::string(engine::kSuccess64kId), kOwnWindow,
                        static_cast<std::uint32_t>(engine::available_tokens(engine::BudgetTier::custom(kOwnWindow)))};
  }
  // Without a provider, or with one that states no window, there is nothing to narrow by and the
  // strategy's figures stand.
  if (!context.llm) return *window;
  const auto provider = context.llm->generation_limits(context.model).context_window_tokens;
  if (!provider) return *window;
  // What the provider's window must hold besides the messages: the system prompt and the longest
  // answer `answer_side_request` allows. The sum is taken in 64 bits so that it cannot wrap.
  const std::uint64_t reserved =
      engine::estimate_request_overhead(context.system_prompt, {}) + std::uint64_t{kSideChatMaxTokens};
  // The comparison comes first because an unsigned subtraction would wrap. With a window of 8192
  // and a prompt estimated at 1000, 3048 is reserved and 5144 remains; with a window of 3000 the
  // room is 0, and no message fits.
  const auto room = static_cast<std::uint32_t>(*provider > reserved ? *provider - reserved : 0);
  // The provider can lower both figures but not raise them, so a large model still keeps to the
  // strategy's budget.
  window->window_tokens = std::min(window->window_tokens, *provider);
  window->budget_tokens = std::min(window->budget_tokens, room);
  return *window;
}

// A run of the side request's messages that goes whole or not at all, and when it goes: never, first
// (a turn without an answer), then (an answered exchange of the main conversation), last (the
// side chat's own earlier questions).
struct SidePiece {
  // `first` to `end`, with `end` excluded, are indices into the assembled messages before the
  // system prompt is put in front.
  std::size_t first = 0;
  std::size_t end = 0;
  // 0 stays, then 1, 2 and 3 go in that order.
  int rank = 0;
  // Set for pieces of the main conversation; just these are counted in `SideLeftOut`.
  bool reference = false;
};

// The cutting loop walks the ranks in rising order, so these values decide what is lost first.
// They must stay between 0, which is kept, and 3, the side chat's own earlier messages.
constexpr int kUnansweredRank = 1;
constexpr int kAnsweredRank = 2;

// What a side request leaves out of the main conversation.
struct SideLeftOut {
  std::size_t unanswered_turns = 0;
  std::size_t unanswered_messages = 0;
  std::size_t oldest_messages = 0;

  // Turns need no term of their own: a dropped turn has at least one message, so it shows in
  // `unanswered_messages`.
  [[nodiscard]] bool any() const { return unanswered_messages + oldest_messages > 0; }
};

// An assistant message that calls tools is a step in the middle of a turn, so it does not count as
// the turn's answer.
bool plain_answer(const model::Message& message) {
  return message.role == "assistant" && !engine::has_tool_calls(message);
}

// The side request's messages: the main conversation as its model sees it (the prompts of abandoned turns
// hidden) up to where the side chat opened, the boundary, then the side chat's own. When they do not fit
// the main conversation's window, whole exchanges go, never a prompt without what its turn did: first the
// turns without an answer, then the oldest answered ones, then the side chat's own oldest; the
// question asked now stays. `left_out` says which of the main conversation's went.
std::expected<std::vector<model::Message>, std::string> side_chat_messages(const engine::EngineContext& context,
                                                                           const engine::Session& session,
                                                                           const model::SideChat& side,
                                                                           SideLeftOut& left_out) {
  // Clears what the caller's object held, so the counts describe this request alone, also when
  // nothing is cut.
  left_out = {};
  // Each entry pairs a message with a flag saying whether its turn was abandoned.
  auto reference = session.snapshot_model_view_of_first(side.parent_message_count);
  std::vector<model::Message> messages;
  std::vector<SidePiece> pieces;
  messages.reserve(reference.size() + side.messages.size() + 1);
  // Groups the history into pieces. For system, user, assistant with a tool call, tool, assistant,
  // the result is a kept piece 0 to 1 and an answered piece 1 to 5. `end` starts at `i + 1`, so
  // each round moves forward and `end - 1` is a valid index.
  for (std::size_t i = 0; i < reference.size();) {
    if (reference[i].first.role == "system") {
      pieces.push_back(SidePiece{i, i + 1, 0, true});
      ++i;
      continue;
    }
    // An exchange runs from its prompt (or what a goal's continuation started) to the next one.
    std::size_t end = i + 1;
    while (end < reference.size() && reference[end].first.role != "user" && reference[end].first.role != "system") {
      ++end;
    }
    // One abandoned message marks the whole exchange unanswered, even if it ends in a plain
    // assistant message.
    bool abandoned = false;
    for (std::size_t k = i; k < end; ++k) abandoned = abandoned || reference[k].second;
    const bool answered = !abandoned && plain_answer(reference[end - 1].first);
    pieces.push_back(SidePiece{i, end, answered ? kAnsweredRank : kUnansweredRank, true});
    i = end;
  }
  // Moved after the grouping, which reads the roles. `messages` is empty until now, so the indices
  // already stored in the pieces hold for it too.
  for (auto& [message, abandoned] : reference) messages.push_back(std::move(message));
  // The piece is made before the message is added, while `size()` is still the boundary's own
  // index. Rank 0 keeps the boundary in every cut.
  pieces.push_back(SidePiece{messages.size(), messages.size() + 1, 0, false});
  messages.push_back(model::Message::system(std::string(kSideChatBoundary)));
  for (std::size_t k = 0; k < side.messages.size(); ++k) {
    const auto& m = side.messages[k];
    // A question directly followed by its answer forms one piece, so a cut cannot leave an answer
    // without its question.
    const bool answered = m.role == model::SideChatRole::User && k + 1 < side.messages.size() &&
                          side.messages[k + 1].role == model::SideChatRole::Assistant;
    // Taken before `k` skips an answer, so it holds just for a final message with no partner, the
    // question being asked. For question, answer, question the pieces are a pair of rank 3 and a
    // single one of rank 0.
    const bool latest = k + 1 == side.messages.size();
    pieces.push_back(SidePiece{messages.size(), messages.size() + (answered ? 2 : 1), latest ? 0 : 3, false});
    messages.push_back(m.role == model::SideChatRole::User ? model::Message::user(m.content)
                                                           : model::Message::assistant(m.content, {}));
    if (answered) {
      messages.push_back(model::Message::assistant(side.messages[k + 1].content, {}));
      // The answer went in with its question, so the loop must step over it.
      ++k;
    }
  }
  const SideWindow window = side_window(context, session);
  // The system prompt is not in this total, as the budget was already reduced for it; it is
  // inserted at the very end, which also keeps the piece indices valid.
  std::uint64_t total = engine::estimate_tokens(messages);
  if (total > window.budget_tokens) {
    std::vector<bool> dropped(pieces.size(), false);
    // One pass per rank, oldest piece first, ending as soon as the rest fits. With a budget of 100
    // and a total of 150, dropping an unanswered turn of 20 leaves 130, then the oldest answered
    // exchange of 40 leaves 90, and the others stay.
    for (const int rank : {kUnansweredRank, kAnsweredRank, 3}) {
      for (std::size_t p = 0; p < pieces.size() && total > window.budget_tokens; ++p) {
        if (pieces[p].rank != rank) continue;
        dropped[p] = true;
        const std::size_t count = pieces[p].end - pieces[p].first;
        // Subtracting a piece's own estimate relies on the estimate of the whole being the sum of
        // its parts; a change to the estimator must keep that.
        total -= engine::estimate_tokens(std::span<const model::Message>(messages).subspan(pieces[p].first, count));
        // The side chat's own dropped messages are not counted, because the notice speaks of the
        // main conversation alone.
        if (!pieces[p].reference) continue;
        if (rank == kUnansweredRank) {
          ++left_out.unanswered_turns;
          left_out.unanswered_messages += count;
        } else {
          left_out.oldest_messages += count;
        }
      }
    }
    // By now just the rank 0 pieces are left: system messages, the boundary and the current
    // question. None of them may go, so the request fails instead.
    if (total > window.budget_tokens) {
      return std::unexpected("context strategy " + window.strategy_id + " cannot fit the side question within " +
                             std::to_string(window.budget_tokens) + " tokens");
    }
    // Rebuilt in piece order, so what remains keeps its original sequence.
    std::vector<model::Message> kept;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      if (dropped[p]) continue;
      for (std::size_t k = pieces[p].first; k < pieces[p].end; ++k) kept.push_back(std::move(messages[k]));
    }
    messages = std::move(kept);
  }
  if (!context.system_prompt.empty()) messages.insert(messages.begin(), model::Message::system(context.system_prompt));
  return messages;
}

std::string messages_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

// Told once per side chat when its answers leave out some of the main conversation: which part went.
std::string side_cut_text(const SideLeftOut& left_out) {
  // One turn of 3 messages plus 2 old ones reads "the turn without an answer (3 messages) and the
  // oldest 2 messages".
  std::string what;
  if (left_out.unanswered_messages > 0) {
    what = (left_out.unanswered_turns == 1 ? std::string("the turn")
                                           : "the " + std::to_string(left_out.unanswered_turns) + " turns") +
           " without an answer (" + messages_text(left_out.unanswered_messages) + ")";
  }
  if (left_out.oldest_messages > 0) {
    if (!what.empty()) what += " and ";
    what += "the oldest " + messages_text(left_out.oldest_messages);
  }
  return "[mirvak] this side chat's model no longer sees " + what +
         " of the main conversation: they do not fit its context beside the rest";
}

// What to do when even the cut side request does not fit.
constexpr std::string_view kSideTooLarge =
    "the side question does not fit the model's context beside what it must keep of the main conversation (its "
    "system messages and the goal's continuations): ask a shorter question";

/// The answer's text, or nothing when the reply is unusable (no choice, a tool call, blank content).
std::optional<std::string> usable_answer(const model::ChatResponse& response) {
  if (response.choices.empty()) return std::nullopt;
  const auto& message = response.choices.front().message;
  // A reply with a tool call is refused even when it also has text.
  if (message.tool_calls && !message.tool_calls->empty()) return std::nullopt;
  if (!message.content || text::is_blank(*message.content)) return std::nullopt;
  return *message.content;
}

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<FollowUp> apply_side_chat_command(const engine::EngineContext& context,
                                                         const engine::Session& session, SideChatIntent command) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto side = session.side_chat_snapshot();
  const bool open = side && side->open;
  // Implies `open`, so the branches that require either one may read `side` without a further
  // check.
  const bool selected = open && side->selected;

  if (const auto* o = std::get_if<side_chat_intent::Open>(&command)) {
    auto opening = open_side_chat(context, session, std::move(*o));
    co_return co_await std::move(opening);
  }
  if (const auto* p = std::get_if<side_chat_intent::Prompt>(&command)) {
    // A prompt needs the selected chat unless it sets `whatever_selected`, which makes an open one
    // enough. Past this test a chat is open, so `side` is set.
    if (!selected && !(open && p->whatever_selected)) {
      auto replying = reply(context, std::string(kSideNoSelected));
      co_await std::move(replying);
      co_return SideChatFollowUp{};
    }
    auto submitting = submit_side_message(context, session, side->side_chat_id, p->prompt);
    co_return co_await std::move(submitting);
  }
  if (std::holds_alternative<side_chat_intent::SelectMain>(command)) {
    // With the main conversation already selected there is nothing to record, and no reply is
    // sent.
    if (!selected) co_return SideChatFollowUp{};
    auto committing =
        commit_command(context, session, {model::SideChatSelected{side->side_chat_id, false, now_epoch()}}, "[side]");
    auto committed = co_await std::move(committing);
    if (!committed) co_return std::unexpected(committed.error());
    if (*committed) {
      auto replying = reply(context, std::string(kMainSelected));
      co_await std::move(replying);
    }
    co_return SideChatFollowUp{};
  }
  if (std::holds_alternative<side_chat_intent::SelectSide>(command)) {
    if (!open) {
      auto replying = reply(context, std::string(kSideNoOpen));
      co_await std::move(replying);
      co_return SideChatFollowUp{};
    }
    // Selecting a selected chat records nothing new but still gets the confirmation below.
    if (!selected) {
      auto committing =
          commit_command(context, session, {model::SideChatSelected{side->side_chat_id, true, now_epoch()}}, "[side]");
      auto committed = co_await std::move(committing);
      if (!committed) co_return std::unexpected(committed.error());
      if (!*committed) co_return SideChatFollowUp{};
    }
    auto replying = reply(context, std::string(kSideSelected));
    co_await std::move(replying);
    co_return SideChatFollowUp{};
  }
  // Close.
  if (!open) co_return SideChatFollowUp{};
  auto committing =
      commit_command(context, session, {model::SideChatClosed{side->side_chat_id, now_epoch()}}, "[side]");
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(committed.error());
  if (!*committed) co_return SideChatFollowUp{};
  auto emitting = emit(context, model::events::SideChatClosed{side->side_chat_id});
  co_await std::move(emitting);
  auto replying = reply(context, std::string(kSideClosed));
  co_await std::move(replying);
  // `drop_running` is set once the close is recorded, whether or not an answer is running.
  co_return SideChatFollowUp{std::nullopt, true};
}

std::vector<model::InteractionFact> end_side_question_left_waiting(const std::optional<model::SideChat>& side,
                                                                   std::uint64_t ts) {
  // A closed chat, or one with no question outstanding, yields no facts, so a normal start adds
  // nothing to the record.
  if (!side || !side->open || !side->request_active) return {};
  std::vector<model::InteractionFact> facts{
      model::SideChatFailed{side->side_chat_id, fresh_id(), std::string(kSideQuestionNotAnswered), ts}};
  // Comes after the failure, with the same timestamp. A chat that was not selected needs no such
  // fact.
  if (side->selected) facts.emplace_back(model::SideChatSelected{side->side_chat_id, false, ts});
  return facts;
}

// Unlike the commands above, this takes its context by value and its session as a shared pointer:
// the coroutine's frame holds its own, so it can run beside the runtime's task while the model
// replies.
boost::asio::awaitable<Result> answer_side_request(engine::EngineContext context,
                                                   std::shared_ptr<engine::Session> session, std::string side_chat_id,
                                                   std::shared_ptr<SideChatCutTold> told) {
  auto side = session->side_chat_snapshot();
  if (!waiting_for_answer(side, side_chat_id)) co_return Result{};

  SideLeftOut left_out;
  auto messages = side_chat_messages(context, *session, *side, left_out);
  if (!messages) {
    auto failing = fail_side_request(context, *session, std::move(side_chat_id), messages.error(),
                                     messages.error() + "; " + std::string(kSideTooLarge));
    co_return co_await std::move(failing);
  }
  // A null `told` gives the notice with each cut answer. Otherwise the id is stored before the
  // reply is awaited, and a side chat with another id is told anew.
  if (left_out.any() && !(told && told->side_chat_id == side_chat_id)) {
    if (told) told->side_chat_id = side_chat_id;
    auto replying = reply(context, side_cut_text(left_out));
    co_await std::move(replying);
  }

  model::ChatRequest request;
  request.model = context.model;
  request.messages = std::move(*messages);
  request.tool_choice = "none";
  request.stream = false;
  // The same constant `side_window` sets aside for the answer; the two must change together.
  request.max_tokens = kSideChatMaxTokens;

  // Two layers: empty means there was no provider to ask, while a held error means the call itself
  // failed.
  std::optional<ports::ChatResult> answered;
  if (context.llm) {
    auto calling = context.llm->chat(std::move(request));
    answered = co_await std::move(calling);
  }
  // The chat may have been closed while the model answered: then the answer is dropped.
  if (!waiting_for_answer(session->side_chat_snapshot(), side_chat_id)) co_return Result{};

  std::optional<std::string> failure;
  // Set when the user should read something other than the recorded text, as for a provider error.
  std::optional<std::string> shown;
  std::optional<std::string> content;
  if (!answered) {
    failure = "no model provider";
  } else if (!*answered) {
    failure = answered->error().to_string();
    shown = answered->error().user_text();
  } else if (content = usable_answer(**answered); !content) {
    failure = std::string(kSideUnusableAnswer);
  }
  if (failure) {
    // Copied before `*failure` is moved in the call below; without separate wording the user reads
    // the recorded error.
    std::string reason = shown.value_or(*failure);
    auto failing =
        fail_side_request(context, *session, std::move(side_chat_id), std::move(*failure), std::move(reason));
    co_return co_await std::move(failing);
  }

  // No await lies between the second waiting check and this commit. The answer is recorded before
  // the event and the reply, so a failed write shows the user nothing.
  if (auto committed =
          commit_fact(*session, model::SideChatAssistantMessage{side_chat_id, fresh_id(), *content, now_epoch()});
      !committed) {
    co_return std::unexpected(committed.error());
  }
  auto emitting = emit(context, model::events::SideChatMessage{side_chat_id, model::SideChatRole::Assistant, *content});
  co_await std::move(emitting);
  auto replying = reply(context, "[side] " + *content);
  co_await std::move(replying);
  co_return Result{};
}

}  // namespace mirvak::kernel::runtime
