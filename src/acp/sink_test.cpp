/*
 * Checks the sink and its free helper functions, mostly by comparing exact text. The helpers are
 * called directly with tables of cases; the sink tests feed events through Emit, or a conversation
 * through replay, and compare what fakeClient recorded at the client's end with what calls
 * recorded at the controller's end. Permission and question requests are answered on other
 * threads, so both recorders lock and offer bounded waits, and a test waits for a count or closes
 * the sink before it reads the result. The recorders are declared before the sink, so that they
 * outlive the requests the sink joins when it ends.
 */
#include "acp/sink.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/steer.h"
#include "base/json.h"
#include "permission/gate.h"

namespace kestovan::acp {
namespace {

using namespace std::chrono_literals;
// Upper bound of every wait here. A wait returns as soon as its condition holds, so only a failing
// test takes the full time.
constexpr auto kWait = 10s;

// Text that does not parse marks the test as failed but does not stop it: the caller goes on with
// a null value.
base::Json jsonOf(std::string_view text) {
  auto v = base::ParseJsonKeepNumbers(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : base::Json();
}

// The client's end of the connection: records every notification and request, and answers
// requests with a scripted function (run on the requesting thread, so it may block on ctx).
class fakeClient final : public notifier {
 public:
  using AnswerFn =
      std::function<base::Result<std::string>(const base::Context&, const base::Json& params)>;

  // Without a function, every request fails as on a closed connection.
  explicit fakeClient(AnswerFn answer = {}) : answer_(std::move(answer)) {}

  // Checks that each notification carries the session's id, then stores it as one line. A
  // "session/update" is stored as its inner update alone; another method is stored as its name, a
  // space and the full params, so that the two forms can be told apart in one ordered list.
  base::Error Notify(std::string_view method, const base::Json& params) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(params.value("sessionId", ""), "sess-1");
    if (method == "session/update") {
      updates_.push_back(base::CompactJson(params.at("update")));
    } else {
      updates_.push_back(std::string(method) + " " + base::CompactJson(params));
    }
    cv_.notify_all();
    return {};
  }

  // Records the request first and answers it afterwards, so waitRequests can report a request that
  // is still waiting for its answer.
  base::Result<std::string> Request(const base::Context& ctx, std::string_view method,
                                    const base::Json& params) override {
    {
      // This lock ends with the inner block, before the answer function runs. That function may
      // block until its context ends; under the lock it would hold up a second request and the
      // test's own calls to requests and waitRequests.
      std::lock_guard lock(mu_);
      EXPECT_EQ(method, "session/request_permission");
      requests_.push_back(jsonOf(base::CompactJson(params)));
      cv_.notify_all();
    }
    // Calling an empty std::function would throw, so the missing answer becomes an error result
    // here.
    if (!answer_) return base::Fail(base::NewError("acp: connection closed"));
    return answer_(ctx, params);
  }

  // Returns a copy made under the lock, so the caller can compare it while other threads still add
  // lines.
  std::vector<std::string> updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<base::Json> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until n requests have arrived since the client was built, not n further ones. False
  // means the time ran out.
  bool waitRequests(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return requests_.size() >= n; });
  }

 private:
  AnswerFn answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> updates_;
  std::vector<base::Json> requests_;
};

