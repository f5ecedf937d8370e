// History pages, the session catalogue, composer completion and the snapshot's checkpoint and
// todo views, over the scriptable fake controller. The catalogue's MCP part runs against the
// scripted MCP server of tests/fixtures; composer completion against a broker connection whose
// client answers "broker/catalog" over a socket pair.
#include "remote/workbench/runtime/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/language.h"
#include "agent/steer.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/unicode.h"
#include "control/completion.h"
#include "control/compose.h"
#include "mcp/fake_server_testing.h"
#include "mcp/host.h"
#include "memory/memory.h"
#include "memory/set.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "rpcwire/conn.h"
#include "rpcwire/value.h"
#include "testsupport/temp_dir.h"
#include "usertext/usertext.h"

namespace kestovan::remote::workbench::runtime {
namespace {

using testing::BareController;
using ::testing::ElementsAre;
using testing::FakeController;
using ::testing::IsEmpty;
using testing::TestServer;

// Builds the smallest message the paging code needs; a test sets further fields itself.
provider::Message histMsg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// A system preface, then n turns of a user message "u<i>" and an assistant answer "a<i>".
std::vector<provider::Message> histTurns(int n) {
  // The list holds 2n+1 messages: the preface at index 0, "u<i>" at 1+2i and "a<i>" at 2+2i. Tests
  // below rely on these positions.
  std::vector<provider::Message> out{histMsg("system", "preface")};
  for (int i = 0; i < n; ++i) {
    out.push_back(histMsg("user", "u" + std::to_string(i)));
    out.push_back(histMsg("assistant", "a" + std::to_string(i)));
  }
  return out;
}

// Wraps the messages in a fake controller, so `historyPage` reads them through the same `History`
// call as in a live session.
std::shared_ptr<FakeController> histController(std::vector<provider::Message> messages) {
  auto c = std::make_shared<FakeController>();
  c->SetHistory(std::move(messages));
  return c;
}

// An absent content shows as "<null>", which keeps it apart from content that is present but
// empty.
std::vector<std::string> histContents(const protocol::HistoryPage& page) {
  std::vector<std::string> out;
  for (const auto& m : page.Messages) out.push_back(m.Content.value_or("<null>"));
  return out;
}

// Gives an empty string when the error is not a `RemoteError`, so a comparison with an expected
// code fails cleanly and does not dereference null.
std::string histCode(const base::Error& err) {
  auto* r = dynamic_cast<const protocol::RemoteError*>(err.get());
  return r ? std::string(r->Code) : std::string();
}

// Covers the cursor grammar: the exact prefix followed by decimal digits only, with the empty
// cursor as the one exception.
TEST(HistoryCursor, ReadsTurnNumbersAndRefusesEverythingElse) {
  struct tc {
    std::string cursor;
    int64_t turn;  // -1: invalid
  };
  // Leading zeros are accepted, so "turn:007" is 7, while signs, blanks and trailing letters are
  // refused. The last entry has twenty digits and does not fit an `int64_t`, whose largest value
  // has nineteen.
  const std::vector<tc> cases = {
      {"", 0},          {"turn:0", 0},   {"turn:250", 250},
      {"turn:007", 7},  {"turn:", -1},   {"turn:-1", -1},
      {"turn:-0", -1},  {"turn:+3", -1}, {"turn:abc", -1},
      {"turn:12x", -1}, {"turn: 3", -1}, {"page:3", -1},
      {"Turn:3", -1},   {"3", -1},       {"turn:99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    auto got = historyCursorTurn(c.cursor);
    // A negative turn can mark the invalid cases because no valid cursor yields one.
    if (c.turn < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "invalid history cursor");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.turn);
    }
  }
}

// Walks the whole conversation from newest to oldest, feeding each page's cursor back in as a
// client would. 450 turns at 200 a page give pages of 200, 200 and 50 turns.
TEST(HistoryPage, PagesBackwardsThroughFourHundredFiftyTurns) {
  auto ctrl = histController(histTurns(450));

  protocol::HistoryPage newest = historyPage(ctrl, protocol::SnapshotID("snapshot_1"), 0, 200);
  EXPECT_EQ(newest.SnapshotID, "snapshot_1");
  EXPECT_EQ(newest.TotalTurns, 450);
  EXPECT_EQ(newest.StartTurn, 250);
  EXPECT_EQ(newest.EndTurn, 450);
  EXPECT_EQ(newest.ActualTurns, 200);
  EXPECT_TRUE(newest.HasOlder);
  EXPECT_EQ(newest.NextCursor, "turn:250");
  // 200 turns of two messages each make 400. The preface is not among them, because this page
  // starts at turn 250.
  ASSERT_EQ(newest.Messages.size(), 400u);
  EXPECT_EQ(newest.Messages.front().Content, "u250");
  EXPECT_EQ(newest.Messages.back().Content, "a449");
  // `Validate` returns an error value that tests false when there is nothing to report, so
  // expecting false means the page is valid.
  EXPECT_FALSE(newest.Validate()) << newest.Validate().Message();

  // The start of the newest page, 250, becomes the exclusive end of the middle one, so "a249"
  // closes that page and "u250" is not repeated.
  auto end = historyCursorTurn(newest.NextCursor);
  ASSERT_TRUE(end);
  protocol::HistoryPage middle = historyPage(ctrl, {}, *end, 200);
  EXPECT_EQ(middle.StartTurn, 50);
  EXPECT_EQ(middle.EndTurn, 250);
  EXPECT_EQ(middle.NextCursor, "turn:50");
  EXPECT_EQ(middle.Messages.front().Content, "u50");
  EXPECT_EQ(middle.Messages.back().Content, "a249");

  end = historyCursorTurn(middle.NextCursor);
  ASSERT_TRUE(end);
  protocol::HistoryPage oldest = historyPage(ctrl, {}, *end, 200);
  EXPECT_EQ(oldest.StartTurn, 0);
  EXPECT_EQ(oldest.EndTurn, 50);
  EXPECT_EQ(oldest.ActualTurns, 50);
  EXPECT_FALSE(oldest.HasOlder);
  // An empty cursor goes with `HasOlder` being false. A client that sent it back would get the
  // newest page again, so the flag is what ends the walk.
  EXPECT_EQ(oldest.NextCursor, "");
  // The preface before the first user message comes with the first page only.
  ASSERT_EQ(oldest.Messages.size(), 101u);
  // The 101 messages are the preface plus 50 turns of two.
  EXPECT_EQ(oldest.Messages[0].Role, "system");
  EXPECT_EQ(oldest.Messages[0].Content, "preface");
  EXPECT_EQ(oldest.Messages[1].Content, "u0");
  for (const auto* page : {&newest, &middle}) {
    for (const auto& m : page->Messages) EXPECT_NE(m.Content, "preface");
  }
}

// Checks that odd sizes and ends are replaced and not refused, and that the turn counts and the
// older flag agree with the range used.
TEST(HistoryPage, PageSizesAndEndTurnsOutOfRange) {
  auto ctrl = histController(histTurns(450));
  struct tc {
    const char* name;
    int64_t end;
    int64_t size;
    int64_t start, stop;
  };
  // The columns are the end and size asked for, then the start and stop expected. In the last row
  // end 1 is in range and 1 - 10 is raised to 0, so the page holds turn 0 alone.
  const std::vector<tc> cases = {
      {"size 0 is 200", 0, 0, 250, 450},
      {"negative size is 200", 0, -3, 250, 450},
      {"size 500 is 200", 0, 500, 250, 450},
      {"size 1", 0, 1, 449, 450},
      {"size 200", 0, 200, 250, 450},
      {"cursor turn 0 is the newest page", 0, 10, 440, 450},
      {"past the last turn is the newest page", 451, 10, 440, 450},
      {"negative end is the newest page", -5, 10, 440, 450},
      {"end at the last turn", 450, 10, 440, 450},
      {"end at turn 1", 1, 10, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::HistoryPage p = historyPage(ctrl, {}, c.end, c.size);
    EXPECT_EQ(p.StartTurn, c.start);
    EXPECT_EQ(p.EndTurn, c.stop);
    EXPECT_EQ(p.ActualTurns, c.stop - c.start);
    EXPECT_EQ(p.HasOlder, c.start > 0);
  }
}

// Covers a conversation in which no message starts a turn, and a session that has no controller at
// all.
TEST(HistoryPage, WithoutVisibleUserMessagesOrController) {
  // Only a steer note and the plan-approval message: neither starts a turn.
  provider::Message steer = histMsg("user", agent::midTurnSteerMessage("look at b.cc too"));
  provider::Message approved = histMsg("user", std::string(control::kPlanApprovedInstruction));
  // All four messages get turn -1. The page starts at 0, so it still returns them, although it
  // reports zero turns.
  auto ctrl = histController({histMsg("system", "s"), steer, approved, histMsg("assistant", "a")});
  protocol::HistoryPage p = historyPage(ctrl, {}, 0, 0);
  EXPECT_EQ(p.TotalTurns, 0);
  EXPECT_EQ(p.StartTurn, 0);
  EXPECT_EQ(p.EndTurn, 0);
  EXPECT_EQ(p.Messages.size(), 4u);
  EXPECT_FALSE(p.HasOlder);

  // A default session has no controller. Passing it also exercises the overload that takes a
  // session.
  session none;
  protocol::HistoryPage empty = historyPage(none, protocol::SnapshotID("snapshot_x"), 0, 0);
  EXPECT_THAT(empty.Messages, IsEmpty());
  // The exact text matters here: empty lists are written as [] and not null, and the cursor is
  // left out when there is no older page.
  auto json = empty.MarshalJSON();
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(*json, R"({"snapshotId":"snapshot_x","messages":[],"startTurn":0,"endTurn":0,)"
                   R"("totalTurns":0,"actualTurns":0,"hasOlder":false,"externalized":[]})");
}

// Places three user-role messages that start no turn inside turn 3, then checks that the turn
// count and the neighbouring turn stay as they were.
TEST(HistoryPage, SteerNotesAndThePlanApprovalStayInTheTurnTheyWereSentIn) {
  std::vector<provider::Message> messages = histTurns(5);
  // Inside turn 3 (after "u3"): a steer note as the agent stores it (behind a language block,
  // the delivery block after it), the plan-approval message, and the note the agent writes
  // after a stream broke off, which the host wrote too and so does not start a turn either.
  const std::string steer = std::string(base::TrimUnicodeSpace(agent::WithResponseLanguage(
                                agent::midTurnSteerMessage("also fix the docs"), "zh"))) +
                            "\n\n" + std::string(usertext::kDeliveryRuntimeBlock);
  // This text carries no steer wrapping, so it is recognised as written by the host from its
  // wording. Changing the wording here would make it count as a user message.
  const std::string recovery =
      "The previous assistant response was interrupted during streaming before visible answer "
      "text was completed. Continue the same task now and provide the next useful response.";
  // One preface, three whole turns of two messages and "u3" itself come first: 1 + 6 + 1 = 8, the
  // place of "a3".
  const auto at = messages.begin() + 1 + 2 * 3 + 1;
  // The insertion may reallocate the vector, after which `at` must not be used. It also has to
  // come before the controller takes its copy on the next step.
  messages.insert(
      at, {histMsg("user", steer), histMsg("user", std::string(control::kPlanApprovedInstruction)),
           histMsg("user", recovery)});
  auto ctrl = histController(messages);
  // Index 7 is "u3", which does start a turn. The three inserted messages follow at 8, 9 and 10,
  // and "a3" has moved to 11.
  EXPECT_TRUE(visibleHistoryUser(messages[7]));
  for (size_t i : {8, 9, 10}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(visibleHistoryUser(messages[i]));
  }
  // The role alone rules this message out, although its text looks like one from a user.
  EXPECT_FALSE(visibleHistoryUser(histMsg("assistant", "u9")));

  // End 4 with size 1 selects turn 3 only. Its five messages are "u3", the three inserted ones and
  // "a3", and the total stays 5 because none of the inserted ones is counted.
  protocol::HistoryPage turn3 = historyPage(ctrl, {}, 4, 1);
  EXPECT_EQ(turn3.TotalTurns, 5);
  EXPECT_EQ(turn3.StartTurn, 3);
  ASSERT_EQ(turn3.Messages.size(), 5u);
  EXPECT_EQ(turn3.Messages[0].Content, "u3");
  // The stored steer message is returned unchanged, so a client can still tell it from typed text.
  EXPECT_TRUE(agent::SteerText(*turn3.Messages[1].Content));
  EXPECT_EQ(turn3.Messages[2].Content, std::string(control::kPlanApprovedInstruction));
  EXPECT_EQ(turn3.Messages[3].Content, recovery);
  EXPECT_EQ(turn3.Messages[4].Content, "a3");
  // The following turn keeps its number and its two messages, which shows that the inserted ones
  // did not spill over.
  EXPECT_THAT(histContents(historyPage(ctrl, {}, 5, 1)), ElementsAre("u4", "a4"));
}

// Follows the fields of a user, an assistant and a tool message through the page and into JSON,
// checking which appear, which are left out and which are never copied.
TEST(HistoryPage, MessageAndToolCallFields) {
  provider::Message user = histMsg("user", "<system-reminder>stored form</system-reminder> typed");
  // The raw text differs from the stored content in wording and outer blanks, so the expected
  // "typed words" can only come from the raw form after trimming.
  user.RawContent = "  typed words \n";
  user.CreatedAt = 1700000000000;
  provider::Message assistant = histMsg("assistant", "");
  assistant.ReasoningContent = "thinking";
  assistant.ReasoningSignature = "sig";
  assistant.WorkDurationMs = 1500;
  // The first call sets the optional fields and the second leaves them at their defaults, so one
  // expected string shows both the written and the omitted form. The empty arguments of the first
  // call must still appear.
  assistant.ToolCalls = {
      {.ID = "c1",
       .Name = "edit",
       .Arguments = "",
       .ThoughtSignature = "ts",
       .Diff = "@@ -1 +1 @@",
       .Added = 2,
       .Removed = 1,
       .ResolvedName = "write_file",
       .CapabilityID = "tool:write_file",
       .ResolvedReadOnly = false},
      {.ID = "c2", .Name = "read", .Arguments = R"({"path":"a"})"},
  };
  provider::Message tool = histMsg("tool", "done");
  tool.ToolCallID = "c1";
  tool.Name = "edit";
  // The one user message starts turn 0 and the other two belong to it, so the default page holds
  // all three.
  protocol::HistoryPage p = historyPage(histController({user, assistant, tool}), {}, 0, 0);
  ASSERT_FALSE(p.Validate()) << p.Validate().Message();
  auto json = p.MarshalJSON();
  ASSERT_TRUE(json) << json.error().Message();
  // The user's raw text (trimmed), not the stored content; empty content and arguments present;
  // reasoning and diff only when there is one; the signatures stay behind.
  EXPECT_EQ(base::ParseJson(*json).value()["messages"].dump(),
            R"([{"role":"user","content":"typed words","createdAtMs":1700000000000},)"
            R"({"role":"assistant","content":"","reasoning":"thinking","workDurationMs":1500,)"
            R"("toolCalls":[{"id":"c1","name":"edit","arguments":"","resolvedName":"write_file",)"
            R"("capabilityId":"tool:write_file","resolvedReadOnly":false,"diff":"@@ -1 +1 @@",)"
            R"("added":2,"removed":1},{"id":"c2","name":"read","arguments":"{\"path\":\"a\"}"}]},)"
            R"({"role":"tool","content":"done","toolCallId":"c1","toolName":"edit"}])");
}

