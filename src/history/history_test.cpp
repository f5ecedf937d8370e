#include "history/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/subagentstore.h"
#include "agent/summarise.h"
#include "base/context.h"
#include "base/json.h"
#include "session/save.h"
#include "session/session.h"
#include "session/sidefiles.h"
#include "testsupport/temp_dir.h"

namespace kestovan::history {
namespace {

using provider::Message;

Message histMsg(std::string role, std::string content, std::string name = {}) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Name = std::move(name);
  return m;
}

Message histCall(std::string content, std::string tool, std::string args) {
  Message m = histMsg("assistant", std::move(content));
  provider::ToolCall c;
  c.ID = "call_" + tool;
  c.Name = std::move(tool);
  c.Arguments = std::move(args);
  m.ToolCalls.push_back(std::move(c));
  return m;
}

Message histResult(std::string tool, std::string content) {
  Message m = histMsg("tool", std::move(content), tool);
  m.ToolCallID = "call_" + tool;
  return m;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sessions() + "/subagents");
    std::filesystem::create_directories(global());
    std::filesystem::create_directories(archive());
  }

  std::string sessions() const { return dir_ / "sessions"; }
  std::string global() const { return dir_ / "global"; }
  std::string archive() const { return dir_ / "archive"; }
  Searcher searcher() const { return Searcher(" " + sessions() + " ", global(), archive()); }

  static void save(const std::string& path, std::vector<Message> msgs) {
    session::Session s;
    s.Replace(std::move(msgs));
    ASSERT_FALSE(session::Save(s, path)) << path;
  }
  void saveSubagent(const std::string& ref, const std::string& parent, std::vector<Message> msgs) {
    save(sessions() + "/subagents/" + ref + ".jsonl", std::move(msgs));
    if (parent.empty()) return;
    agent::SubagentMeta meta;
    meta.Ref = ref;
    meta.Status = std::string(agent::kSubagentCompleted);
    meta.ParentSession = parent;
    auto store = agent::NewSubagentStore(sessions() + "/subagents");
    ASSERT_FALSE(agent::saveMeta(*store, meta));
  }

  std::vector<Hit> search(SearchRequest req) const {
    auto hits = searcher().Search(base::Background(), req);
    EXPECT_TRUE(hits) << (hits ? "" : hits.error().Message());
    return hits ? *hits : std::vector<Hit>{};
  }

  testsupport::TempDir dir_{"kestovan-history-"};
};