// What the controller was told: one line per Approve or AnswerQuestion call.
class calls {
 public:
  // Runs on the thread that answers the controller, hence the lock and the wake-up for wait.
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // The count covers every line so far: after one answer, the next is awaited with wait(2).
  bool wait(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Writes the three flags as digits in the order allow, session, persist: "approve a1 110" is an
  // approval for the session that is not persisted. The function keeps a bare pointer to this
  // object, which must therefore outlive the sink it is bound to.
  updateSink::ApproveFunc approver() {
    return [this](std::string_view id, bool allow, bool session, bool persist) {
      add(fmt::format("approve {} {:d}{:d}{:d}", id, allow, session, persist));
    };
  }
  // Writes the ask's id, then "question=labels" for each answer, with several labels joined by
  // "|". An ask that ends without answers leaves just "answer k1", which is how the tests
  // recognise a cancelled one.
  updateSink::AnswerFunc answerer() {
    return [this](std::string_view id, std::vector<event::AskAnswer> answers) {
      std::string line = fmt::format("answer {}", id);
      for (const event::AskAnswer& a : answers) {
        line += fmt::format(" {}={}", a.QuestionID, fmt::join(a.Selected, "|"));
      }
      add(std::move(line));
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The text is captured by value, so the returned function stays usable after the argument is gone.
fakeClient::AnswerFn answerWith(std::string result) {
  return [result](const base::Context&, const base::Json&) -> base::Result<std::string> {
    return result;
  };
}

// Blocks until the request's context ends (bounded), then fails with its error.
base::Result<std::string> waitForCancel(const base::Context& ctx, const base::Json&) {
  // False means the context outlasted the wait. That gives a different error from a cancelled
  // context and keeps a broken cancel from hanging the test.
  if (!ctx.WaitFor(kWait)) return base::Fail(base::NewError("test: never cancelled"));
  return base::Fail(ctx.Err());
}

// Every tool event carries the id "t1", which the expected updates show as "toolCallId".
event::Event toolEvent(event::Kind kind, std::string name, std::string args) {
  event::Event ev;
  ev.Kind = kind;
  ev.Tool.ID = "t1";
  ev.Tool.Name = std::move(name);
  ev.Tool.Args = std::move(args);
  return ev;
}

TEST(ClipTest, CutsWholeCharactersAndCountsTheRest) {
  const std::string ascii(10000, 'a');
  EXPECT_EQ(clip(ascii), std::string(8000, 'a') + "\n…(2000 more chars truncated)");
  // Exactly 8,000 bytes is still within the limit, so no note is added.
  EXPECT_EQ(clip(std::string(8000, 'a')), std::string(8000, 'a'));
  // "é" is two bytes at 7999-8000: the cut moves back to its start.
  const std::string split = std::string(7999, 'a') + "é" + std::string(2000, 'b');
  // The text has 7999 + 2 + 2000 = 10001 bytes and 7999 are kept, which leaves 2002: both bytes of
  // the removed character are counted.
  EXPECT_EQ(clip(split), std::string(7999, 'a') + "\n…(2002 more chars truncated)");
  // A three-byte character ending exactly at 8000 stays.
  const std::string euro = std::string(7997, 'a') + "€" + "tail" + std::string(3000, 'c');
  // 7997 + 3 = 8000 bytes are kept; the four bytes of "tail" and the 3000 after them make 3004.
  EXPECT_EQ(clip(euro), std::string(7997, 'a') + "€" + "\n…(3004 more chars truncated)");
  // A stray byte early on costs only itself-sized room, not the output behind it.
  const std::string stray = "x\xff" + std::string(9998, 'y');
  // The invalid byte is kept as it is and takes one byte of the limit: 2 + 7998 = 8000 kept, 2000
  // of 10000 removed.
  EXPECT_EQ(clip(stray), "x\xff" + std::string(7998, 'y') + "\n…(2000 more chars truncated)");
}

// Letter case does not matter ("WebSearch", "Replace_All"), and a word may sit inside a longer
// name ("multiedit"). "grep_and_edit" fits both search and edit and must come out as "search", so
// the order in which the words are tried counts. A name that fits nothing, the empty one included,
// is "other".
TEST(ToolKindTest, ExactNamesThenWords) {
  std::pair<std::string_view, std::string_view> cases[] = {
      {"ls", "read"},
      {"glob", "read"},
      {"read_file", "read"},
      {"grep", "search"},
      {"bash", "execute"},
      {"sandbox_escape", "execute"},
      {"edit_file", "edit"},
      {"write_file", "edit"},
      {"move_file", "edit"},
      {"multiedit", "edit"},
      {"WebSearch", "search"},
      {"find_symbol", "search"},
      {"Replace_All", "edit"},
      {"view_image", "read"},
      {"catalog", "read"},
      {"run_tests", "execute"},
      {"ShellExec", "execute"},
      {"spawn_agent", "other"},
      {"", "other"},
      {"todo_write", "edit"},
      {"grep_and_edit", "search"},
  };
  for (auto [tool, kind] : cases) EXPECT_EQ(toolKindFor(tool), kind) << tool;
}

// Covers which tools have locations, how the path is resolved and when a line is added. Tool names
// must match exactly: "multi_edit" has a location, "multiedit" has none. Argument keys match in
// any letter case. An argument of the wrong type, such as an offset of "9" or 1.5, discards the
// whole location and not just its line.
TEST(ToolLocationsTest, PathMadeAbsoluteWithReadLine) {
  struct Case {
    std::string_view tool, args, cwd, want;
  } cases[] = {
      {"read_file", R"({"path":"src/a.go","offset":9})", "/w/p",
       R"([{"path":"/w/p/src/a.go","line":10}])"},
      {"write_file", R"({"path":"src/a.go","offset":9})", "/w/p", R"([{"path":"/w/p/src/a.go"}])"},
      {"read_file", R"({"path":"/abs/a.go","offset":0})", "/w/p", R"([{"path":"/abs/a.go"}])"},
      {"read_file", R"({"PATH":"../x/./y","offset":-3})", "/w/p", R"([{"path":"/w/x/y"}])"},
      {"multi_edit", R"({"path":"a"})", "", R"([{"path":"a"}])"},
      {"code_index", R"({"path":"a","other":[1]})", "/w", R"([{"path":"/w/a"}])"},
      {"multiedit", R"({"path":"a"})", "/w", "[]"},
      {"bash", R"({"path":"a"})", "/w", "[]"},
      {"read_file", R"({"path":"a","offset":9223372036854775807})", "/w", R"([{"path":"/w/a"}])"},
      {"read_file", R"({"path":"  "})", "/w", "[]"},
      {"read_file", R"({"path":"a","offset":"9"})", "/w", "[]"},
      {"read_file", R"({"path":"a","offset":1.5})", "/w", "[]"},
      {"read_file", R"(["a"])", "/w", "[]"},
      {"read_file", R"({"path":)", "/w", "[]"},
  };
  for (const Case& c : cases) {
    // Comparing the text and not the values also fixes the order of the members.
    EXPECT_EQ(base::CompactJson(toolLocations(c.tool, c.args, c.cwd)), c.want)
        << c.tool << " " << c.args;
  }
}

TEST(PlanEntriesTest, StatusesAndPriorities) {
  struct Case {
    std::string_view args, want;
  } cases[] = {
      {R"({"todos":[{"content":"Build it","status":"blocked","level":0},
                    {"content":"  nested","status":"blocked","level":1}]})",
       R"([{"content":"Build it","priority":"high","status":"pending"},)"
       R"({"content":"  nested","priority":"medium","status":"pending"}])"},
      {R"({"todos":[{"content":"a","status":"in_progress"},{"content":" ","status":"completed"},
                    {"content":"b","status":"completed","level":2},{"content":"c"}]})",
       R"([{"content":"a","priority":"high","status":"in_progress"},)"
       R"({"content":"b","priority":"medium","status":"completed"},)"
       R"({"content":"c","priority":"high","status":"pending"}])"},
      {R"({"todos":[]})", "[]"},
      {R"({"todos":[{"content":"a","level":"x"}]})", "[]"},
      {R"({"todos":{}})", "[]"},
      {R"(not json)", "[]"},
      {"", "[]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::CompactJson(planEntriesFromTodoArgs(c.args)), c.want) << c.args;
  }
}

