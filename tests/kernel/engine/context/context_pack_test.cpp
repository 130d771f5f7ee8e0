// The fixed-window strategies: whole-unit drops, locked messages, the budget edge and refusals.
#include "kernel/engine/context/context_pack.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "kernel/engine/context/context_fixture.hpp"
#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/engine/context/null_ports.hpp"
#include "kernel/engine/context/success_fixed_window.hpp"
#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/engine/session/model_view_facts.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::Message;

const FixedWindowSpec k64{kSuccess64kId, kSuccess64kDigest, 65536, 52428};
const FixedWindowSpec k40{kSuccess40kId, kSuccess40kDigest, 40960, 32768};

std::uint64_t estimate(std::span<const Message> m) { return estimate_tokens(m); }

Message assistant_with_calls(std::vector<std::string> ids) {
  std::vector<model::ToolCall> calls;
  for (auto& id : ids) calls.push_back({id, "function", {"read_file", "{}"}});
  return Message::assistant("", std::move(calls));
}

using testing::sized;

TEST(FixedWindowPack, EmptyHistoryFitsWithABoundReport) {
  auto pack = pack_fixed_window(k64, std::vector<Message>{});
  ASSERT_TRUE(pack);
  EXPECT_TRUE(pack->messages.empty());
  ASSERT_TRUE(pack->report);
  EXPECT_EQ(pack->report->source_tokens, 0u);
  EXPECT_EQ(pack->report->kept_tokens, 0u);
  EXPECT_EQ(pack->report->strategy_digest, kSuccess64kDigest);
  EXPECT_TRUE(pack->report->strategy_digest_bound);
  EXPECT_EQ(pack->report->window_tokens, 65536u);
  EXPECT_EQ(pack->report->request_budget_tokens, 52428u);
  EXPECT_EQ(pack->report->effective_request_budget_tokens, 52428u);
  EXPECT_FALSE(pack->report->decision);
}

TEST(FixedWindowPack, DropsTheOldestToolExchangeAsOneUnit) {
  std::vector<Message> history{Message::user("first"), assistant_with_calls({"a", "b"}),
                               Message::tool("a", "read_file", std::string(30000, 'r')),
                               Message::tool("b", "read_file", std::string(30000, 'r')), sized("user", 30000)};
  ASSERT_GT(estimate(history), 52428u);
  auto pack = pack_fixed_window(k64, history);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->report->dropped_unit_ids, std::vector<std::string>{"tool-exchange:a,b"});
  ASSERT_EQ(pack->messages.size(), 2u);
  EXPECT_EQ(pack->messages[0].content, "first");
  EXPECT_EQ(pack->report->dropped_messages, 3u);
  EXPECT_EQ(pack->report->source_tokens, estimate(history));
  EXPECT_EQ(pack->report->kept_tokens, estimate(pack->messages));
}

TEST(FixedWindowPack, LockedMessagesStayAndPlainMessagesAreNamedByPosition) {
  std::vector<Message> history{sized("user", 20000), Message::system("mid"), sized("assistant", 20000),
                               sized("user", 20000), sized("assistant", 100)};
  auto pack = pack_fixed_window(k64, history);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->report->dropped_unit_ids, std::vector<std::string>{"message:2:assistant"});
  ASSERT_EQ(pack->messages.size(), 4u);
  EXPECT_EQ(pack->messages[1].role, "system");

  std::vector<Message> more{sized("user", 20000), sized("assistant", 9), sized("assistant", 9),
                            sized("user", 20000), sized("user", 20000),  sized("assistant", 9)};
  auto second = pack_fixed_window(k64, more);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->report->dropped_unit_ids,
            (std::vector<std::string>{"message:1:assistant", "message:2:assistant", "message:3:user"}));
}

TEST(FixedWindowPack, RefusesWhenOnlyTheNewestExchangeIsLeft) {
  std::vector<Message> history{Message::user("first"), sized("assistant", 60000)};
  auto pack = pack_fixed_window(k64, history);
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error().to_string(),
            "config: context strategy success-64k-v1 cannot fit its locked request and newest complete exchange "
            "within 52428 tokens");
}