// Checks how a page is written once a long text has been moved out of it: the place becomes null
// and an entry says where the text belongs.
TEST(HistoryPage, ExternalizedPlacesEncodeAsNullWithMembersSorted) {
  const std::string long_text(300000, 'x');
  protocol::HistoryPage p =
      historyPage(histController({histMsg("user", long_text), histMsg("assistant", "short")}),
                  protocol::SnapshotID("snapshot_2"), 0, 0);
  // `historyPage` returns the long text whole and moves nothing out. The entry is therefore added
  // by hand below, in the form the encoder expects.
  EXPECT_THAT(p.Externalized, IsEmpty());
  // The pointer addresses the content of the first message. The size and digest describe the full
  // 300000 bytes, which the page's JSON no longer contains.
  p.Externalized.push_back({.JSONPointer = "/messages/0/content",
                            .ContentRef = protocol::ContentRef("content_" + std::string(24, 'a')),
                            .TotalBytes = static_cast<int64_t>(long_text.size()),
                            .SHA256 = base::Sha256Hex(long_text)});
  ASSERT_FALSE(p.Validate()) << p.Validate().Message();
  auto json = p.MarshalJSON();
  ASSERT_TRUE(json) << json.error().Message();
  // Four of the repeated letters in a row would mean that the text leaked into the output beside
  // its reference.
  EXPECT_EQ(json->find("xxxx"), std::string::npos);
  // Members come out in alphabetical order here, unlike the page without moved texts above, which
  // starts with the snapshot ID. Comparing the whole string pins that difference.
  EXPECT_EQ(
      *json,
      R"({"actualTurns":1,"endTurn":1,"externalized":[{"contentRef":"content_)" +
          std::string(24, 'a') + R"(","jsonPointer":"/messages/0/content","sha256":")" +
          base::Sha256Hex(long_text) +
          R"(","totalBytes":300000,"truncated":false}],"hasOlder":false,)"
          R"("messages":[{"content":null,"role":"user"},{"content":"short","role":"assistant"}],)"
          R"("snapshotId":"snapshot_2","startTurn":0,"totalTurns":1})");
}

