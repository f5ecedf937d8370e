/*
 * Plays scripted turns into the renderer and compares what reaches a fake adapter, written out as
 * one line per call, with the lines a table expects. Small builders make the steps of a script,
 * and a fake clock that the tests advance by hand makes the renderer's intervals exact. One test
 * runs the whole table; three more cover emits from two threads, events after finish, and an
 * adapter that throws. The table ends its turns through Emit, which leaves the renderer open for
 * another turn, while finish closes it for good.
 */
#include "bot/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "bot/bot_testing.h"
#include "bot/model.h"
#include "bot/prompts.h"
#include "event/event.h"

namespace kestovan::bot {
namespace {

using namespace std::chrono_literals;
using bot::testing::FakeAdapter;

// The table's runner applies the parts in the order wait, ev, act and skips a part that is unset.
// The builders below set one part each, so the order of a script is simply the order of its steps.
struct RenderStep {
  base::Duration wait{0};
  std::optional<event::Event> ev;
  std::function<void(FakeAdapter&)> act;
};

// Emits nothing: the time that passed shows its effect at the next event of the script.
RenderStep renderWait(base::Duration d) { return {d, std::nullopt, nullptr}; }
RenderStep renderAct(std::function<void(FakeAdapter&)> act) {
  return {base::Duration{0}, std::nullopt, std::move(act)};
}
// Always sets ev, which is why the event builders below can write through s.ev without a check.
RenderStep renderEv(event::Kind kind, std::string text = "") {
  event::Event e;
  e.Kind = kind;
  e.Text = std::move(text);
  return {base::Duration{0}, std::move(e), nullptr};
}
RenderStep renderText(std::string text) { return renderEv(event::Kind::Text, std::move(text)); }
// An empty err leaves Err unset, which is a turn that ended well; other text becomes the error
// that the expected error line quotes.
RenderStep renderDone(std::string err = "") {
  RenderStep s = renderEv(event::Kind::TurnDone);
  if (!err.empty()) s.ev->Err = base::NewError(err);
  return s;
}
RenderStep renderNotice(event::Level level, std::string text) {
  RenderStep s = renderEv(event::Kind::Notice, std::move(text));
  s.ev->Level = level;
  return s;
}
// With ToolResult an empty err means success. The name may be empty or blank there, because the
// note then takes the name stored from the dispatch with the same id, or the id itself when none
// was stored. A refreshed dispatch gives no note and stores no name.
RenderStep renderTool(event::Kind kind, std::string id, std::string name, std::string err = "",
                      bool refreshed = false) {
  RenderStep s = renderEv(kind);
  s.ev->Tool.ID = std::move(id);
  s.ev->Tool.Name = std::move(name);
  s.ev->Tool.Err = std::move(err);
  s.ev->Tool.Refreshed = refreshed;
  return s;
}
RenderStep renderApproval(event::Approval a) {
  RenderStep s = renderEv(event::Kind::ApprovalRequest);
  s.ev->Approval = std::move(a);
  return s;
}
RenderStep renderAsk(event::Ask a) {
  RenderStep s = renderEv(event::Kind::AskRequest);
  s.ev->Ask = std::move(a);
  return s;
}

// n counts units, not bytes: ten times "中" is 10 runes but 30 bytes, and the renderer's limits of
// 1800 and 3500 are in runes.
std::string renderRepeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// One recorded call as the table writes it: "send <text>" or "edit <id> <text>", then the
// keyboard's button IDs or the card's header and button commands with their chat type and user.
std::string renderCallLine(const bot::testing::AdapterCall& c) {
  // Only an edit shows its message ID, as in "edit m1 Hello world"; a send is recorded without
  // one. A call that the fake was told to fail is written like any other, so the expected lines
  // list attempts, not deliveries.
  std::string line = c.op + " " + (c.op == "edit" ? c.id + " " : "") + c.msg.Text;
  // A bar closes each row, so one row of two buttons reads " [kb allow_once deny |]" and a changed
  // row layout shows up as a difference.
  if (c.msg.Keyboard) {
    line += " [kb";
    for (const auto& row : c.msg.Keyboard->Rows) {
      for (const auto& b : row.Buttons) line += " " + b.ID;
      line += " |";
    }
    line += "]";
  }
  // The second element of a card holds its buttons. A card with fewer elements prints its header
  // alone, while a button without a command or chat type throws and so fails the test.
  if (c.msg.Card) {
    line += " [card " + c.msg.Card->Header;
    if (c.msg.Card->Elements.size() > 1) {
      // A button for approval a1 in a group chat with user u1 reads "/approve a1@group/u1". A
      // missing user_id leaves the part after the slash empty.
      for (const auto& b : c.msg.Card->Elements[1].Extra.at("actions")) {
        const auto& v = b.at("value");
        line += " " + v.at("command").get<std::string>() + "@" +
                v.at("chat_type").get<std::string>() + "/" + v.value("user_id", "");
      }
    }
    line += "]";
  }
  return line;
}

// Long answers shown by their ends and length, so a failure stays readable.
std::string renderShort(const std::string& s) {
  // Lengths are in bytes: up to 160 the text stays whole, beyond that the first 80 and the last 40
  // are kept. The comparison itself uses the full strings, so shortening cannot hide a difference.
  if (s.size() <= 160) return s;
  return s.substr(0, 80) + " ...(" + std::to_string(s.size()) + " bytes)... " +
         s.substr(s.size() - 40);
}

// The platform decides the form of a prompt (a keyboard for qq, cards for feishu, text alone for
// weixin), and editor decides whether the fake can edit, and so whether a live message is
// possible. want holds adapter calls and callback marks in one sequence, so their relative order
// is checked too.
struct RenderCase {
  std::string name;
  Platform platform;
  bool editor;
  std::vector<RenderStep> steps;
  std::vector<std::string> want;
};

// Kind stays empty, which selects the allow and deny buttons instead of the recovery pair.
event::Approval renderPlainApproval() {
  event::Approval a;
  a.ID = "a1";
  a.Tool = "bash";
  a.Subject = "make install";
  return a;
}
// Kind and Recovery are set together; Tool and Subject stay empty, as the prompt is about the next
// action.
event::Approval renderRecoveryApproval() {
  auto r = std::make_shared<event::RecoveryApproval>();
  r->NextAction = "retry the download";
  event::Approval a;
  a.ID = "r1";
  a.Kind = "recovery";
  a.Recovery = r;
  return a;
}
event::Ask renderQuestion() {
  event::Ask ask;
  ask.ID = "q1";
  event::AskQuestion q;
  q.Prompt = "Which branch?";
  // Buttons answer by position counted from 1, so "main" becomes "/answer q1 1" and "dev" becomes
  // "/answer q1 2". One option has a description and the other has none.
  q.Options = {{"main", ""}, {"dev", "unstable"}};
  ask.Questions = {q};
  return ask;
}

// Each case starts with a new renderer, adapter and clock, so times and message IDs begin afresh.
// IDs count successful sends: a failed creation takes none, and the retry after it becomes m1. The
// freeze case with "Intro." holds 6 + 1000 + 2 + 1000 + 2 + 1600 = 3610 runes. The last boundary
// within 1800 is at 1008, after ". ", since the one after "! " lies at 2010. The front is frozen
// there without its trailing space, and the remainder goes into m2.
std::vector<RenderCase> renderCases() {
  using event::Kind;
  // Goes out first as the live message. The 3490 runes that follow bring the text to exactly 3500,
  // the point where it freezes; with no boundary in it the front keeps 1800 and 1700 move to the
  // next message.
  const std::string zh10 = renderRepeat("中", 10);
  // After the freeze: a later boundary (within 3500 runes, beyond 1800) stays in the buffer.
  const std::string rest = std::string(1000, 'y') + "! " + std::string(1600, 'w') + "z";
  // The split character's case stays one rune below the freeze: "a." and 3497 characters make
  // 3499. Counting the two late bytes as runes of their own would give 3501 and freeze the
  // message, which would show as an extra send.
  const std::string answer = renderRepeat("中", 3497);
  // The switch holds from its step until a later step reverses it. In the rotation case the edit
  // to "One. Two." fails at 2.6 s, the message keeps "One.", and the text it never showed goes out
  // at 3.9 s as "Two. Three." in a new message.
  const auto fail_edits = [](bool on) {
    // on is captured by value because the step runs long after fail_edits has returned.
    return renderAct([on](FakeAdapter& a) { a.FailEdits(on); });
  };
  // Prompt texts come from the functions that build them, so a change of wording does not break
  // the table. What these cases pin is the order of callback and prompt, and the buttons.
  const std::string plain = renderApprovalText(renderPlainApproval());
  const std::string recovery = renderApprovalText(renderRecoveryApproval());
  const std::string question = renderAskText("q1", renderQuestion().Questions);
  // In the progress case t1 gives a note at 0 s; t2, t3 and t4 come at 0, 1 and 1.9 s, less than 2
  // s later, and give none. At 2.1 s t5 gives the second note. The failure of t3 is forced despite
  // the interval and is the third, so the failure of t4 finds the limit used up. TurnStarted
  // resets both the count and the interval: t6 gets its note at the same instant.
  return {
      // Without an editor the answer waits for the end of the turn.
      {"no editor: one message at turn_done",
       "qq",
       false,
       {renderEv(Kind::Reasoning, "thinking it over"), renderText("Hello "), renderWait(2s),
        renderText("world."), renderWait(2s), renderDone()},
       {"send Hello world."}},
      {"chunk ends after the last white space behind a sentence end",
       "weixin",
       false,
       {renderText("First sentence. Second part"), renderDone()},
       {"send First sentence. Second", "send part"}},
      {"chunk ends after the last white space behind a line end",
       "weixin",
       false,
       {renderText("Line one\nLine two"), renderDone()},
       {"send Line one\nLine", "send two"}},
      {"2000 runes without a boundary: 1800 and 200",
       "qq",
       false,
       {renderText(std::string(2000, 'a')), renderDone()},
       {"send " + std::string(1800, 'a'), "send " + std::string(200, 'a')}},
      {"2000 Chinese runes without a boundary: 1800 and 200 runes",
       "qq",
       false,
       {renderText(renderRepeat("中", 2000)), renderDone()},
       {"send " + renderRepeat("中", 1800), "send " + renderRepeat("中", 200)}},
      {"full-width sentence end, then a no-break space as the cut",
       "weixin",
       false,
       {renderText("好的。下一步\u00A0开始"), renderDone()},
       {"send 好的。下一步", "send 开始"}},
      {"fence: no boundary outside it, one message",
       "qq",
       false,
       {renderText("```\nfoo. bar\n``` tail"), renderDone()},
       {"send ```\nfoo. bar\n``` tail"}},
      {"fence: white space inside cuts once a boundary came before",
       "qq",
       false,
       {renderText("Intro.\n```\nfoo. bar\n```"), renderDone()},
       {"send Intro.\n```\nfoo. bar", "send ```"}},
      {"fence: four backticks flip twice",
       "qq",
       false,
       {renderText("````\nfoo.bar"), renderDone()},
       {"send ````\nfoo.", "send bar"}},
      {"fence: three backticks open a fence",
       "qq",
       false,
       {renderText("```\nfoo.bar"), renderDone()},
       {"send ```\nfoo.bar"}},

      // Live message.
      {"editor: an answer within 1.2 s goes out at turn_done",
       "feishu",
       true,
       {renderText("Quick answer."), renderWait(500ms), renderText(" Done."), renderDone()},
       {"send Quick answer. Done."}},
      {"editor: live message created after 1.2 s, edited at most every 1.2 s",
       "feishu",
       true,
       {renderText("Hel"), renderWait(1300ms), renderText("lo"), renderWait(500ms),
        renderText(" wor"), renderWait(800ms), renderText("ld"), renderWait(1000ms),
        renderText("."), renderDone()},
       {"send Hello", "edit m1 Hello world", "edit m1 Hello world."}},
      {"editor: at 3500 runes the front freezes at its last boundary within 1800",
       "feishu",
       true,
       {renderWait(1300ms), renderText("Intro."),
        renderText(std::string(1000, 'x') + ". " + std::string(1000, 'y') + "! " +
                   std::string(1600, 'w')),
        renderWait(1300ms), renderText("z"), renderDone()},
       {"send Intro.", "edit m1 Intro." + std::string(1000, 'x') + ".", "send " + rest,
        "edit m2 " + rest}},
      {"editor: a freeze without a boundary keeps exactly 1800 runes",
       "feishu",
       true,
       {renderWait(1300ms), renderText(zh10), renderText(renderRepeat("中", 3490)), renderDone()},
       {"send " + zh10, "edit m1 " + renderRepeat("中", 1800), "send " + renderRepeat("中", 1700)}},
      {"editor: a character split across deltas counts once",
       "feishu",
       true,
       {renderWait(1300ms), renderText("a."), renderText(renderRepeat("中", 3496) + "\xE4"),
        renderText("\xB8\xAD"), renderDone()},
       {"send a.", "edit m1 a." + answer}},
      {"editor: a failed final edit sends the tail the message never showed",
       "feishu",
       true,
       {renderWait(1300ms), renderText("Hello"), renderText(" world."), fail_edits(true),
        renderDone()},
       {"send Hello", "edit m1 Hello world.", "send world."}},
      {"editor: a failed final edit at a freeze sends nothing the message showed",
       "feishu",
       true,
       {renderWait(1300ms), renderText("Intro. " + std::string(1990, 'x')), fail_edits(true),
        renderText(std::string(1600, 'y')), renderDone()},
       {"send Intro. " + std::string(1990, 'x'), "edit m1 Intro.", "send " + std::string(1600, 'y')}},
      {"editor: a failed edit leaves the shown text and rotates to a new message",
       "feishu",
       true,
       {renderWait(1300ms), renderText("One."), fail_edits(true), renderWait(1300ms),
        renderText(" Two."), fail_edits(false), renderWait(1300ms), renderText(" Three."),
        renderDone()},
       {"send One.", "edit m1 One. Two.", "send Two. Three.", "edit m2 Two. Three."}},
      {"editor: a failed creation keeps the text and retries 1.2 s later",
       "feishu",
       true,
       {renderAct([](FakeAdapter& a) { a.FailSend(0, base::NewError("rate limited")); }),
        renderWait(1300ms), renderText("Hi"), renderWait(500ms), renderText("!"), renderWait(800ms),
        renderText(" ok"), renderDone()},
       {"send Hi", "send Hi! ok", "edit m1 Hi! ok"}},
      {"editor: a live message sent without an ID switches editing off",
       "feishu",
       true,
       {renderAct([](FakeAdapter& a) { a.ScriptIDs({""}); }), renderWait(1300ms),
        renderText("Part one."), renderWait(1300ms), renderText(" Part two."), renderWait(1300ms),
        renderText(" Three."), renderDone()},
       {"send Part one.", "send Part two. Three."}},

      // A run of several agent turns (a goal continuing) keeps every answer.
      {"a new agent turn delivers what the one before left undelivered",
       "qq",
       false,
       {renderText("First answer."), renderEv(Kind::TurnStarted), renderText("Second."),
        renderDone()},
       {"send First answer.", "send Second."}},
      {"editor: a new agent turn writes the final text into the live message",
       "feishu",
       true,
       {renderWait(1300ms), renderText("Hello"), renderText(" world."),
        renderEv(Kind::TurnStarted), renderWait(1300ms), renderText("Next."), renderDone()},
       {"send Hello", "edit m1 Hello world.", "send Next.", "edit m2 Next."}},

      // Progress notes, notices, errors.
      {"progress: one note per 2 s, failures forced, three per turn",
       "qq",
       false,
       {renderTool(Kind::ToolDispatch, "t1", "read"), renderTool(Kind::ToolDispatch, "t2", "grep"),
        renderWait(1s), renderTool(Kind::ToolDispatch, "t3", "bash"), renderWait(900ms),
        renderTool(Kind::ToolDispatch, "t4", "edit"), renderWait(200ms),
        renderTool(Kind::ToolDispatch, "t5", "glob"),
        renderTool(Kind::ToolResult, "t3", "", "exit status 1"),
        renderTool(Kind::ToolResult, "t4", "", "no match"), renderEv(Kind::TurnStarted),
        renderTool(Kind::ToolDispatch, "t6", "ls")},
       {"send 正在执行: read", "send 正在执行: glob", "send bash 执行失败，稍后会在结果中说明。",
        "send 正在执行: ls"}},
      {"progress: names of refreshed, blank and stored tools",
       "qq",
       false,
       {renderTool(Kind::ToolDispatch, "t1", "read", "", true),
        renderTool(Kind::ToolResult, "t9", "x"),  // no error: no note
        renderTool(Kind::ToolResult, "t1", "", "boom"),
        renderTool(Kind::ToolResult, " ", " ", "boom"),
        renderTool(Kind::ToolDispatch, "t2", " bash "),  // too soon for a note; name kept
        renderTool(Kind::ToolResult, "t2", "other", "boom")},
       {"send t1 执行失败，稍后会在结果中说明。", "send tool 执行失败，稍后会在结果中说明。",
        "send bash 执行失败，稍后会在结果中说明。"}},
      {"notices and the compaction note go out before undelivered text",
       "qq",
       false,
       {renderText("Answer."), renderNotice(event::Level::Info, "fyi"),
        renderNotice(event::Level::Warn, "disk almost full"), renderEv(Kind::CompactionStarted),
        renderEv(Kind::CompactionDone), renderEv(Kind::Usage), renderEv(Kind::Message, "m"),
        renderDone()},
       {"send ⚠️ disk almost full", "send 🔄 正在压缩上下文...", "send Answer."}},
      {"error line after the answer, credentials redacted",
       "qq",
       false,
       {renderText("Partial."), renderDone("provider: api_key=abc123 rejected")},
       {"send Partial.", "send ❌ 执行出错: provider: api_key=[redacted] rejected"}},
      {"the controller's and the runner's turn_done tell one failure once",
       "qq",
       false,
       {renderText("Partial."), renderDone("tool loop: exit 3"), renderDone("tool loop: exit 3"),
        renderEv(Kind::TurnStarted), renderDone("tool loop: exit 3")},
       {"send Partial.", "send ❌ 执行出错: tool loop: exit 3",
        "send ❌ 执行出错: tool loop: exit 3"}},
      {"a stopped turn has no error line",
       "qq",
       false,
       {renderText("Partial."), renderDone("run turn: context canceled")},
       {"send Partial."}},

      // Prompts: the callback first, then the prompt.
      {"qq: approval with its keyboard, question without",
       "qq",
       false,
       {renderApproval(renderPlainApproval()), renderApproval(renderRecoveryApproval()),
        renderAsk(renderQuestion())},
       {"onApproval a1", "send " + plain + " [kb allow_once deny |]", "onApproval r1",
        "send " + recovery + " [kb recovery_continue recovery_revise |]", "onAsk q1 1",
        "send " + question}},
      {"feishu: approval, recovery and question cards",
       "feishu",
       true,
       {renderApproval(renderPlainApproval()), renderApproval(renderRecoveryApproval()),
        renderAsk(renderQuestion())},
       {"onApproval a1",
        "send " + plain + " [card 需要批准操作 /approve a1@group/u1 /deny a1@group/u1]",
        "onApproval r1",
        "send " + recovery +
            " [card 执行前确认 /recovery-continue r1@group/u1 /recovery-revise r1@group/u1]",
        "onAsk q1 1",
        "send " + question + " [card 需要回答问题 /answer q1 1@group/u1 /answer q1 2@group/u1]"}},
      {"weixin: prompts as text alone",
       "weixin",
       false,
       {renderApproval(renderRecoveryApproval()), renderAsk(renderQuestion())},
       {"onApproval r1", "send " + recovery, "onAsk q1 1", "send " + question}},
  };
}

TEST(RenderTest, EventScripts) {
  for (const auto& c : renderCases()) {
    // All cases share one test, so the trace is what names the failing case.
    SCOPED_TRACE(c.name);
    // The renderer keeps a plain pointer to the clock and callbacks that refer to marks and
    // adapter. All three are declared before it and so outlive it.
    base::FakeClock clock;
    auto adapter = bot::testing::NewFakeAdapter({.platform = c.platform, .editor = c.editor});
    // Callback marks, placed before the adapter call that followed them.
    std::vector<std::pair<size_t, std::string>> marks;
    auto r = newRenderSink(
        base::Background(), adapter, "conn1", "lark", Logger(), "chat1", "group", "u1", "msg1",
        [&](const event::Approval& a) {
          // The number of calls so far is the index of the call that comes next, which places the
          // mark in front of it. The callback runs under the renderer's mutex, so it may read the
          // adapter but must not emit.
          marks.emplace_back(adapter->Calls().size(), "onApproval " + a.ID);
        },
        [&](const std::string& id, const std::vector<event::AskQuestion>& qs) {
          marks.emplace_back(adapter->Calls().size(),
                             "onAsk " + id + " " + std::to_string(qs.size()));
        },
        &clock);
    auto sink = asEventSink(r);
    // Identity matters to callers that compare sinks: the conversion must yield the same object,
    // not a wrapper.
    ASSERT_EQ(sink.get(), r.get());
    for (const auto& s : c.steps) {
      if (s.wait > base::Duration{0}) clock.Advance(s.wait);
      // A turn_done goes through Emit as well, not finish, because several cases continue with a
      // second turn_done or a new agent turn.
      if (s.ev) sink->Emit(*s.ev);
      if (s.act) s.act(*adapter);
    }
    std::vector<std::string> got;
    size_t next_mark = 0;
    const auto calls = adapter->Calls();
    // Merges marks and calls by index. The bound is inclusive so that a last pass collects marks
    // made after the final call. With marks at 0, 1 and 2 and three calls, the result alternates
    // callback, send, callback, send, callback, send.
    for (size_t i = 0; i <= calls.size(); ++i) {
      // One cursor is enough, as marks are appended while the call count can only grow; the loop
      // takes several marks with the same index.
      while (next_mark < marks.size() && marks[next_mark].first == i) {
        got.push_back(marks[next_mark++].second);
      }
      if (i == calls.size()) break;
      const auto& m = calls[i].msg;
      // The address fields are checked here for every call, edits included, because the written
      // line leaves them out.
      EXPECT_EQ(m.ConnectionID, "conn1");
      EXPECT_EQ(m.Domain, "lark");
      EXPECT_EQ(m.ChatID, "chat1");
      EXPECT_EQ(m.ChatType, "group");
      EXPECT_EQ(m.ReplyToMsgID, "msg1");
      EXPECT_TRUE(m.MediaURLs.empty());
      got.push_back(renderCallLine(calls[i]));
    }
    // A wrong count does not end the case: the loop below runs to the longer list and shows what
    // is missing or extra as "(nothing)".
    EXPECT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < std::max(got.size(), c.want.size()); ++i) {
      const std::string g = i < got.size() ? got[i] : "(nothing)";
      const std::string w = i < c.want.size() ? c.want[i] : "(nothing)";
      if (g != w)
        ADD_FAILURE() << "call " << i << "\n got: " << renderShort(g)
                      << "\nwant: " << renderShort(w);
    }
  }
}

TEST(RenderTest, ConcurrentEmitsAreSerialised) {
  auto adapter = bot::testing::NewFakeAdapter({.platform = "qq"});
  base::FakeClock clock;
  // Null callbacks will do, as no prompt is emitted here.
  auto sink = asEventSink(newRenderSink(base::Background(), adapter, "c", "", Logger(), "chat",
                                        "dm", "u", "m", nullptr, nullptr, &clock));
  constexpr int kDeltas = 2000;
  // Each thread runs the lambda with its own event, so the sink and what lies behind it are all
  // they share.
  auto emit = [&] {
    event::Event e;
    e.Kind = event::Kind::Text;
    // Without white space or sentence ends nothing is trimmed at a cut, so the delivered bytes
    // must equal the emitted ones exactly.
    e.Text = "ab";
    for (int i = 0; i < kDeltas; ++i) sink->Emit(e);
  };
  std::thread other(emit);
  emit();
  // The turn_done must follow every delta; text arriving after it would stay in the buffer and be
  // missing from the sum.
  other.join();
  event::Event done;
  done.Kind = event::Kind::TurnDone;
  sink->Emit(done);
  size_t delivered = 0;
  for (const auto& c : adapter->CallsOf("send")) delivered += c.msg.Text.size();
  // Two threads with 2000 deltas of two bytes give 8000 bytes. The sum shows lost or doubled text
  // however it was cut into messages; the order between threads is left open.
  EXPECT_EQ(delivered, size_t{4} * kDeltas);
}

// The runner's final "turn_done" closes the renderer: a late event cannot open a live message
// nobody would flush, nor send a prompt after the answer.
TEST(RenderTest, NothingIsTakenAfterTheRunnersTurnDone) {
  base::FakeClock clock;
  auto adapter = bot::testing::NewFakeAdapter({.platform = "feishu", .editor = true});
  // Kept as a renderSink because finish is not part of the event::Sink interface.
  auto r = newRenderSink(base::Background(), adapter, "c", "", Logger(), "chat", "dm", "u", "m",
                         nullptr, nullptr, &clock);
  event::Event text;
  text.Kind = event::Kind::Text;
  text.Text = "answer";
  // No time has passed, so the text stays in the buffer and finish delivers it as the one send.
  r->Emit(text);
  event::Event done;
  done.Kind = event::Kind::TurnDone;
  r->finish(done);
  ASSERT_EQ(adapter->CallsOf("send").size(), 1u);
  // Well past the 1.2 s interval: an open renderer would send the late text at once as a new live
  // message, so silence here is not merely buffering.
  clock.Advance(std::chrono::seconds(5));
  text.Text = "late";
  r->Emit(text);
  event::Event ask;
  ask.Kind = event::Kind::AskRequest;
  ask.Ask.ID = "q";
  ask.Ask.Questions.push_back({.ID = "q1", .Prompt = "which?"});
  r->Emit(ask);
  // A second finish is ignored as well.
  r->finish(done);
  // Counts every call rather than sends alone, so a late edit of the answer would fail the test
  // too.
  EXPECT_EQ(adapter->Calls().size(), 1u);
}

// An adapter that throws must not unwind into the controller that emitted the event.
TEST(RenderTest, AThrowingAdapterDropsTheEventOnly) {
  class throwingAdapter : public bot::testing::FakeAdapter {
   public:
    using FakeAdapter::FakeAdapter;
    // Replaces the recording Send, so no call is noted and the test can only check that nothing is
    // thrown out of the renderer.
    std::pair<SendResult, base::Error> Send(const base::Context&, const OutboundMessage&) override {
      throw std::runtime_error("socket gone");
    }
  };
  base::FakeClock clock;
  auto adapter = std::make_shared<throwingAdapter>(bot::testing::FakeAdapterOptions{});
  auto r = newRenderSink(base::Background(), adapter, "c", "", Logger(), "chat", "dm", "u", "m",
                         nullptr, nullptr, &clock);
  event::Event warn;
  warn.Kind = event::Kind::Notice;
  // A warning goes out during its own Emit, whereas answer text would wait in the buffer and not
  // reach Send yet.
  warn.Level = event::Level::Warn;
  warn.Text = "careful";
  EXPECT_NO_THROW(r->Emit(warn));
  event::Event done;
  done.Kind = event::Kind::TurnDone;
  // The error gives finish a line to send, so Send throws a second time. Getting this far also
  // shows that the first exception released the mutex; otherwise finish would wait on it forever.
  done.Err = base::NewError("boom");
  EXPECT_NO_THROW(r->finish(done));
}

}  // namespace
}  // namespace kestovan::bot