// What abandoned turns leave in the model view (their prompts hidden, their calls and results kept)
// comes before the prompt being sent: it all goes, however new, and the prompt is sent alone.
TEST(FixedWindowPack, DropsEveryExchangeLeftBeforeTheOnlyPrompt) {
  std::vector<Message> history{assistant_with_calls({"a", "b"}), Message::tool("a", "read_file", std::string(150000, 'r')),
                               Message::tool("b", "read_file", std::string(150000, 'r')), Message::user("next")};
  auto pack = pack_fixed_window(k64, history);
  ASSERT_TRUE(pack) << pack.error().to_string();
  EXPECT_EQ(pack->report->dropped_unit_ids, std::vector<std::string>{"tool-exchange:a,b"});
  ASSERT_EQ(pack->messages.size(), 1u);
  EXPECT_EQ(pack->messages[0].content, "next");
  // The same exchange after the prompt is the one the request goes on with: refused as before.
  std::vector<Message> current{Message::user("next"), assistant_with_calls({"a", "b"}),
                               Message::tool("a", "read_file", std::string(150000, 'r')),
                               Message::tool("b", "read_file", std::string(150000, 'r'))};
  EXPECT_FALSE(pack_fixed_window(k64, current));
}

// A goal's continuation starts a turn of its own: after a turn that ended without an answer (its
// outputs did not fit), that turn's exchanges go first and the exchanges answered before it stay; after
// an answered turn the rule's own order holds. Mid-turn, the exchange the request goes on with stays.
TEST(FixedWindowPack, AGoalsContinuationGoesOnWithoutTheExchangesNoAnswerFollowed) {
  const auto continuation = [] { return Message::system("<goal_context>\nContinue.\n</goal_context>"); };
  std::vector<Message> unanswered{Message::user("first"),
                                  sized("assistant", 900),
                                  continuation(),
                                  assistant_with_calls({"a", "b"}),
                                  Message::tool("a", "bash", std::string(150000, 'r')),
                                  Message::tool("b", "bash", std::string(150000, 'r')),
                                  continuation()};
  auto pack = pack_fixed_window(k64, unanswered);
  ASSERT_TRUE(pack) << pack.error().to_string();
  EXPECT_EQ(pack->report->dropped_unit_ids, std::vector<std::string>{"tool-exchange:a,b"});
  EXPECT_EQ(pack->messages.size(), 4u);
  EXPECT_EQ(pack->abandoned_turns_left_out, 3u);
  // Without the continuation the same exchange is the one the request goes on with.
  unanswered.pop_back();
  EXPECT_FALSE(pack_fixed_window(k64, unanswered));
  // An answered turn's messages go oldest first, as before.
  std::vector<Message> answered{Message::user("first"), sized("assistant", 40000), sized("user", 900),
                                sized("assistant", 40000), continuation()};
  auto kept = pack_fixed_window(k64, answered);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(kept->report->dropped_unit_ids, std::vector<std::string>{"message:1:assistant"});
  EXPECT_EQ(kept->abandoned_turns_left_out, 0u);
}