// ---- Session catalogue

TEST(SessionCatalog, WithoutCapabilitiesOnlyARevision) {
  // A bare controller has no runtime capabilities, so the catalogue returns early, after the
  // revision has been set.
  protocol::SessionCatalogResult a =
      buildSessionCatalog(base::Background(), std::make_shared<BareController>());
  protocol::SessionCatalogResult b =
      buildSessionCatalog(base::Background(), std::make_shared<BareController>());
  // Eight random bytes make sixteen hex digits. Two calls must differ although their content is
  // the same.
  EXPECT_THAT(std::string(a.Revision), ::testing::MatchesRegex("catalog_[0-9a-f]{16}"));
  EXPECT_NE(a.Revision, b.Revision);
  auto json = protocol::Encode(a);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(*json, R"({"revision":")" + a.Revision +
                       R"(","commands":[],"mcpServers":[],"skills":[],"plugins":[]})");
}

// Eight bytes of the digest are the first 16 hex digits of the full one. A name with a prefix
// hashes to another ID, so it is told apart from the plain name.
TEST(SessionCatalog, StableSkillIDs) {
  EXPECT_EQ(stableCatalogID("review"), base::Sha256Hex("review").substr(0, 16));
  EXPECT_EQ(stableCatalogID("review"), stableCatalogID("review"));
  EXPECT_NE(stableCatalogID("review"), stableCatalogID("tools:review"));
}