std::vector<std::string> hitKeys(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const Hit& h : hits) {
    out.push_back(h.Source + ":" + h.SessionID + "#" + std::to_string(h.MessageIndex) + ":" +
                  h.Kind + (h.ToolName.empty() ? "" : "/" + h.ToolName));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(HistoryTest, SearchesPartsOfEverySourceByScopeAndKind) {
  save(sessions() + "/main.jsonl",
       {histMsg("system", "zebra system prompt"), histMsg("user", "find the zebra bug"),
        histCall("looking at zebra", "bash", R"({"command":"grep zebra"})"),
        histResult("bash", "Error: zebra exploded"), histResult("read_file", "zebra output")});
  saveSubagent("sa_20260101_000000_000000000_aaaaaaaaaaaa", "main",
               {histMsg("user", "subagent zebra task")});
  save(global() + "/other.jsonl", {histMsg("user", "global zebra note")});
  const std::vector<Message> folded = {histMsg("assistant", "archived zebra summary")};
  auto archived = agent::archiveMessages(archive(), folded, base::Time{std::chrono::hours(500000)});
  ASSERT_TRUE(archived) << archived.error().Message();
  const std::string stamp = agent::archiveStamp(base::Time{std::chrono::hours(500000)});

  // Default kinds: no system text, no plain tool output; project scope only.
  EXPECT_EQ(
      hitKeys(search({.Query = "zebra"})),
      (std::vector<std::string>{"project:main#1:user_text", "project:main#2:assistant_text",
                                "project:main#2:tool_input/bash", "project:main#3:tool_error/bash",
                                "project:sa_20260101_000000_000000000_aaaaaaaaaaaa#0:user_text"}));

  // Global adds the global folder and the archive, each under its own label.
  auto global_hits = hitKeys(search({.Query = "zebra", .Scope = "global", .Limit = 20}));
  EXPECT_EQ(global_hits.size(), 7u);
  EXPECT_TRUE(std::count(global_hits.begin(), global_hits.end(), "global:other#0:user_text"));
  EXPECT_TRUE(
      std::count(global_hits.begin(), global_hits.end(), "archive:" + stamp + "#0:assistant_text"))
      << stamp;

  // Tool outputs only on request; an error result is both an error and an output.
  EXPECT_EQ(hitKeys(search({.Query = "zebra", .Kinds = {"tool_output"}})),
            (std::vector<std::string>{"project:main#3:tool_output/bash",
                                      "project:main#4:tool_output/read_file"}));
  EXPECT_EQ(
      hitKeys(search({.Query = "zebra", .Kinds = {"tool_error", "tool_output"}})),
      (std::vector<std::string>{"project:main#3:tool_error/bash", "project:main#3:tool_output/bash",
                                "project:main#4:tool_output/read_file"}));

  // A tool filter drops tool parts of other tools only.
  EXPECT_EQ(
      hitKeys(search({.Query = "zebra",
                      .Kinds = {"user_text", "assistant_text", "tool_output"},
                      .ToolName = " read_file "})),
      (std::vector<std::string>{"project:main#1:user_text", "project:main#2:assistant_text",
                                "project:main#4:tool_output/read_file",
                                "project:sa_20260101_000000_000000000_aaaaaaaaaaaa#0:user_text"}));

  auto hits = search({.Query = "grep"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Role, "assistant");
  EXPECT_EQ(hits[0].SessionPath, sessions() + "/main.jsonl");
  EXPECT_EQ(hits[0].Snippet, R"(bash {"command":"grep zebra"})");
  hits[0].Score = 1.5;
  EXPECT_EQ(base::CompactJson(ToJson(hits[0])),
            R"({"score":1.5,"session_path":")" + sessions() +
                R"(/main.jsonl","session_id":"main","source":"project","message_index":2,)"
                R"("role":"assistant","kind":"tool_input","tool_name":"bash",)"
                R"("snippet":"bash {\"command\":\"grep zebra\"}"})");
}

TEST_F(HistoryTest, RequestErrors) {
  struct testCase {
    SearchRequest req;
    std::string want;
  };
  for (const testCase& tc : std::vector<testCase>{
           {{.Query = "  \n"}, "query is required"},
           {{.Query = "!!!"}, "query must contain at least one letter or number"},
           {{.Query = "x", .Scope = "Global"}, R"(scope must be "project" or "global")"},
           {{.Query = "x", .Kinds = {"user_text", "tool_result"}}, R"(unknown kind "tool_result")"},
       }) {
    auto hits = searcher().Search(base::Background(), tc.req);
    ASSERT_FALSE(hits) << tc.want;
    EXPECT_EQ(hits.error().Message(), tc.want);
  }
  // Nothing saved at all is no error.
  EXPECT_TRUE(search({.Query = "anything"}).empty());
}

TEST_F(HistoryTest, EqualScoresByPathThenIndexLimitsAndCutOff) {
  // 25 sessions of identical parts: equal scores, so path then message index decide.
  for (int i = 0; i < 25; ++i) {
    save(fmt::format("{}/s{:02}.jsonl", sessions(), i),
         {histMsg("user", "walrus"), histMsg("user", "walrus")});
  }
  auto hits = search({.Query = "walrus", .Limit = 50});
  ASSERT_EQ(hits.size(), 20u);
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].SessionID, fmt::format("s{:02}", i / 2));
    EXPECT_EQ(hits[i].MessageIndex, static_cast<int64_t>(i % 2));
  }
  EXPECT_EQ(search({.Query = "walrus", .Limit = 0}).size(), 8u);

  // A rare term outranks a common one so far that the common hits fall under 15 % of the top.
  save(sessions() + "/rare.jsonl", {histMsg("assistant", "narwhal narwhal walrus")});
  hits = search({.Query = "walrus narwhal", .Limit = 20});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].SessionID, "rare");
}