// A turn abandoned with outputs the context could not hold sits between what was answered before it and
// the next prompt: its units go first, and the oldest of the rest only when it still does not fit. A cut
// that never reaches the abandoned turn keeps the rule's own order.
TEST(FixedWindowPack, AnAbandonedTurnsUnitsGoBeforeTheExchangesAnsweredBeforeIt) {
  const auto big_exchange = [] {
    return std::vector<Message>{assistant_with_calls({"a", "b"}), Message::tool("a", "bash", std::string(150000, 'r')),
                                Message::tool("b", "bash", std::string(150000, 'r'))};
  };
  struct Case {
    const char* name;
    std::vector<Message> before;
    std::vector<Message> abandoned;
    std::vector<Message> after;
    std::vector<std::string> dropped;
  };
  const std::vector<Case> cases = {
      {"every earlier exchange fits",
       {Message::user("first"), sized("assistant", 900), sized("user", 900), sized("assistant", 900)},
       big_exchange(),
       {Message::user("next")},
       {"tool-exchange:a,b"}},
      {"the oldest go after it when the rest does not fit",
       {Message::user("first"), sized("assistant", 30000), sized("user", 30000), sized("assistant", 900)},
       big_exchange(),
       {Message::user("next")},
       {"tool-exchange:a,b", "message:1:assistant"}},
      {"its own units go oldest first, only as far as needed",
       {Message::user("first"), sized("assistant", 900)},
       {sized("assistant", 30000), sized("user", 9), sized("assistant", 30000)},
       {Message::user("next")},
       {"message:2:assistant"}},
      {"the cut does not reach it",
       {Message::user("first"), sized("assistant", 60000), sized("user", 9)},
       {assistant_with_calls({"c"}), Message::tool("c", "bash", "small")},
       {Message::user("next")},
       {"message:1:assistant"}},
      {"the newest unit after it is kept",
       {Message::user("first"), sized("assistant", 900)},
       big_exchange(),
       {Message::user("next"), sized("assistant", 40000)},
       {"tool-exchange:a,b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> history = c.before;
    history.insert(history.end(), c.abandoned.begin(), c.abandoned.end());
    history.insert(history.end(), c.after.begin(), c.after.end());
    std::vector<ModelViewMessage> view;
    for (std::size_t i = 0; i < history.size(); ++i) {
      ModelViewMessage message{&history[i]};
      message.abandoned_turn = i >= c.before.size() && i < c.before.size() + c.abandoned.size();
      view.push_back(message);
    }
    auto pack = pack_fixed_window(k64, view);
    ASSERT_TRUE(pack) << pack.error().to_string();
    EXPECT_EQ(pack->report->dropped_unit_ids, c.dropped);
    EXPECT_LE(estimate(pack->messages), 52428u);
    EXPECT_EQ(pack->report->kept_tokens, estimate(pack->messages));
    EXPECT_EQ(pack->report->dropped_messages, history.size() - pack->messages.size());
    // What is kept is the history in its order, less the dropped units.
    std::vector<Message> want;
    std::uint32_t abandoned_gone = 0;
    std::string unit;
    for (std::size_t i = 0; i < history.size(); ++i) {
      // A result belongs to the exchange of the calls before it.
      if (history[i].role != "tool" || !unit.starts_with("tool-exchange:")) unit = context_unit_id(history[i], i);
      if (std::find(c.dropped.begin(), c.dropped.end(), unit) == c.dropped.end()) {
        want.push_back(history[i]);
      } else if (view[i].abandoned_turn) {
        ++abandoned_gone;
      }
    }
    EXPECT_EQ(pack->messages, want);
    EXPECT_EQ(pack->abandoned_turns_left_out, abandoned_gone);
  }
  // Without the abandoned turn's units the newest exchange still cannot be left out.
  std::vector<Message> refused{Message::user("first"), assistant_with_calls({"c"}), Message::tool("c", "bash", "x"),
                               sized("assistant", 60000)};
  std::vector<ModelViewMessage> view;
  for (const auto& m : refused) view.push_back(ModelViewMessage{&m});
  view[1].abandoned_turn = view[2].abandoned_turn = true;
  EXPECT_FALSE(pack_fixed_window(k64, view));
}

// The session marks what an abandoned interaction left: the next prompt's pack keeps the exchange answered
// before it and leaves out the outputs that overflowed the context.
TEST(FixedWindowStrategies, AnAbandonedInteractionsOutputsGoBeforeTheAnsweredOnes) {
  auto session = testing::new_session(kResumedSessionMaxMessages, true);
  int n = 0;
  auto add = [&](Message m) {
    const std::string id = testing::txn(++n);
    testing::apply(*session, testing::message_entry(id, std::move(m)));
    return id;
  };
  auto start = [&](const std::string& interaction, const std::string& prompt) {
    testing::apply(*session, testing::meta_entry(testing::txn(++n),
                                                 model::meta::ExternalInteractionStarted{interaction, prompt, 0}));
  };
  start("i1", add(Message::user("first")));
  const auto answer = add(Message::assistant("answer one", {}));
  testing::apply(*session, testing::meta_entry(testing::txn(++n),
                                               model::meta::ExternalInteractionCompleted{"i1", answer, 0}));
  start("i2", add(Message::user("second")));
  const auto second_answer = add(Message::assistant("answer two", {}));
  testing::apply(*session, testing::meta_entry(testing::txn(++n),
                                               model::meta::ExternalInteractionCompleted{"i2", second_answer, 0}));
  start("i3", add(Message::user("read them all")));
  add(assistant_with_calls({"a", "b"}));
  add(Message::tool("a", "read_file", std::string(150000, 'r')));
  add(Message::tool("b", "read_file", std::string(150000, 'r')));
  start("i4", add(Message::user("what now?")));

  auto pack = Success64kContextManager().build_pack(*session);
  ASSERT_TRUE(pack) << pack.error().to_string();
  EXPECT_EQ(pack->report->dropped_unit_ids, std::vector<std::string>{"tool-exchange:a,b"});
  EXPECT_EQ(pack->abandoned_turns_left_out, 3u);
  EXPECT_EQ(pack->messages, (std::vector<Message>{Message::user("first"), Message::assistant("answer one", {}),
                                                  Message::user("second"), Message::assistant("answer two", {}),
                                                  Message::user("what now?")}));
}

TEST(FixedWindowPack, FortyKKeepsExactlyTheBudgetAndDropsOneTokenMore) {
  auto history = [](std::uint64_t middle) {
    return std::vector<Message>{sized("user", 9), sized("assistant", middle), sized("user", 9)};
  };
  auto whole = pack_fixed_window(k40, history(32750));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->report->source_tokens, 32768u);
  EXPECT_TRUE(whole->report->dropped_unit_ids.empty());
  auto cut = pack_fixed_window(k40, history(32751));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->report->dropped_unit_ids, std::vector<std::string>{"message:1:assistant"});
}