// The slash name depends on the last two arguments: a plugin alone gives "plugin:name", a prefix
// takes the plugin's place, and with neither the bare name is used.
skill::Skill histSkill(std::string name, std::string plugin = "", std::string prefix = "") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Description = "about " + s.Name;
  s.Scope = std::string(skill::kScopeProject);
  s.Plugin = std::move(plugin);
  s.SlashPrefix = std::move(prefix);
  return s;
}

// The description is derived from the name, so an expected entry can be checked from the name
// alone.
command::Command histCommand(std::string name, std::string plugin = "", bool hidden = false) {
  command::Command c;
  c.Name = std::move(name);
  c.Description = "does " + c.Name;
  c.Plugin = std::move(plugin);
  c.Hidden = hidden;
  return c;
}

// Fills the catalogue from its different sources in one go, with stray blanks, a hidden command
// and a server that is both configured and connected, and checks the merged lists.
TEST(SessionCatalog, CommandsSkillsServersAndPluginsSortedByName) {
  // The scripted server answers with two tools and one prompt, which are the source of the tool
  // count of 2 and the extra command expected below.
  mcp::mcptest::FakeServer fake(nlohmann::json{
      {"capabilities",
       {{"tools", nlohmann::json::object()}, {"prompts", nlohmann::json::object()}}},
      {"on",
       {{"tools/list",
         {{{"reply",
            {{"tools",
              {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}},
               {{"name", "ping"}, {"inputSchema", {{"type", "object"}}}}}}}}}}},
        {"prompts/list",
         {{{"reply", {{"prompts", {{{"name", "brief"}, {"description", "a brief"}}}}}}}}}}}});
  fake.spec.Authorized = true;
  fake.spec.Command = "/usr/bin/python3";
  auto host = mcp::NewHost({.SkipPersistence = true});
  auto added = host->Add(base::Background(), fake.spec);
  ASSERT_TRUE(added) << added.error().Message();
  // The prompts are fetched explicitly, and the size is asserted before the first one is indexed.
  host->fetchPrompts(base::Background(), host->client("fake"), nullptr);
  ASSERT_EQ(host->Prompts().size(), 1u);
  // The name is read back from the host, so the test does not depend on how the host forms prompt
  // names.
  const std::string prompt = host->Prompts()[0].Name;

  auto ctrl = std::make_shared<FakeController>();
  ctrl->ScriptAbilities([&](FakeController::Abilities& a) {
    // " beta " must come out trimmed. The hidden command must add neither itself nor its plugin.
    a.commands = {histCommand("zeta", " beta "), histCommand("alpha"),
                  histCommand("ghost", "hidden-only", true)};
    a.slashSkills = {histSkill("review", "gamma"), histSkill("lint"),
                     histSkill("ship", "delta", " ops ")};
    // " fake " has to match the connected server after trimming, "offline" has no connection, and
    // the blank entry trims to nothing and is dropped.
    a.configuredMCP = {" fake ", "offline", "  "};
    a.mcpHost = host;
  });
  protocol::SessionCatalogResult got = buildSessionCatalog(base::Background(), ctrl);

  std::vector<std::string> commands;
  for (const auto& c : got.Commands) commands.push_back(c.Name + "=" + c.Description);
  // The prompt's place in the order depends on its name, so the content is compared without order
  // and the sorting is checked on its own.
  EXPECT_THAT(commands, ::testing::UnorderedElementsAre("alpha=does alpha", "zeta=does zeta",
                                                        prompt + "=a brief"));
  EXPECT_TRUE(std::is_sorted(got.Commands.begin(), got.Commands.end(),
                             [](const auto& a, const auto& b) { return a.Name < b.Name; }));
  // The order follows the slash name and not the bare one: "ops:ship" comes after "lint" because
  // of its prefix. That skill still contributes its plugin "delta" to the plugin list.
  EXPECT_EQ(got.Skills, (std::vector<protocol::SkillCatalogItem>{
                            {.ID = protocol::SkillID("skill_" + stableCatalogID("gamma:review")),
                             .Name = "gamma:review",
                             .Description = "about review",
                             .Scope = "project"},
                            {.ID = protocol::SkillID("skill_" + stableCatalogID("lint")),
                             .Name = "lint",
                             .Description = "about lint",
                             .Scope = "project"},
                            {.ID = protocol::SkillID("skill_" + stableCatalogID("ops:ship")),
                             .Name = "ops:ship",
                             .Description = "about ship",
                             .Scope = "project"},
                        }));
  // The configured server that is connected is listed once, as available, with its tools.
  EXPECT_EQ(got.MCPServers, (std::vector<protocol::MCPServerCatalogItem>{
                                {.Name = "fake", .Available = true, .ToolCount = 2},
                                {.Name = "offline", .Available = false, .ToolCount = 0},
                            }));
  // The hidden command's plugin stays out.
  EXPECT_EQ(got.Plugins, (std::vector<protocol::PluginCatalogItem>{
                             {.ID = "beta", .Name = "beta", .Enabled = true},
                             {.ID = "delta", .Name = "delta", .Enabled = true},
                             {.ID = "gamma", .Name = "gamma", .Enabled = true},
                         }));
  host->Close();
}