TEST(ApprovalOptionsTest, SessionGrantOnlyWhereItMeansSomething) {
  // The rule text comes from the permission code itself, so the expected label follows that code
  // if its rule format changes.
  const std::string rule = permission::SessionGrantRuleForScope("bash", "git status");
  EXPECT_EQ(base::CompactJson(approvalOptions("bash", "git status", false)),
            R"([{"optionId":"allow_once","name":"Allow","kind":"allow_once"},)"
            R"({"optionId":"allow_always","name":"Allow )" +
                rule +
                R"( for this session","kind":"allow_always"},)"
                R"({"optionId":"reject_once","name":"Reject","kind":"reject_once"}])");
  const std::string two = R"([{"optionId":"allow_once","name":"Allow","kind":"allow_once"},)"
                          R"({"optionId":"reject_once","name":"Reject","kind":"reject_once"}])";
  // A fresh approval offers no grant for the session, even for a tool that otherwise has one.
  EXPECT_EQ(base::CompactJson(approvalOptions("bash", "git status", true)), two);
  // These tools get no session grant even when the approval is not fresh.
  for (std::string_view tool : {"forget", "remember", "config_write", "exit_plan_mode"}) {
    EXPECT_EQ(base::CompactJson(approvalOptions(tool, "x", false)), two) << tool;
  }
  const std::string escape =
      R"([{"optionId":"allow_once","name":"Allow","kind":"allow_once"},)"
      R"({"optionId":"allow_always","name":"Use real environment for this session",)"
      R"("kind":"allow_always"},)"
      R"({"optionId":"reject_once","name":"Reject","kind":"reject_once"}])";
  // This tool keeps its session option with its own wording, whatever the fresh flag says.
  EXPECT_EQ(base::CompactJson(approvalOptions("sandbox_escape", "", true)), escape);
  EXPECT_EQ(base::CompactJson(approvalOptions("sandbox_escape", "", false)), escape);
}

// The argument list is given only when the shell text is one plain command whose words are fixed
// before it runs. Variables, globs, substitutions, redirections, leading assignments and command
// chains leave it out.
TEST(PermissionMetaTest, ArgvOnlyForOneStaticCommand) {
  event::Approval a{.ID = "a1",
                    .Tool = "bash",
                    .Subject = "touch x",
                    .Reason = "  writes a file \n",
                    .RawInput = R"({"command":"touch x"})"};
  // The reason is trimmed and "/w/p/./sub" is normalised to "/w/p/sub".
  EXPECT_EQ(base::CompactJson(permissionMeta(a, "/w/p/./sub")),
            R"({"kestovan":{"approvalId":"a1","tool":"bash","subject":"touch x","fresh":false,)"
            R"("reason":"writes a file","commandSchemaVersion":1,"argv":["touch","x"],)"
            R"("cwd":"/w/p/sub"}})");

  struct Case {
    std::string_view raw, cwd;
    bool argv;
  } cases[] = {
      {R"({"command":"git commit -m 'a b'"})", "/w", true},
      {R"({"command":"touch x","run_in_background":false})", "/w", true},
      {R"({"command":"echo $HOME"})", "/w", false},
      {R"({"command":"ls *.go"})", "/w", false},
      {R"({"command":"a && b"})", "/w", false},
      {R"({"command":"ls ~/src"})", "/w", false},
      {R"({"command":"ls '~'"})", "/w", false},
      {R"({"command":"FOO=1 make"})", "/w", false},
      {R"({"command":"make 2>&1"})", "/w", false},
      {R"({"command":"cat a > b"})", "/w", false},
      {R"j({"command":"echo $(id)"})j", "/w", false},
      {R"({"command":"   "})", "/w", false},
      {R"({"command":"sleep 9","run_in_background":true})", "/w", false},
      {R"({"command":"sleep 9","preserve_background_processes":true})", "/w", false},
      {R"({"command":"touch x","run_in_background":"no"})", "/w", false},
      {R"({"command":"touch x"})", "  ", false},
      {"touch x", "/w", false},
  };
  // Quoting keeps 'a b' as one word and is accepted, but a tilde drops the argument list even
  // inside quotes. A background flag must be false or absent: true drops the list, and so does a
  // value of the wrong type. A blank cwd or raw input that is not JSON also drops it.
  for (const Case& c : cases) {
    event::Approval b{.ID = "b", .Tool = "bash", .RawInput = std::string(c.raw)};
    const base::Json info = permissionMeta(b, c.cwd).at("kestovan");
    EXPECT_EQ(info.contains("argv"), c.argv) << c.raw;
    // "argv" and "cwd" appear together or not at all, so the same flag is checked for both.
    EXPECT_EQ(info.contains("cwd"), c.argv) << c.raw;
    EXPECT_FALSE(info.contains("reason"));
  }
  // Another tool's "command" argument is not taken for a shell command.
  event::Approval other{.ID = "c", .Tool = "write_file", .RawInput = R"({"command":"touch x"})"};
  EXPECT_FALSE(permissionMeta(other, "/w").at("kestovan").contains("argv"));
}