// The cut as the strategies define it: drop the oldest unit, copy what remains, estimate it, and again
// until it fits. The pack must give exactly this, whatever it does to be faster.
std::expected<ContextPack, error::Error> one_at_a_time(const FixedWindowSpec& spec,
                                                       const std::vector<Message>& history) {
  const std::uint64_t budget = spec.budget_tokens;
  const std::uint64_t source = estimate(history);
  std::vector<std::string> dropped_ids;
  std::vector<Message> kept;
  if (source <= budget) {
    kept = history;
  } else {
    std::vector<bool> locked(history.size(), false);
    std::optional<std::size_t> first_user;
    for (std::size_t i = 0; i < history.size(); ++i) {
      if (history[i].role == "system") locked[i] = true;
      if (history[i].role == "user" && !first_user) {
        locked[i] = true;
        first_user = i;
      }
    }
    std::vector<std::vector<std::size_t>> units;
    for (std::size_t i = 0; i < history.size();) {
      if (locked[i]) {
        ++i;
        continue;
      }
      std::vector<std::size_t> unit{i};
      std::size_t next = i + 1;
      if (has_tool_calls(history[i])) {
        std::set<std::string> ids;
        for (const auto& call : *history[i].tool_calls) ids.insert(call.id);
        while (next < history.size() && history[next].role == "tool" && history[next].tool_call_id &&
               ids.contains(*history[next].tool_call_id)) {
          unit.push_back(next++);
        }
      }
      units.push_back(std::move(unit));
      i = next;
    }
    // The newest unit stays, unless a locked request (the first prompt, a goal's continuation) follows
    // every unit; then the tool exchanges no answer followed go first, when the cut reaches them.
    const bool request_after_units = !units.empty() && units.back().back() + 1 < history.size();
    const std::size_t droppable = units.empty() ? 0 : units.size() - (request_after_units ? 0 : 1);
    std::size_t unanswered_from = units.size();
    while (request_after_units && unanswered_from > 0 && has_tool_calls(history[units[unanswered_from - 1][0]])) {
      --unanswered_from;
    }
    // Drops the units of `order` one at a time until the rest fits; how many it took, none when it never fits.
    const auto cut = [&](const std::vector<std::size_t>& order) -> std::optional<std::size_t> {
      std::vector<bool> removed(history.size(), false);
      dropped_ids.clear();
      for (std::size_t k = 0; k < order.size(); ++k) {
        const auto& unit = units[order[k]];
        dropped_ids.push_back(context_unit_id(history[unit[0]], unit[0]));
        for (auto member : unit) removed[member] = true;
        std::vector<Message> remaining;
        for (std::size_t i = 0; i < history.size(); ++i) {
          if (!removed[i]) remaining.push_back(history[i]);
        }
        if (estimate(remaining) <= budget) {
          kept = std::move(remaining);
          return k + 1;
        }
      }
      return std::nullopt;
    };
    std::vector<std::size_t> order;
    for (std::size_t u = 0; u < droppable; ++u) order.push_back(u);
    auto taken = cut(order);
    bool reaches_unanswered = !taken;
    for (std::size_t k = 0; taken && k < *taken; ++k) reaches_unanswered = reaches_unanswered || order[k] >= unanswered_from;
    if (reaches_unanswered && unanswered_from < units.size()) {
      std::vector<std::size_t> first;
      for (std::size_t u = unanswered_from; u < units.size(); ++u) first.push_back(u);
      for (std::size_t u = 0; u < unanswered_from; ++u) first.push_back(u);
      taken = cut(first);
    }
    const bool fits = taken.has_value();
    if (!fits) {
      return std::unexpected(error::Error::config("context strategy " + std::string(spec.strategy_id) +
                                                  " cannot fit its locked request and newest complete exchange "
                                                  "within " +
                                                  std::to_string(spec.budget_tokens) + " tokens"));
    }
  }
  ContextPack pack;
  pack.report = named_strategy_report(spec.strategy_id, spec.strategy_digest, spec.window_tokens, spec.budget_tokens,
                                      source, estimate(kept), history.size() - kept.size());
  pack.report->dropped_unit_ids = std::move(dropped_ids);
  pack.messages = std::move(kept);
  return pack;
}