// ---- Composer completion

TEST(ComposerSources, EveryListFromItsSource) {
  // The memory store writes real files, so it gets a temporary directory for its project and
  // global parts.
  testsupport::TempDir dir("kestovan-wb-mem-");
  auto set = std::make_shared<memory::Set>();
  set->Store = memory::Store{.Dir = dir / "p", .GlobalDir = dir / "g"};
  memory::Memory fact;
  fact.Name = "deploy-notes";
  fact.Type = "project";
  fact.Body = "make ship";
  ASSERT_TRUE(set->Store.Save(fact));
  // The second fact is saved and then archived, so it should leave the references and appear only
  // among the archives.
  memory::Memory old = fact;
  old.Name = "old-fact";
  ASSERT_TRUE(set->Store.Save(old));
  ASSERT_TRUE(set->Store.Archive("old-fact"));

  auto ctrl = std::make_shared<FakeController>();
  ctrl->ScriptAbilities([&](FakeController::Abilities& a) {
    a.skills = {histSkill("review")};
    a.disabledSkills = {histSkill("legacy")};
    a.configuredMCP = {"docs", "web"};
    a.disconnectedMCP = {"web"};
    a.commands = {histCommand("zeta", " beta "), histCommand("ghost", "hidden-only", true),
                  histCommand("plain")};
    a.slashSkills = {histSkill("ship", "alpha"), histSkill("again", "beta")};
    a.memory = set;
  });
  // The labels take three routes: "  Solo Labs " is trimmed, the blank display name falls back to
  // "other", and the two vendor models fall back to the same label, which is listed once.
  const std::vector<provider::Descriptor> catalog = {
      {.Ref = "vendor/model-b"},
      {.Ref = "solo", .DisplayName = "  Solo Labs "},
      {.Ref = "vendor/model-a"},
      {.Ref = "other/x", .DisplayName = "   "},
  };
  // The controller is passed twice: as the shared pointer, searched for the memory ability, and as
  // the capabilities reference that supplies the other lists.
  control::SlashArgData got = slashArgSources(ctrl, *ctrl, catalog, "vendor/model-a");
  EXPECT_EQ(got.Skills, std::vector<skill::Skill>{histSkill("review")});
  EXPECT_EQ(got.DisabledSkills, std::vector<skill::Skill>{histSkill("legacy")});
  EXPECT_THAT(got.MCPServers, IsEmpty());  // no MCP host
  EXPECT_THAT(got.ConfiguredMCP, ElementsAre("docs", "web"));
  EXPECT_THAT(got.DisconnectedMCP, ElementsAre("web"));
  EXPECT_THAT(got.Models, ElementsAre("other/x", "solo", "vendor/model-a", "vendor/model-b"));
  EXPECT_EQ(got.CurrentModel, "vendor/model-a");
  EXPECT_THAT(got.Providers, ElementsAre("Solo Labs", "other", "vendor"));
  EXPECT_EQ(got.CurrentProvider, "vendor");
  // Hidden commands bring their plugin here.
  EXPECT_THAT(got.Plugins, ElementsAre("alpha", "beta", "hidden-only"));
  ASSERT_EQ(got.MemoryRefs.size(), 2u);  // the fact's id and name
  EXPECT_EQ(got.MemoryRefs[1], "deploy-notes");
  ASSERT_EQ(got.MemoryArchives.size(), 1u);
  EXPECT_THAT(got.MemoryArchives[0], ::testing::EndsWith("old-fact.md"));

  // A model the catalogue does not list exactly: no current provider.
  EXPECT_EQ(slashArgSources(ctrl, *ctrl, catalog, "vendor").CurrentProvider, "");
  // No memory ability: no memory lists.
  struct noMemory : BareController, RuntimeCapabilities {
    std::vector<command::Command> Commands() override { return {}; }
    std::vector<std::string> ConfiguredMCPNames() override { return {}; }
    std::vector<std::string> DisconnectedMCPNames() override { return {}; }
    std::vector<skill::Skill> DisabledSkills() override { return {}; }
    std::vector<skill::Skill> Skills() override { return {}; }
    std::vector<skill::Skill> SlashSkills() override { return {}; }
    std::shared_ptr<mcp::Host> Host() override { return nullptr; }
  };
  // This controller has the runtime capabilities but does not derive from the memory ability, so
  // that lookup gives null and both memory lists stay empty. Its null host also has to be
  // tolerated.
  auto bare = std::make_shared<noMemory>();
  control::SlashArgData empty = slashArgSources(bare, *bare, {}, "");
  EXPECT_THAT(empty.MemoryRefs, IsEmpty());
  EXPECT_THAT(empty.MemoryArchives, IsEmpty());
  EXPECT_THAT(empty.Models, IsEmpty());
  EXPECT_THAT(empty.Plugins, IsEmpty());
}