// One event goes in per case, and the exact list of updates is compared, so both a missing and an
// extra update fail. An empty list in the table means that the event sends nothing to the client.
TEST(UpdateSinkTest, EventsBecomeUpdatesByKind) {
  struct Case {
    std::string_view name;
    event::Event ev;
    std::vector<std::string> want;
  };
  // Builds the events that carry just text; the level matters for notices, where Info sends
  // nothing and Warn sends a message.
  auto text = [](event::Kind k, std::string t, event::Level level = event::Level::Info) {
    event::Event ev;
    ev.Kind = k;
    ev.Text = std::move(t);
    ev.Level = level;
    return ev;
  };
  event::Event partial = toolEvent(event::Kind::ToolDispatch, "bash", "{}");
  // A partial dispatch sends nothing, and neither does the refreshed one below; only the plain
  // dispatch announces the call.
  partial.Tool.Partial = true;
  event::Event refreshed = toolEvent(event::Kind::ToolDispatch, "bash", "{}");
  refreshed.Tool.Refreshed = true;
  event::Event ok = toolEvent(event::Kind::ToolResult, "bash", "{}");
  event::Event failed = ok;
  // Output and error are both set to show that the error wins: the failed update carries "exit
  // status 2" and not the partial output.
  failed.Tool.Output = "partial output";
  failed.Tool.Err = "exit status 2";
  event::Event compacted;
  compacted.Kind = event::Kind::CompactionDone;
  // The note to the client depends on the summary: 12 messages with one are reported, while the 3
  // below without one are not.
  compacted.Compaction = {.Messages = 12, .Summary = "s"};
  event::Event compacted_empty;
  compacted_empty.Kind = event::Kind::CompactionDone;
  compacted_empty.Compaction.Messages = 3;

  Case cases[] = {
      {"reasoning",
       text(event::Kind::Reasoning, "hmm"),
       {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})"}},
      {"empty reasoning", text(event::Kind::Reasoning, ""), {}},
      {"text",
       text(event::Kind::Text, "a<b"),
       {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a\u003cb"}})"}},
      {"empty text", text(event::Kind::Text, ""), {}},
      {"read dispatch",
       toolEvent(event::Kind::ToolDispatch, "read_file", R"({"path":"a.go", "offset":9})"),
       {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"read_file","kind":"read",)"
        R"("status":"pending","rawInput":{"path":"a.go","offset":9},)"
        R"("locations":[{"path":"/w/p/a.go","line":10}]})"}},
      {"invalid args",
       toolEvent(event::Kind::ToolDispatch, "bash", R"({"command":)"),
       {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"bash","kind":"execute",)"
        R"("status":"pending"})"}},
      {"partial dispatch", partial, {}},
      {"refreshed dispatch", refreshed, {}},
      {"todo dispatch",
       toolEvent(event::Kind::ToolDispatch, "todo_write",
                 R"({"todos":[{"content":"a","status":"pending","level":0}]})"),
       {R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"high","status":"pending"}]})",
        R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"todo_write","kind":"edit",)"
        R"("status":"pending","rawInput":{"todos":[{"content":"a","status":"pending","level":0}]}})"}},
      {"todo dispatch without entries",
       toolEvent(event::Kind::ToolDispatch, "todo_write", "{}"),
       {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"todo_write","kind":"edit",)"
        R"("status":"pending","rawInput":{}})"}},
      {"empty result",
       ok,
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed",)"
        R"("content":[{"type":"content","content":{"type":"text","text":""}}]})"}},
      {"failed result",
       failed,
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed",)"
        R"("content":[{"type":"content","content":{"type":"text","text":"exit status 2"}}]})"}},
      {"info notice", text(event::Kind::Notice, "fyi"), {}},
      {"warn notice",
       text(event::Kind::Notice, "disk low", event::Level::Warn),
       {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text",)"
        R"("text":"\n\n[warning] disk low"}})"}},
      {"empty warn notice", text(event::Kind::Notice, "", event::Level::Warn), {}},
      {"compaction",
       compacted,
       {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text",)"
        R"("text":"\n\n[compacted 12 earlier messages to save context]"}})"}},
      {"compaction without summary", compacted_empty, {}},
      {"turn done", text(event::Kind::TurnDone, "done"), {}},
      {"steer", text(event::Kind::Steer, "left"), {}},
  };
  for (const Case& c : cases) {
    // A new client and sink for each case keep the updates of one from showing up in the next.
    auto client = std::make_shared<fakeClient>();
    updateSink sink(client, "sess-1", "/w/p");
    std::vector<std::string> seen;
    sink.setStatus([&](const event::Event& ev) {
      // The status observer sees the event before any update of it goes out.
      EXPECT_TRUE(client->updates().empty()) << c.name;
      seen.push_back(ev.Text);
    });
    sink.Emit(c.ev);
    EXPECT_EQ(client->updates(), c.want) << c.name;
    // The observer is called once for every event, including those that send no update.
    EXPECT_EQ(seen.size(), 1u) << c.name;
  }
}