TEST_F(HistoryTest, SnippetsAreRedactedAndPlacedOnTheMatch) {
  std::string filler;
  for (int i = 0; i < 60; ++i) filler += "Lorem ipsum ";
  save(sessions() + "/s.jsonl",
       {histMsg("user", filler + "ÉCOLE deploy failed with api_key=abcd1234efgh5678 " + filler),
        histMsg("user",
                "<hook-context event=\"Start\">\nhidden walrus\n</hook-context>\n"
                "[Plan mode: read only] visible otter")});
  auto hits = search({.Query = "école deploy"});
  ASSERT_EQ(hits.size(), 1u);
  const std::string& snip = hits[0].Snippet;
  EXPECT_TRUE(snip.starts_with("...") && snip.ends_with("...")) << snip;
  EXPECT_NE(snip.find("ÉCOLE deploy failed"), std::string::npos) << snip;
  EXPECT_EQ(snip.find("abcd1234efgh5678"), std::string::npos) << snip;
  // Matching runs on the raw text, redaction only on what is shown.
  EXPECT_EQ(search({.Query = "abcd1234efgh5678"}).size(), 1u);

  // A secret that the window's end would cut is masked before the cut.
  save(sessions() + "/edge.jsonl",
       {histMsg("assistant", filler + "quokka " + std::string(103, 'y') +
                                 " sk-abcdefghijklmnopqrstuvwx " + filler)});
  hits = search({.Query = "quokka"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_TRUE(hits[0].Snippet.ends_with(" sk-abc***...")) << hits[0].Snippet;

  EXPECT_TRUE(search({.Query = "walrus"}).empty());
  hits = search({.Query = "otter plan"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Snippet, "visible otter");
}

TEST(HistoryCompose, StripsLeadingBlocksAndPlanPrefix) {
  struct testCase {
    std::string in, want;
  };
  for (const testCase& tc : std::vector<testCase>{
           {"<hook-context event=\"x\">\nh\n</hook-context>\nhello", "hello"},
           {" <memory-update>\na\n</active-goal>  \n\n<background-jobs>b</background-jobs>\nhi",
            "hi"},
           {"<hook-context>h</hook-context> same line", "<hook-context>h</hook-context> same line"},
           {"<response-language>x</response-language>\nhi",
            "<response-language>x</response-language>\nhi"},
           {"<hook-context>\xff\xfe\n</hook-context>\nbytes", "bytes"},
           {"[Plan mode active] do it", "do it"},
           {"[Plan mode without close", "[Plan mode without close"},
           {"  plain  ", "plain"},
       }) {
    EXPECT_EQ(stripComposePrefixes(tc.in), tc.want) << tc.in;
  }
  EXPECT_TRUE(isToolError("  ERROR: boom"));
  EXPECT_TRUE(isToolError("blocked: policy"));
  EXPECT_TRUE(isToolError("open x: Permission denied"));
  EXPECT_FALSE(isToolError("no error: here"));
}

TEST_F(HistoryTest, CleanupPendingSessionsAndTheirSubagentsAreHidden) {
  save(sessions() + "/gone.jsonl", {histMsg("user", "pelican")});
  save(sessions() + "/kept.jsonl", {histMsg("user", "pelican")});
  saveSubagent("sa_20260101_000000_000000000_bbbbbbbbbbbb", "gone", {histMsg("user", "pelican")});
  saveSubagent("sa_20260101_000000_000000000_cccccccccccc", "kept", {histMsg("user", "pelican")});
  saveSubagent("sa_20260101_000000_000000000_dddddddddddd", "", {histMsg("user", "pelican")});
  ASSERT_FALSE(session::MarkCleanupPending(sessions() + "/gone.jsonl", "delete"));

  EXPECT_EQ(
      hitKeys(search({.Query = "pelican"})),
      (std::vector<std::string>{"project:kept#0:user_text",
                                "project:sa_20260101_000000_000000000_cccccccccccc#0:user_text",
                                "project:sa_20260101_000000_000000000_dddddddddddd#0:user_text"}));

  for (const std::string& path :
       {sessions() + "/gone.jsonl",
        sessions() + "/subagents/sa_20260101_000000_000000000_bbbbbbbbbbbb.jsonl"}) {
    auto r = searcher().Around(base::Background(), {.SessionPath = path});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Message(), "session_path is pending cleanup");
  }
  EXPECT_TRUE(searcher().Around(
      base::Background(),
      {.SessionPath = sessions() + "/subagents/sa_20260101_000000_000000000_cccccccccccc.jsonl"}));
}

TEST_F(HistoryTest, AroundWindowRenderingAndErrors) {
  std::vector<Message> msgs = {
      histMsg("system", "be brief"),
      histMsg("user", "<active-goal>\ng\n</active-goal>\nplease fix"),
      histCall("", "bash",
               R"({"command":"curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz'"})"),
      histResult("bash", std::string(2100, 'x')),
      histMsg("assistant", "done"),
      histMsg("critic", "meh"),
  };
  save(sessions() + "/a.jsonl", msgs);
  const std::string path = sessions() + "/a.jsonl";

  auto r =
      searcher().Around(base::Background(), {.SessionPath = path, .MessageIndex = 0, .Before = 5});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 4u);  // 0..3
  EXPECT_EQ((*r)[0].Text, "[0 system]\nbe brief");
  EXPECT_EQ((*r)[1].Text, "[1 user]\nplease fix");
  EXPECT_TRUE((*r)[2].Text.starts_with("[2 assistant]\n[tool call: bash]\n{\"command\":\"curl"))
      << (*r)[2].Text;
  EXPECT_EQ((*r)[2].Text.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << (*r)[2].Text;
  EXPECT_EQ((*r)[3].Text, "[3 tool bash result]\n" + std::string(2000, 'x') + "...");

  r = searcher().Around(base::Background(), {.SessionPath = path, .MessageIndex = 5, .After = 3});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);  // 2..5
  EXPECT_EQ(r->front().Index, 2);
  EXPECT_EQ(r->back().Text, "[5 critic]\nmeh");

  r = searcher().Around(base::Background(),
                        {.SessionPath = path, .MessageIndex = 3, .Before = 50, .After = 1});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 5u);  // 0..4: before capped at 10, after 1

  struct testCase {
    AroundRequest req;
    std::string want;
  };
  for (const testCase& tc : std::vector<testCase>{
           {{.SessionPath = " "}, "session_path is required"},
           {{.SessionPath = path, .MessageIndex = -1}, "message_index must be non-negative"},
           {{.SessionPath = path, .MessageIndex = 6},
            "message_index 6 is outside session length 6"},
       }) {
    auto e = searcher().Around(base::Background(), tc.req);
    ASSERT_FALSE(e) << tc.want;
    EXPECT_EQ(e.error().Message(), tc.want);
  }
}

TEST_F(HistoryTest, PathEscapesAreRefused) {
  testsupport::TempDir outside{"kestovan-history-outside-"};
  const std::string secret = outside / "secret.jsonl";
  save(secret, {histMsg("user", "stingray")});
  ASSERT_EQ(::symlink(secret.c_str(), (sessions() + "/link.jsonl").c_str()), 0);

  for (const std::string& path :
       {secret,
        sessions() + "/../../" + std::filesystem::path(outside.path()).filename().string() +
            "/secret.jsonl",
        std::string("/etc/passwd"), sessions() + "/..", std::string("relative.jsonl")}) {
    auto r = searcher().Around(base::Background(), {.SessionPath = path});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Message(), "session_path is outside the configured history roots") << path;
  }
  // Inside the roots by its name, but the final component is a link: never opened.
  auto r = searcher().Around(base::Background(), {.SessionPath = sessions() + "/link.jsonl"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("open session"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(search({.Query = "stingray"}).empty());

  // The same for an event log that is a link: the loader would replay it.
  const std::string logged = sessions() + "/logged.jsonl";
  save(logged, {histMsg("user", "stingray")});
  std::filesystem::remove(sessions() + "/logged.events.jsonl");
  ASSERT_EQ(::symlink(secret.c_str(), (sessions() + "/logged.events.jsonl").c_str()), 0);
  r = searcher().Around(base::Background(), {.SessionPath = logged});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("open session"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(search({.Query = "stingray"}).empty());

  EXPECT_TRUE(withinRoot("/a/b/", "/a/b"));
  EXPECT_TRUE(withinRoot("/a/b", "/a/b/..b/c"));
  EXPECT_FALSE(withinRoot("/a/b", "/a/bc"));
  EXPECT_FALSE(withinRoot("", "/a"));
}

TEST_F(HistoryTest, CancelledSearchFails) {
  save(sessions() + "/s.jsonl", {histMsg("user", "heron")});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto hits = searcher().Search(ctx, {.Query = "heron"});
  ASSERT_FALSE(hits);
  EXPECT_TRUE(base::Is(hits.error(), base::Canceled));
  auto r = searcher().Around(ctx, {.SessionPath = sessions() + "/s.jsonl"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
}

TEST_F(HistoryTest, ToolTexts) {
  save(sessions() + "/t.jsonl", {histMsg("user", "ibis <b> & more"), histMsg("assistant", "ok")});
  auto tool = NewHistoryTool(searcher());
  EXPECT_EQ(tool->Name(), "history");
  EXPECT_TRUE(tool->ReadOnly());
  auto schema = base::ParseJsonKeepNumbers(tool->Schema());
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["required"], base::Json::array({"operation"}));
  EXPECT_EQ((*schema)["properties"].size(), 10u);

  auto run = [&](std::string_view args) { return tool->Execute(base::Background(), args); };
  auto out = run(R"({"operation":"search","query":"ibis <b>"})");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "History search results for \"ibis \\u003cb\\u003e\":\n\n1. score=" +
                      out->substr(out->find("score=") + 6, 5) +
                      " source=project session_id=t message_index=0 kind=user_text role=user\n"
                      "   session_path: " +
                      sessions() +
                      "/t.jsonl\n   snippet: ibis <b> & more\n\n"
                      "Use operation=\"around\" with a session_path and message_index to read "
                      "nearby messages.");

  out = run(R"({"operation":"search","query":"nothing & here"})");
  ASSERT_TRUE(out);
  EXPECT_TRUE(
      out->starts_with("No saved session history matched \"nothing \\u0026 here\".\n\n0 "
                       "results does not prove"))
      << *out;
  EXPECT_TRUE(out->ends_with("for tool input/error/output searches.")) << *out;

  out = run(fmt::format(
      R"({{"operation":" around ","session_path":"{}/t.jsonl","message_index":1}})", sessions()));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out,
            "History around " + sessions() +
                "/t.jsonl message_index=1:\n\n[0 user]\nibis <b> & more\n\n[1 assistant]\nok");

  struct testCase {
    std::string args, want;
  };
  for (const testCase& tc : std::vector<testCase>{
           {"{", "invalid arguments: "},
           {R"({"operation":"search","limit":"5"})",
            "invalid arguments: json: cannot unmarshal string into Go struct field"},
           {R"({"operation":" "})", "operation is required"},
           {R"({"operation":"around","session_path":"x","message_index":null})",
            "message_index is required for operation=around"},
           {R"({"operation":"Search\n"})", R"(unknown operation "Search\n")"},
           {R"({"operation":"search","query":""})", "query is required"},
       }) {
    auto r = run(tc.args);
    ASSERT_FALSE(r) << tc.args;
    EXPECT_TRUE(r.error().Message().starts_with(tc.want)) << r.error().Message();
  }
}

}  // namespace
}  // namespace kestovan::history