void expect_same_pack(const std::expected<ContextPack, error::Error>& got,
                      const std::expected<ContextPack, error::Error>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) {
    EXPECT_EQ(got.error().to_string(), want.error().to_string());
    return;
  }
  EXPECT_EQ(got->messages, want->messages);
  ASSERT_TRUE(got->report);
  const auto& g = *got->report;
  const auto& w = *want->report;
  EXPECT_EQ(g.dropped_unit_ids, w.dropped_unit_ids);
  EXPECT_EQ(std::tie(g.strategy_id, g.strategy_digest, g.window_tokens, g.request_budget_tokens,
                     g.nominal_request_budget_tokens, g.effective_request_budget_tokens, g.source_tokens, g.kept_tokens,
                     g.dropped_messages, g.strategy_digest_bound),
            std::tie(w.strategy_id, w.strategy_digest, w.window_tokens, w.request_budget_tokens,
                     w.nominal_request_budget_tokens, w.effective_request_budget_tokens, w.source_tokens, w.kept_tokens,
                     w.dropped_messages, w.strategy_digest_bound));
  EXPECT_FALSE(g.decision);
}

/// A history of `length` messages drawn from `seed`: system, user and assistant messages (with up to
/// three calls, their results in or out of order, a stray or id-less tool result between them), of a
/// few to tens of thousands of tokens, some with reasoning.
std::vector<Message> drawn_history(unsigned seed, std::size_t length) {
  std::mt19937 draw(seed);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(draw() % n); };
  auto text = [&] {
    static constexpr std::size_t kSizes[] = {0, 5, 300, 3000, 20000, 60000};
    return std::string(kSizes[pick(6)] + pick(7), 't');
  };
  std::vector<Message> out;
  int call = 0;
  while (out.size() < length) {
    switch (pick(7)) {
      case 0:
        out.push_back(Message::system(text()));
        break;
      case 1:
      case 2:
        out.push_back(Message::user(text()));
        break;
      case 3: {
        Message m = Message::assistant(text(), {});
        if (pick(2) == 0) m.reasoning_content = text();
        out.push_back(std::move(m));
        break;
      }
      default: {
        std::vector<std::string> ids;
        for (std::uint32_t k = pick(3) + 1; k > 0; --k) ids.push_back("c" + std::to_string(++call));
        out.push_back(assistant_with_calls(ids));
        if (pick(3) == 0) std::swap(ids.front(), ids.back());
        for (const auto& id : ids) {
          if (pick(5) == 0) continue;  // a result never recorded
          out.push_back(Message::tool(id, "read_file", text()));
        }
        if (pick(6) == 0) out.push_back(Message::tool("elsewhere", "read_file", text()));
        if (pick(8) == 0) {
          Message no_id = Message::tool("x", "read_file", text());
          no_id.tool_call_id.reset();
          out.push_back(std::move(no_id));
        }
      }
    }
  }
  return out;
}