// The cut itself is pinned by the clip tests; this one shows that a tool's output passes through
// it on the way to the client.
TEST(UpdateSinkTest, ToolOutputIsClipped) {
  auto client = std::make_shared<fakeClient>();
  updateSink sink(client, "sess-1", "");
  event::Event ev = toolEvent(event::Kind::ToolResult, "bash", "{}");
  ev.Tool.Output = std::string(10000, 'o');
  sink.Emit(ev);
  ASSERT_EQ(client->updates().size(), 1u);
  base::Json u = jsonOf(client->updates()[0]);
  EXPECT_EQ(u["content"][0]["content"]["text"].get<std::string>(), clip(ev.Tool.Output));
}

// What a build reports before the client knows the session waits, in order, and later updates
// come after it; two threads emit while the held ones are written.
TEST(UpdateSinkTest, HeldUpdatesFollowInOrderOnRelease) {
  auto client = std::make_shared<fakeClient>();
  updateSink sink(client, "sess-1", "");
  // Each call builds its own event, so the two threads below share only the sink.
  auto say = [&](const std::string& t) {
    event::Event ev;
    ev.Kind = event::Kind::Text;
    ev.Text = t;
    sink.Emit(ev);
  };
  // Must come before the first event, or "a" would be written at once and the check for an empty
  // list would fail.
  sink.holdUpdates();
  say("a");
  // A status update of the session waits under the same hold, in its place.
  sink.notify("_kestovan/session/status_update",
              base::Json::object({{"sessionId", "sess-1"}, {"sequence", 1}}));
  say("b");
  EXPECT_TRUE(client->updates().empty());
  // Runs alongside releaseUpdates, so some of these updates may arrive before the held ones are
  // written, some during and some after. None may overtake "a", the status update or "b".
  std::jthread later([&] {
    for (int i = 0; i < 50; ++i) say("c");
  });
  sink.releaseUpdates();
  // All of the thread's updates are in before "d" is sent, which makes "d" certain to be the last.
  later.join();
  say("d");
  std::vector<std::string> got = client->updates();
  // "a", the status update, "b", fifty times "c" and "d" make 54: nothing is lost or sent twice at
  // the changeover.
  ASSERT_EQ(got.size(), 54u);
  EXPECT_NE(got[0].find(R"("text":"a")"), std::string::npos);
  EXPECT_EQ(got[1], R"(_kestovan/session/status_update {"sessionId":"sess-1","sequence":1})");
  EXPECT_NE(got[2].find(R"("text":"b")"), std::string::npos);
  EXPECT_NE(got.back().find(R"("text":"d")"), std::string::npos);
}

TEST(UpdateSinkTest, ReplaySendsTheConversationInOrder) {
  auto client = std::make_shared<fakeClient>();
  updateSink sink(client, "sess-1", "/w");
  int status_calls = 0;
  sink.setStatus([&](const event::Event&) { ++status_calls; });

  // A system message must leave no trace in the replay.
  provider::Message system{.Role = "system", .Content = "rules"};
  // Stored with the wrapping of a mid-turn message, but the client must see only "go left".
  provider::Message steer{.Role = "user", .Content = agent::midTurnSteerMessage("go left")};
  provider::Message user{.Role = "user", .Content = "hello"};
  // An empty user message sends nothing, in contrast to the empty tool result at the end, which
  // still sends its completed update.
  provider::Message empty_user{.Role = "user", .Content = ""};
  // One assistant message becomes several updates: its reasoning, then its text, then its tool
  // calls in order.
  provider::Message assistant{.Role = "assistant", .Content = "Sure.", .ReasoningContent = "think"};
  assistant.ToolCalls = {
      {.ID = "c1", .Name = "read_file", .Arguments = R"({"path":"a"})"},
      {.ID = "c2",
       .Name = "todo_write",
       .Arguments = R"({"todos":[{"content":"x","status":"done","level":1}]})"},
  };
  provider::Message tool{.Role = "tool", .Content = "", .ToolCallID = "c1"};
  sink.replay({system, steer, user, empty_user, assistant, tool});

  const std::vector<std::string> want = {
      R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"go left"}})",
      R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hello"}})",
      R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"think"}})",
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Sure."}})",
      R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"read_file","kind":"read",)"
      R"("status":"pending","rawInput":{"path":"a"},"locations":[{"path":"/w/a"}]})",
      R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"todo_write","kind":"edit",)"
      R"("status":"pending","rawInput":{"todos":[{"content":"x","status":"done","level":1}]}})",
      R"({"sessionUpdate":"plan","entries":[{"content":"x","priority":"medium","status":"pending"}]})",
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed",)"
      R"("content":[{"type":"content","content":{"type":"text","text":""}}]})",
  };
  EXPECT_EQ(client->updates(), want);
  // Replay must not look like fresh activity to the status observer.
  EXPECT_EQ(status_calls, 0);
}