// A client end of the runtime's broker over a socket pair that answers "broker/catalog".
class histBrokerClient {
 public:
  // before_answer, when set, runs in the client's handler before it answers.
  histBrokerClient(broker::Host& host, base::Json providers,
                   std::function<void()> before_answer = {}) {
    // The pair gives two connected stream sockets, so both ends speak the real wire protocol
    // inside one process.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    hostFd_ = fds[0];
    clientFd_ = fds[1];
    // The same descriptor is given for reading and for writing, because a socket carries both
    // directions.
    hostConn_ = std::make_shared<rpcwire::Conn>(
        hostFd_, hostFd_, rpcwire::Options{.Name = "remote", .StrictJSONRPC = true});
    clientConn_ = std::make_shared<rpcwire::Conn>(
        clientFd_, clientFd_, rpcwire::Options{.Name = "desktop", .StrictJSONRPC = true});
    // The handler is registered before the serving threads start, so the first request cannot
    // arrive ahead of it. It captures its values by copy because it runs after the constructor has
    // returned.
    clientConn_->Handle(
        "broker/catalog",
        [providers, before_answer](const base::Context&,
                                   std::string_view) -> base::Result<rpcwire::HandlerResponse> {
          if (before_answer) before_answer();
          return rpcwire::HandlerResponse(base::Json{{"providers", providers}});
        });
    // Expecting false means that attaching reported no error. From here the broker sends its
    // catalogue requests over this connection.
    EXPECT_FALSE(host.Attach(hostConn_, 1));
    hostThread_ = std::thread([this] { (void)hostConn_->Serve(base::Background()); });
    clientThread_ = std::thread([this] { (void)clientConn_->Serve(base::Background()); });
  }
  ~histBrokerClient() {
    ::shutdown(hostFd_, SHUT_WR);
    ::shutdown(clientFd_, SHUT_WR);
    // Shutting down both write sides lets each reader see the end of its stream, so the two
    // serving loops can end. The joins must come before the closes, since the threads use the
    // descriptors until then.
    hostThread_.join();
    clientThread_.join();
    ::close(hostFd_);
    ::close(clientFd_);
  }

 private:
  int hostFd_ = -1;
  int clientFd_ = -1;
  std::shared_ptr<rpcwire::Conn> hostConn_;
  std::shared_ptr<rpcwire::Conn> clientConn_;
  std::thread hostThread_;
  std::thread clientThread_;
};

// A "*" marks an item that carries a hint. In these tests that is the current model or its
// provider, so one string shows both the label and the marking.
std::vector<std::string> histLabels(const protocol::ComposerSlashArgsResult& r) {
  std::vector<std::string> out;
  for (const auto& it : r.Items) out.push_back(it.Label + (it.Hint.empty() ? "" : "*"));
  return out;
}