TEST(FixedWindowPack, CutsExactlyAsDroppingOneUnitAtATime) {
  struct Case {
    const char* name;
    std::vector<Message> history;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"fits whole", {Message::user("a"), sized("assistant", 52000)}},
      {"only locked and one unit", {Message::system("s"), sized("user", 40000), sized("assistant", 40000)}},
      {"the newest is never dropped", {sized("user", 9), sized("assistant", 9), sized("assistant", 60000)}},
      {"locked user in the middle",
       {sized("assistant", 30000), sized("user", 30000), sized("assistant", 30000), sized("user", 9)}},
      {"locked user after every unit", {sized("assistant", 30000), sized("assistant", 30000), sized("user", 9)}},
      {"one token over", {sized("user", 9), sized("assistant", 9), sized("assistant", 52411)}},
  };
  for (unsigned seed = 1; seed <= 400; ++seed) {
    cases.push_back({"drawn", drawn_history(seed, 1 + seed % 60)});
  }
  int whole = 0, cut = 0, refused = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].name) + " #" + std::to_string(i));
    for (const auto& spec : {k64, k40}) {
      const auto want = one_at_a_time(spec, cases[i].history);
      expect_same_pack(pack_fixed_window(spec, cases[i].history), want);
      if (!want) {
        ++refused;
      } else {
        ++(want->report->dropped_unit_ids.size() > 1 ? cut : whole);
      }
    }
  }
  // The table holds every outcome, cuts of several units among them.
  EXPECT_GT(whole, 50);
  EXPECT_GT(cut, 200);
  EXPECT_GT(refused, 20);
}

// The strategies read the session's model view in place: abandoned interactions and invisible results
// left out, an assistant's reasoning the volatile one. Their pack is the cut of the copied view.
TEST(FixedWindowStrategies, PackTheModelViewAsItsCopyIs) {
  auto session = testing::new_session(kResumedSessionMaxMessages, true);
  int n = 0;
  auto add = [&](Message m) {
    const std::string id = testing::txn(++n);
    testing::apply(*session, testing::message_entry(id, std::move(m)));
    return id;
  };
  const auto history = drawn_history(7, 300);
  std::vector<std::string> ids;
  for (const auto& m : history) ids.push_back(add(m));
  for (std::size_t i = 0; i < ids.size(); i += 3) {
    if (history[i].role == "assistant") session->attach_volatile_reasoning(ids[i], std::string(i * 10 + 1, 'r'));
  }
  // An interaction never completed, and the newest one: the first one's user message leaves the view.
  const auto asked = add(sized("user", 5000));
  testing::apply(*session,
                 testing::meta_entry(testing::txn(++n), model::meta::ExternalInteractionStarted{"i1", asked, 0}));
  add(sized("assistant", 400));
  const auto again = add(Message::user("again"));
  testing::apply(*session,
                 testing::meta_entry(testing::txn(++n), model::meta::ExternalInteractionStarted{"i2", again, 0}));
  const auto view = session->snapshot_model_context_messages();
  ASSERT_LT(view.size(), session->snapshot_context_history().history.size());
  ASSERT_GT(estimate(view), 52428u);

  expect_same_pack(Success64kContextManager().build_pack_unchecked(*session), one_at_a_time(k64, view));
  expect_same_pack(Success40kContextManager().build_pack_unchecked(*session), one_at_a_time(k40, view));
  const FixedWindowSpec exact{kSuccess40kExactHistoryId, kSuccess40kExactHistoryDigest, 40960, 32768};
  expect_same_pack(Success40kExactHistoryContextManager().build_pack_unchecked(*session), one_at_a_time(exact, view));
}