// Permission and question requests run on threads of their own (several at once), so the tests
// below also run under ThreadSanitizer.
event::Event approvalEvent() {
  event::Event ev;
  ev.Kind = event::Kind::ApprovalRequest;
  // The id "a1" returns in the answer to the controller and in the request's "gate-a1" call id.
  ev.Approval = {.ID = "a1",
                 .Tool = "write_file",
                 .Subject = "notes.txt",
                 .RawInput = R"({"path":"notes.txt","content":"x"})"};
  return ev;
}

// Only a well-formed selection of "allow_once" or "allow_always" allows the call. An unknown
// option, a cancelled outcome, a result of the wrong shape, an error and a closed connection all
// refuse it, so the controller is never left without an answer. Member names are matched in any
// letter case.
TEST(UpdateSinkTest, PermissionAnswersReachTheControllerOnce) {
  struct Case {
    std::string_view name;
    fakeClient::AnswerFn answer;
    std::string want;
  } cases[] = {
      {"allow once", answerWith(R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})"),
       "approve a1 100"},
      {"allow always",
       answerWith(R"({"outcome":{"outcome":"selected","optionId":"allow_always"}})"),
       "approve a1 110"},
      {"reject", answerWith(R"({"outcome":{"outcome":"selected","optionId":"reject_once"}})"),
       "approve a1 000"},
      {"unknown option", answerWith(R"({"outcome":{"outcome":"selected","optionId":"yes"}})"),
       "approve a1 000"},
      {"cancelled", answerWith(R"({"outcome":{"outcome":"cancelled"}})"), "approve a1 000"},
      {"case of keys", answerWith(R"({"Outcome":{"OUTCOME":"selected","optionid":"allow_once"}})"),
       "approve a1 100"},
      {"undecodable", answerWith(R"({"outcome":"selected"})"), "approve a1 000"},
      {"wrong member type", answerWith(R"({"outcome":{"outcome":"selected","optionId":1}})"),
       "approve a1 000"},
      {"null result", answerWith("null"), "approve a1 000"},
      {"error answer",
       [](const base::Context&, const base::Json&) -> base::Result<std::string> {
         return base::Fail(base::NewError("internal error"));
       },
       "approve a1 000"},
      {"closed connection", {}, "approve a1 000"},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<fakeClient>(c.answer);
    calls controller;
    {
      updateSink sink(client, "sess-1", "/w/p");
      // Must be bound before the event: an approval that arrives with no approver raises no
      // request.
      sink.setApprove(controller.approver());
      sink.Emit(approvalEvent());
      ASSERT_TRUE(controller.wait(1)) << c.name;
    }
    // The block above has ended the sink and joined its requests, so a second answer to the same
    // approval would be in the list by now.
    EXPECT_EQ(controller.lines(), std::vector<std::string>{c.want}) << c.name;
  }
}

TEST(UpdateSinkTest, PermissionRequestDescribesTheCall) {
  auto client = std::make_shared<fakeClient>(answerWith(R"({"outcome":{"outcome":"cancelled"}})"));
  calls controller;
  updateSink sink(client, "sess-1", "/w/p");
  sink.setApprove(controller.approver());
  event::Event ev = approvalEvent();
  // Fresh leaves just the allow-once and reject options in the request.
  ev.Approval.Fresh = true;
  sink.Emit(ev);
  ASSERT_TRUE(controller.wait(1));
  ASSERT_EQ(client->requests().size(), 1u);
  EXPECT_EQ(
      base::CompactJson(client->requests()[0]),
      R"({"sessionId":"sess-1","toolCall":{"toolCallId":"gate-a1",)"
      R"("title":"write_file notes.txt","kind":"edit","status":"pending",)"
      R"("rawInput":{"path":"notes.txt","content":"x"},"locations":[{"path":"/w/p/notes.txt"}],)"
      R"("_meta":{"kestovan":{"approvalId":"a1","tool":"write_file","subject":"notes.txt",)"
      R"("fresh":true}}},"options":[)"
      R"({"optionId":"allow_once","name":"Allow","kind":"allow_once"},)"
      R"({"optionId":"reject_once","name":"Reject","kind":"reject_once"}]})");

  // Without a subject the title is the tool alone; invalid raw input is left out.
  event::Event bare;
  bare.Kind = event::Kind::ApprovalRequest;
  bare.Approval = {.ID = "a2", .Tool = "mcp_call", .RawInput = "{"};
  sink.Emit(bare);
  // The count includes the first answer. That one was in before the second event was sent, so
  // index 1 below is certain to be the second request.
  ASSERT_TRUE(controller.wait(2));
  const base::Json call = client->requests()[1].at("toolCall");
  EXPECT_EQ(call.at("title"), "mcp_call");
  EXPECT_EQ(call.at("kind"), "other");
  EXPECT_FALSE(call.contains("rawInput"));
  EXPECT_FALSE(call.contains("locations"));
}

// Covers an approval and a question with neither callback bound. The sink ends before the checks,
// so a request that had been started would have been recorded by then.
TEST(UpdateSinkTest, NoApproverNoRequest) {
  auto client = std::make_shared<fakeClient>(answerWith("{}"));
  {
    updateSink sink(client, "sess-1", "/w");
    sink.Emit(approvalEvent());
    event::Event ask;
    ask.Kind = event::Kind::AskRequest;
    ask.Ask = {.ID = "k", .Questions = {{.ID = "q"}}};
    sink.Emit(ask);
  }
  EXPECT_TRUE(client->requests().empty());
  EXPECT_TRUE(client->updates().empty());
}