// Asks the same server first without and then with a broker client, so the difference in the items
// comes from the catalogue alone.
TEST(ComposerSlashArgs, ModelsAndProvidersFromTheBrokerCatalogue) {
  TestServer ts;
  auto ctrl = std::make_shared<FakeController>("vendor/model-a");
  sessionPtr s = ts.AddSession(ctrl);
  protocol::RuntimeQuery q{.ExpectedHostEpoch = ts.server->hostEpoch,
                           .Target = ts.Target(s),
                           .ExpectedRuntimeEpoch = s->runtimeEpoch};

  // Detached: no catalogue, so no models; completion still answers.
  auto detached = ts.server->composerSlashArgs(base::Background(), q, "/model ");
  ASSERT_TRUE(detached) << detached.error().Message();
  EXPECT_THAT(detached->Items, IsEmpty());
  // "/model " is seven characters long, so the part to replace starts at offset 7 even when there
  // is nothing to offer.
  EXPECT_EQ(detached->From, 7);

  // The client is declared after the server, so it is destroyed first and its threads are joined
  // while the broker still exists.
  histBrokerClient client(
      *ts.server->broker,
      base::Json::array({base::Json{{"ref", "vendor/model-b"}},
                         base::Json{{"ref", "vendor/model-a"}},
                         base::Json{{"ref", "solo"}, {"displayName", "Solo"}}}));
  auto models = ts.server->composerSlashArgs(base::Background(), q, "/model ");
  ASSERT_TRUE(models) << models.error().Message();
  // The client sends model-b ahead of model-a, and the expected order shows the sorting. The
  // session's own model is the marked one.
  EXPECT_THAT(histLabels(*models), ElementsAre("solo", "vendor/model-a*", "vendor/model-b"));
  EXPECT_EQ(models->Items[1].Insert, "vendor/model-a");
  EXPECT_EQ(models->From, 7);

  auto providers = ts.server->composerSlashArgs(base::Background(), q, "/provider v");
  ASSERT_TRUE(providers) << providers.error().Message();
  EXPECT_THAT(histLabels(*providers), ElementsAre("vendor*"));
  // "/provider " takes ten characters, so only the typed "v" is replaced. It also filters the
  // list, which is why the "Solo" label is absent.
  EXPECT_EQ(providers->From, 10);

  auto mcp = ts.server->composerSlashArgs(base::Background(), q, "/mcp");
  ASSERT_TRUE(mcp);
  EXPECT_THAT(mcp->Items, IsEmpty());  // no blank after the command word
  EXPECT_EQ(mcp->From, 0);
}

// Holds the client's answer back to keep a composer request waiting, and tries the server's lock
// from another thread in the meantime.
TEST(ComposerSlashArgs, TheCatalogueWaitHoldsNoServerLock) {
  TestServer ts;
  sessionPtr s = ts.AddSession(std::make_shared<FakeController>("vendor/model-a"));
  // The runtime epoch is left unset here, and the request is served all the same.
  protocol::RuntimeQuery q{.ExpectedHostEpoch = ts.server->hostEpoch, .Target = ts.Target(s)};
  // The two promises fix the order: the first reports that the request has reached the client, the
  // second releases the answer.
  std::promise<void> asked;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  histBrokerClient client(*ts.server->broker,
                          base::Json::array({base::Json{{"ref", "vendor/model-a"}}}), [&] {
                            // Runs on the client's thread and blocks there. A promise can be set
                            // only once, so this handler suits a test that makes a single
                            // catalogue request.
                            asked.set_value();
                            answered.wait();
                          });
  // The result is written by the composer thread and may be read only after the join. It is
  // declared before the thread so that it outlives it.
  base::Result<protocol::ComposerSlashArgsResult> got;
  std::thread composer(
      [&] { got = ts.server->composerSlashArgs(base::Background(), q, "/model "); });
  // Once this returns the composer is known to be inside the catalogue call, so the lock attempt
  // below cannot pass merely by running too early.
  asked.get_future().wait();
  // While the catalogue is awaited, the server's lock is free.
  const bool free = ts.server->mu.try_lock();
  // The mutex is released only if it was taken. The check after it does not end the test on
  // failure, because the answer must still be sent and the thread joined: destroying a joinable
  // `std::thread` terminates the process.
  if (free) ts.server->mu.unlock();
  EXPECT_TRUE(free);
  answer.set_value();
  composer.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(histLabels(*got), ElementsAre("vendor/model-a*"));
}

// Separates the two kinds of refusal: a controller without the ability is a plain empty success,
// while a wrong epoch or session is an error with its own code.
TEST(ComposerSlashArgs, SessionErrorsAndControllersWithoutCapabilities) {
  TestServer ts;
  sessionPtr bare = ts.AddSession(std::make_shared<BareController>());
  protocol::RuntimeQuery q{.ExpectedHostEpoch = ts.server->hostEpoch, .Target = ts.Target(bare)};
  auto none = ts.server->composerSlashArgs(base::Background(), q, "/model ");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_THAT(none->Items, IsEmpty());
  // The offset is 0 although the input is "/model ", because the request returns before the line
  // is parsed.
  EXPECT_EQ(none->From, 0);

  // The target still names the existing session and only the runtime epoch differs, so the stale
  // code cannot be confused with an unknown session.
  protocol::RuntimeQuery stale = q;
  stale.ExpectedRuntimeEpoch = protocol::RuntimeEpoch("runtime_" + std::string(24, '0'));
  auto r = ts.server->composerSlashArgs(base::Background(), stale, "/model ");
  ASSERT_FALSE(r);
  EXPECT_EQ(histCode(r.error()), protocol::errcode::kStaleRuntimeEpoch);

  // Copied from the valid query and not from the stale one, so the session ID is the only thing
  // that can fail.
  protocol::RuntimeQuery missing = q;
  missing.Target.SessionID = protocol::SessionID("session_" + std::string(24, '0'));
  r = ts.server->composerSlashArgs(base::Background(), missing, "/model ");
  ASSERT_FALSE(r);
  EXPECT_EQ(histCode(r.error()), protocol::errcode::kSessionNotFound);
}