// The facts the session keeps of each message as the history grows give the pack the model view read
// whole gives, message for message and in every figure of the report, through every change a history
// sees: calls answered in or out of order or not at all, stray and id-less results, volatile reasoning
// attached before and after its message, a repeated id, interactions completed and abandoned, a
// checkpoint whose messages eviction must keep, and the cap's evictions. Where the view hides a message
// (an abandoned turn, a result whose call is gone) or a message other than an assistant's carries calls,
// the session says the kept view does not apply and the strategies read the view whole, as before.
TEST(FixedWindowStrategies, TheKeptViewPacksAsTheViewReadWholeDoes) {
  const std::vector<FixedWindowSpec> specs = {
      k64, k40, {kSuccess40kId, kSuccess40kDigest, 40960, 3000}, {kSuccess40kId, kSuccess40kDigest, 40960, 300}};
  const FixedWindowSpec exact{kSuccess40kExactHistoryId, kSuccess40kExactHistoryDigest, 40960, 32768};
  for (const unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    std::mt19937 draw(seed);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(draw() % n); };
    auto text = [&] {
      static constexpr std::size_t kSizes[] = {0, 5, 300, 3000, 20000};
      return std::string(kSizes[pick(5)] + pick(7), 't');
    };
    auto session = testing::new_session(kResumedSessionMaxMessages, true);
    int n = 0;
    int call = 0;
    int interactions = 0;
    std::vector<std::string> ids;
    std::optional<std::string> open_interaction;
    auto push = [&](Message m) {
      std::string id = testing::txn(++n);
      // Now and then an id appended before, as a repeated entry would be.
      if (!ids.empty() && pick(400) == 0) id = ids[pick(static_cast<std::uint32_t>(ids.size()))];
      const bool assistant = m.role == "assistant";
      if (assistant && pick(6) == 0) session->attach_volatile_reasoning(id, std::string(pick(900) + 1, 'v'));
      session->push_message_with_id(std::move(m), id);
      if (assistant && pick(5) == 0) session->attach_volatile_reasoning(id, std::string(pick(900) + 1, 'w'));
      ids.push_back(id);
      return id;
    };
    int kept_views = 0;
    int whole_views = 0;
    auto compare = [&] {
      for (const auto& spec : specs) {
        std::optional<std::expected<ContextPack, error::Error>> whole;
        session->read_model_context(
            [&](std::span<const ModelViewMessage> view, bool) { whole = pack_fixed_window(spec, view); });
        std::optional<std::expected<ContextPack, error::Error>> kept;
        const bool applies = session->read_kept_model_view(
            [&](const KeptModelView& view, bool) { kept = pack_fixed_window(spec, view); });
        ASSERT_EQ(applies, kept.has_value());
        ++(applies ? kept_views : whole_views);
        if (!applies) continue;
        expect_same_pack(*kept, *whole);
        if (*kept && *whole) {
          EXPECT_EQ((*kept)->abandoned_turns_left_out, (*whole)->abandoned_turns_left_out);
        }
      }
      // What a request is built from: the strategies' own packs.
      const auto read_whole = [&](const FixedWindowSpec& spec) {
        std::optional<std::expected<ContextPack, error::Error>> whole;
        session->read_model_context(
            [&](std::span<const ModelViewMessage> view, bool) { whole = pack_fixed_window(spec, view); });
        return std::move(*whole);
      };
      expect_same_pack(Success64kContextManager().build_pack_unchecked(*session), read_whole(k64));
      expect_same_pack(Success40kContextManager().build_pack_unchecked(*session), read_whole(k40));
      const auto exact_pack = Success40kExactHistoryContextManager().build_pack_unchecked(*session);
      if (session->history_incomplete()) {
        EXPECT_FALSE(exact_pack);
      } else {
        expect_same_pack(exact_pack, read_whole(exact));
      }
    };

    constexpr int kSteps = 4700;  // past the cap of 4,096 messages
    for (int step = 0; step < kSteps; ++step) {
      // Early, turns abandoned, which the cap evicts later; late, those and what no eviction takes (a user
      // message that carries calls, a result whose call is gone): the session reads the view whole then.
      const bool late = step >= 4300 && step < 4400;
      const bool odd_window = step < 400 || late;
      const bool special = odd_window && pick(20) == 0;
      switch (pick(8)) {
        case 0:
          if (special) {
            push(Message::system(text()));
            break;
          }
          [[fallthrough]];
        case 1: {
          const auto prompt = push(Message::user(text()));
          if (pick(2) == 0) {
            // An interaction left open is abandoned by the next, early in the run and now and then after.
            if (open_interaction && !(odd_window && pick(2) == 0)) {
              session->register_external_interaction_completed(*open_interaction, ids.back());
            }
            open_interaction = "i" + std::to_string(++interactions);
            session->register_external_interaction_started(*open_interaction, prompt);
          }
          break;
        }
        case 2: {
          Message m = Message::assistant(text(), {});
          if (pick(2) == 0) m.reasoning_content = text();
          const auto answer = push(std::move(m));
          if (open_interaction && pick(2) == 0) {
            session->register_external_interaction_completed(*open_interaction, answer);
            open_interaction.reset();
          }
          break;
        }
        default: {
          std::vector<std::string> calls;
          for (std::uint32_t k = pick(3) + 1; k > 0; --k) calls.push_back("c" + std::to_string(++call));
          if (late && special && pick(2) == 0) {
            // A user message that carries calls: the kept view does not apply while it is in the history.
            Message odd = Message::user(text());
            odd.tool_calls = assistant_with_calls(calls).tool_calls;
            push(std::move(odd));
          } else {
            push(assistant_with_calls(calls));
          }
          if (pick(3) == 0) std::swap(calls.front(), calls.back());
          for (const auto& id : calls) {
            if (pick(5) == 0) continue;  // a result never recorded
            push(Message::tool(id, "read_file", text()));
          }
          if (late && special && pick(2) == 0) push(Message::tool("elsewhere", "read_file", text()));
          if (pick(8) == 0) {
            Message no_id = Message::tool("x", "read_file", text());
            no_id.tool_call_id.reset();
            push(std::move(no_id));
          }
        }
      }
      // Checkpoints whose messages the cap's evictions must keep, so that they erase from the middle.
      if (step == 1500 || step == 3900) {
        model::ContextCheckpoint c;
        c.checkpoint_txn_id = "checkpoint-" + std::to_string(step);
        c.strategy_digest = std::string(64, '1');
        c.capability_snapshot_digest = std::string(64, '2');
        c.projection_input_digest = std::string(64, '3');
        c.epoch = step == 1500 ? 1 : 2;
        c.source_message_id = ids[ids.size() - 2];
        c.replacement_message_ids = {ids[ids.size() - 3]};
        ASSERT_TRUE(model::ContextCheckpoint::seal(c));
        ASSERT_TRUE(session->register_context_checkpoint(c));
      }
      if (step % 97 == 0 || step + 20 > kSteps || special) compare();
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GE(session->snapshot_context_history().history.size(), kContextHistoryCap - 1);
    // Both ways were taken.
    EXPECT_GT(kept_views, 60);
    EXPECT_GT(whole_views, 10);
  }
}

TEST(FixedWindowStrategies, ExactHistoryRefusesAnIncompleteHistoryEvenWhenItFits) {
  auto session = testing::new_session();
  session->record_integrity_failure("lost a line");
  auto pack = Success40kExactHistoryContextManager().build_pack_unchecked(*session);
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error().to_string(),
            "config: context strategy success-40k-exact-history-v1 requires complete typed history");
  // The null manager sends whatever the model view holds, with no report.
  auto null_pack = NullContextManager().build_pack_unchecked(*testing::new_session());
  ASSERT_TRUE(null_pack);
  EXPECT_FALSE(null_pack->report);
  auto default_pack = Success64kContextManager().build_pack_unchecked(*testing::new_session());
  ASSERT_TRUE(default_pack);
  EXPECT_EQ(default_pack->report->strategy_id, "success-64k-v1");
}

}  // namespace
}  // namespace mirvak::kernel::engine