TEST(UpdateSinkTest, CancelledTurnRefusesWaitingRequests) {
  auto client = std::make_shared<fakeClient>(waitForCancel);
  calls controller;
  updateSink sink(client, "sess-1", "/w");
  sink.setApprove(controller.approver());
  sink.setAnswer(controller.answerer());
  auto [turn, cancel] = base::WithCancel(base::Background());
  // The context is read when an event arrives, so it has to be set before the events are emitted;
  // otherwise the cancel below would not reach their requests.
  sink.setTurnContext(turn);
  sink.Emit(approvalEvent());
  event::Event ask;
  ask.Kind = event::Kind::AskRequest;
  // Two questions, so that the test can tell whether the second is still asked after the first one
  // fails.
  ask.Ask = {.ID = "k1", .Questions = {{.ID = "q1", .Prompt = "Which?"}, {.ID = "q2"}}};
  sink.Emit(ask);
  // Both wait at once; the controller hears nothing until the turn ends.
  ASSERT_TRUE(client->waitRequests(2));
  EXPECT_TRUE(controller.lines().empty());
  cancel();
  ASSERT_TRUE(controller.wait(2));
  std::vector<std::string> lines = controller.lines();
  // The two answers come from different threads in either order; sorting makes the comparison
  // stable.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"answer k1", "approve a1 000"}));
  // The second question was never asked.
  EXPECT_EQ(client->requests().size(), 2u);

  // After the turn, requests run under a context of their own again.
  sink.clearTurnContext();
  EXPECT_FALSE(sink.currentTurnContext().Done());
}

// No turn context is set, so nothing but the sink's own end can release the two requests.
TEST(UpdateSinkTest, ClosingTheSinkRefusesWaitingRequests) {
  auto client = std::make_shared<fakeClient>(waitForCancel);
  calls controller;
  {
    updateSink sink(client, "sess-1", "/w");
    sink.setApprove(controller.approver());
    sink.Emit(approvalEvent());
    event::Event second = approvalEvent();
    second.Approval.ID = "a2";
    sink.Emit(second);
    // Both requests must be waiting at the client when the block ends, so that the sink's end is
    // what cancels them.
    ASSERT_TRUE(client->waitRequests(2));
  }
  // Needs no wait: the sink joined the requests when it ended, so their answers are already
  // recorded.
  std::vector<std::string> lines = controller.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"approve a1 000", "approve a2 000"}));
}

// The answer given to the controller can drop the last reference to the controller, and with it
// the sink, on the request's own thread: the sink's end must not wait for that thread.
TEST(UpdateSinkTest, TheLastReferenceMayGoOnTheRequestsThread) {
  auto client = std::make_shared<fakeClient>(
      answerWith(R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})"));
  // The outer pointer is shared with the callback, and the inner one holds the only strong
  // reference to the sink. Resetting the inner one therefore ends the sink from within the
  // callback.
  auto holder = std::make_shared<std::shared_ptr<updateSink>>(
      std::make_shared<updateSink>(client, "sess-1", "/w"));
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  (*holder)->setApprove([&, holder](std::string_view, bool allow, bool, bool) {
    EXPECT_TRUE(allow);
    // Comes before the flag is set, so once the test wakes up the sink is already gone and the
    // final check is certain.
    holder->reset();  // the sink goes here, on this thread
    std::lock_guard lock(mu);
    answered = true;
    cv.notify_all();
  });
  // Taken before the event is sent: from then on the request's thread may reset the pointer at any
  // moment. It watches the sink without keeping it alive.
  std::weak_ptr<updateSink> weak = *holder;
  (*holder)->Emit(approvalEvent());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return answered; }));
  EXPECT_TRUE(weak.expired());
}

// A rebuild rebinds the callbacks to the new controller while a request of the old one waits for
// the client; the reply still goes to the old controller (ids count alike in every controller),
// never to the new one.
TEST(UpdateSinkTest, RepliesGoToTheControllerThatAsked) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto client = std::make_shared<fakeClient>(
      [&](const base::Context&, const base::Json& params) -> base::Result<std::string> {
        // The wait gives up the mutex, so both requests can block here together, and one
        // notify_all releases them both.
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, kWait, [&] { return release; })) {
          return base::Fail(base::NewError("test: never released"));
        }
        const base::Json& call = params.at("toolCall");
        // One function serves both kinds of request. The raw input of a question has a "question"
        // member, while that of the approval has just "path" and "content", so this picks an
        // option id that is valid for the request.
        const std::string option =
            call.contains("rawInput") && call.at("rawInput").contains("question")
                ? "q1:1"
                : "allow_once";
        // Doubled braces are literal braces in the format string; the single pair takes the option
        // id.
        return fmt::format(R"({{"outcome":{{"outcome":"selected","optionId":"{}"}}}})", option);
      });
  calls before;
  calls after;
  updateSink sink(client, "sess-1", "/w");
  sink.setApprove(before.approver());
  sink.setAnswer(before.answerer());
  sink.Emit(approvalEvent());
  event::Event ask;
  ask.Kind = event::Kind::AskRequest;
  ask.Ask = {.ID = "k1", .Questions = {{.ID = "q1", .Options = {{"yes", ""}}}}};
  sink.Emit(ask);
  // Both requests have reached the client before the callbacks are replaced, so the rebind falls
  // between the question and its reply.
  ASSERT_TRUE(client->waitRequests(2));

  sink.setApprove(after.approver());
  sink.setAnswer(after.answerer());
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(before.wait(2));
  std::vector<std::string> lines = before.lines();
  std::sort(lines.begin(), lines.end());
  // "q1:1" names the first option of q1, so the controller receives its label, "yes".
  EXPECT_EQ(lines, (std::vector<std::string>{"answer k1 q1=yes", "approve a1 100"}));
  EXPECT_TRUE(after.lines().empty());

  // Requests raised after the rebind answer the new controller.
  sink.Emit(approvalEvent());
  // The release flag is still set, so this request is answered without another signal.
  ASSERT_TRUE(after.wait(1));
  EXPECT_EQ(after.lines(), std::vector<std::string>{"approve a1 100"});
  // The old controller gains no third line, so the new answer went to the new one alone.
  EXPECT_EQ(before.lines().size(), 2u);
}