// ---- Snapshot views

TEST(CheckpointViews, FilesInsideTheWorkspaceTimesAndBoundaries) {
  testsupport::TempDir dir("kestovan-wb-ckpt-");
  const std::string root = dir / "ws";
  auto ctrl = std::make_shared<FakeController>();
  ctrl->ScriptAbilities([&](FakeController::Abilities& a) {
    // The turns are given as 2, 1, 3 to show that the views keep the controller's order. The paths
    // mix absolute and relative ones, inside and outside the workspace.
    a.checkpoints = {
        {.Turn = 2,
         .Time = "2024-05-01T10:00:00.250+02:00",
         .Prompt = "fix it",
         .Paths = {root + "/src/a.cc", "docs/b.md", "/elsewhere/c.txt", "../up.txt"}},
        {.Turn = 1, .Time = "1969-12-31T23:59:59Z", .Prompt = "", .Paths = {"/elsewhere/d"}},
        {.Turn = 3, .Time = "not a time", .Prompt = "p3", .Paths = {}},
    };
    a.checkpointHasBoundary = [](int64_t turn) { return turn == 2; };
  });
  std::vector<protocol::CheckpointView> got = sessionCheckpointViews(root, ctrl);
  // 10:00:00.250 at +02:00 is 08:00:00.250 UTC, which is 1714550400250 ms. The time before 1970
  // and the unreadable one both give 0. Two of the first checkpoint's four paths lie outside,
  // which leaves a count of 2.
  EXPECT_EQ(got, (std::vector<protocol::CheckpointView>{
                     {.CheckpointID = protocol::CheckpointID("checkpoint_2"),
                      .DisplayTurn = 2,
                      .Prompt = "fix it",
                      .Files = {"src/a.cc", "docs/b.md"},
                      .FileCount = 2,
                      .CreatedAtMs = 1714550400250,
                      .CanCode = true,
                      .CanConversation = true},
                     {.CheckpointID = protocol::CheckpointID("checkpoint_1"),
                      .DisplayTurn = 1,
                      .Prompt = "",
                      .CreatedAtMs = 0},
                     {.CheckpointID = protocol::CheckpointID("checkpoint_3"),
                      .DisplayTurn = 3,
                      .Prompt = "p3"},
                 }));
  // The boundary is asked for once per checkpoint, in list order, even where no file is left.
  EXPECT_THAT(ctrl->Args("CheckpointHasBoundary"), ElementsAre("2", "1", "3"));
  // The second view has neither a prompt nor files, and both must still be written, as an empty
  // string and an empty list.
  auto json = protocol::Encode(got[1]);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("prompt":"")"), std::string::npos);
  EXPECT_NE(json->find(R"("files":[])"), std::string::npos);

  // Checkpoints without the boundary ability: no conversation rewinds; no ability: no list.
  struct listOnly : BareController, CheckpointListing {
    // The relative path "a" counts as inside the workspace, so code can be restored while the
    // missing boundary ability keeps the conversation flag false.
    std::vector<checkpoint::Meta> Checkpoints() override {
      return {{.Turn = 4, .Time = "", .Prompt = "x", .Paths = {"a"}}};
    }
  };
  got = sessionCheckpointViews(root, std::make_shared<listOnly>());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].CanCode);
  EXPECT_FALSE(got[0].CanConversation);
  EXPECT_THAT(sessionCheckpointViews(root, std::make_shared<BareController>()), IsEmpty());
}

// Shows that items are filtered without reordering, and that empty content is no reason to drop
// one.
TEST(TodoViews, KnownStatusesInOrderWithLevelsAtLeastZero) {
  auto ctrl = std::make_shared<FakeController>();
  ctrl->ScriptAbilities([](FakeController::Abilities& a) {
    // "cancelled" is not a known status and "Pending" differs in case, so both are dropped. The
    // last item has a known status and stays, with its level raised from -2 to 0.
    a.todos = {
        {.Content = "plan", .Status = "completed", .ActiveForm = "", .Level = 0},
        {.Content = "dropped", .Status = "cancelled", .ActiveForm = "", .Level = 0},
        {.Content = "build", .Status = "in_progress", .ActiveForm = "Building", .Level = 1},
        {.Content = "odd", .Status = "Pending", .ActiveForm = "", .Level = 0},
        {.Content = "", .Status = "pending", .ActiveForm = "", .Level = -2},
    };
  });
  EXPECT_EQ(sessionTodoViews(ctrl),
            (std::vector<protocol::TodoItem>{
                {.Content = "plan", .Status = protocol::TodoStatus("completed")},
                {.Content = "build",
                 .Status = protocol::TodoStatus("in_progress"),
                 .ActiveForm = "Building",
                 .Level = 1},
                {.Content = "", .Status = protocol::TodoStatus("pending"), .Level = 0},
            }));
  EXPECT_THAT(sessionTodoViews(std::make_shared<BareController>()), IsEmpty());
}

}  // namespace
}  // namespace kestovan::remote::workbench::runtime