TEST(UpdateSinkTest, QuestionsAreOfferedAsOptionsWithCancel) {
  // The client picks the second option of every question, or the one the test names.
  std::mutex mu;
  // Guarded by mu, because the requests' threads read it while the test changes it between asks.
  std::map<std::string, std::string> picks;
  auto client = std::make_shared<fakeClient>(
      [&](const base::Context&, const base::Json& params) -> base::Result<std::string> {
        const std::string q = params.at("toolCall").at("rawInput").at("id");
        std::lock_guard lock(mu);
        // Option ids are the question's id, a colon and a position counted from 1, so ":2" is the
        // second option.
        std::string pick = picks.contains(q) ? picks[q] : q + ":2";
        return fmt::format(R"({{"outcome":{{"outcome":"selected","optionId":"{}"}}}})", pick);
      });
  calls controller;
  updateSink sink(client, "sess-1", "/w");
  sink.setAnswer(controller.answerer());
  event::Event ev;
  ev.Kind = event::Kind::AskRequest;
  ev.Ask = {.ID = "k1",
            .Questions = {{.ID = "q1",
                           .Header = "Database",
                           .Prompt = "  Which database? ",
                           .Options = {{"Postgres ", " relational "}, {" SQLite", "  "}},
                           .Multi = true},
                          {.ID = "q2", .Header = " Scope ", .Options = {{"a", ""}, {"b", ""}}}}};
  sink.Emit(ev);
  ASSERT_TRUE(controller.wait(1));
  // The controller gets the label exactly as it was given, with the leading space of " SQLite",
  // although the client was shown the trimmed name.
  EXPECT_EQ(controller.lines(), std::vector<std::string>{"answer k1 q1= SQLite q2=b"});
  std::vector<base::Json> requests = client->requests();
  // One request per question, in the order of the ask.
  ASSERT_EQ(requests.size(), 2u);
  // An option's name is the trimmed label, followed by " - " and the trimmed description unless
  // that is blank. The raw input keeps both as written. The title is the trimmed prompt, and the
  // header is shown as content because it differs from the title.
  EXPECT_EQ(base::CompactJson(requests[0]),
            R"({"sessionId":"sess-1","toolCall":{"toolCallId":"ask-k1-q1",)"
            R"("title":"Which database?","kind":"other","status":"pending",)"
            R"("content":[{"type":"content","content":{"type":"text","text":"Database"}}],)"
            R"("rawInput":{"id":"q1","question":"Which database?","options":[)"
            R"({"Label":"Postgres ","Description":" relational "},{"Label":" SQLite",)"
            R"("Description":"  "}],"multi":true}},"options":[)"
            R"({"optionId":"q1:1","name":"Postgres - relational","kind":"allow_once"},)"
            R"({"optionId":"q1:2","name":"SQLite","kind":"allow_once"},)"
            R"({"optionId":"q1:cancel","name":"Cancel","kind":"reject_once"}]})");
  // Without a prompt the trimmed header is the title; the header as written differs from it and
  // is still shown.
  const base::Json second = requests[1].at("toolCall");
  EXPECT_EQ(second.at("title"), "Scope");
  EXPECT_EQ(second.at("content")[0].at("content").at("text"), " Scope ");

  // Sends the same two questions under a new ask id, with the given reply to the first. The pick
  // is stored before the event goes out, since the request's thread may look it up at once.
  auto askAgain = [&](std::string ask_id, std::string pick) {
    {
      std::lock_guard lock(mu);
      picks["q1"] = std::move(pick);
    }
    ev.Ask.ID = std::move(ask_id);
    sink.Emit(ev);
  };
  // Cancel on the first question: no answers, and the second question is not asked.
  askAgain("k2", "q1:cancel");
  ASSERT_TRUE(controller.wait(2));
  EXPECT_EQ(controller.lines()[1], "answer k2");
  // Two requests from the first ask and one from this one: the second question was left out.
  EXPECT_EQ(client->requests().size(), 3u);

  // An option id of another question counts as no choice.
  askAgain("k3", "q2:1");
  ASSERT_TRUE(controller.wait(3));
  // "q2:1" would be valid for q2, but the reply is matched against the options of q1 alone, so the
  // ask ends without answers, as with Cancel.
  EXPECT_EQ(controller.lines()[2], "answer k3");
}

}  // namespace
}  // namespace kestovan::acp
