/*
 * Checks the suggestion heuristics from single text functions up to files written on disk. Tables
 * first pin statement extraction, slugs and truncation, then the exact Markdown bodies and JSON.
 * Sessions built in memory then go through the memory and skill heuristics, and transcripts
 * written to a temporary folder go through the loader. The last fixtures drive the app's
 * operations, first over fake controllers, partly through the bridge, and then with a real
 * controller, where an accepted suggestion has to disappear from the next view. Texts are mostly
 * compared whole, so a changed wording or key order in the heuristics needs the same change here.
 */
#include "desktop/memory_suggestions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/fake_session_test.h"
#include "desktop/remote_workbench.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "fileutil/atomic.h"
#include "instruction/instruction.h"
#include "memory/memory.h"
#include "memory/set.h"
#include "paths/paths.h"
#include "provider/types.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "skill/skill.h"
#include "testsupport/temp_dir.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// The role decides whether a message counts: the heuristics take statements and evidence from
// "user" messages, and the assistant messages in these tests are there to be passed over.
provider::Message user(std::string text) { return {.Role = "user", .Content = std::move(text)}; }
provider::Message assistant(std::string text) {
  return {.Role = "assistant", .Content = std::move(text)};
}

// Builds a loaded session without touching the disk. The path is made up from the id, and the id
// is what shows up in front of each evidence line.
suggestionSession session(std::string id, std::vector<provider::Message> msgs) {
  return {.Path = "/s/" + id + ".jsonl", .ID = id, .Messages = provider::SharedMessages(msgs)};
}

// Writes a transcript of the messages at path with the given last activity.
void writeSession(const std::string& path, const std::vector<provider::Message>& msgs,
                  base::Time updated) {
  // The folder has to exist before the transcript is saved into it. A failed ASSERT in this helper
  // returns from the helper alone, so the calling test goes on and then fails on its own
  // expectations.
  ASSERT_FALSE(fileutil::MkdirAll(paths::Dir(path), 0755));
  session::Session s;
  s.Replace(std::vector<provider::Message>(msgs));
  ASSERT_FALSE(session::Save(s, path));
  // The metadata is made from the saved transcript, so this comes after Save. Its UpdatedAt is
  // then replaced with the wanted time, which gives each session a fixed place in the newest-first
  // order however fast the test writes the files.
  auto meta = session::EnsureBranchMeta(path);
  ASSERT_TRUE(meta) << meta.error().Message();
  meta->UpdatedAt = updated;
  ASSERT_FALSE(session::SaveBranchMetaPreserveUpdated(path, *meta));
}

// Only the differences between these times matter: a larger argument is a later activity. The base
// of 56 years of 365 days just keeps them well away from the zero time.
base::Time at(int seconds) {
  return base::Time{} + std::chrono::hours(24 * 365 * 56) + std::chrono::seconds(seconds);
}

// ---- statements and names ----

TEST(MemorySuggestionText, StatementsReasonsTypesAndNames) {
  // A row without a statement leaves the last three fields empty, since the loop stops before it
  // compares them.
  struct row {
    std::string message;
    std::optional<std::string> statement;  // none: no statement
    std::string reason, type, name;
  };
  // The two lengths on either side of the name limit: a slug of 55 bytes is used alone, one of 56
  // may have been cut and so gets the hash to stay distinct.
  const std::string a55(55, 'a'), a56(56, 'a');
  // The length limits count the whole one-line message, lead included. "remember: " is 10
  // characters, so 410 more make 420 and pass, while 411 make 421 and give nothing. A statement
  // without any a-z or 0-9 has an empty slug, so its name is the fallback "memory-candidate" plus
  // the hash of the statement, as in the Chinese rows.
  const std::vector<row> rows{
      {"记住：提交前先运行测试", "提交前先运行测试", "explicit remember request", "user",
       "memory-candidate-ec7f2f6f"},
      {"remember: use tabs for indentation", "use tabs for indentation",
       "explicit remember request", "user", "use-tabs-for-indentation"},
      // The separator is stripped only after the lead exactly as listed.
      {"Remember: use tabs", "Remember: use tabs", "explicit remember request", "user",
       "remember-use-tabs"},
      {"please always run the linter", "always run the linter", "persistent working rule",
       "feedback", "always-run-the-linter"},
      // "prefer" holds the project word "pr".
      {"I prefer small commits", "prefer small commits", "user preference", "project",
       "prefer-small-commits"},
      // Everything before the lead is dropped.
      {"use squash merges, always", "always", "persistent working rule", "feedback", "always"},
      // The reference test comes before the feedback words.
      {"always check https://ci.example.com first", "always check https://ci.example.com first",
       "persistent working rule", "reference", "always-check-httpsci-example-com-first"},
      // Punctuation is dropped from names without a "-".
      {"by default—open github.com/org/repo", "open github.com/org/repo",
       "default behavior preference", "reference", "open-github-comorgrepo"},
      // A separator must follow the lead directly.
      {"by default \u3000— open it", "by default — open it", "default behavior preference", "user",
       "by-default-open-it"},
      // White space of any kind is one space; the em dash is a separator too.
      {"  remember\u2014\n use\ttabs  \u00a0", "use tabs", "explicit remember request", "user",
       "use-tabs"},
      // Characters whose lower case is shorter: the cut still lands on the lead.
      {"\u0130\u0130\u0130\u0130 remember: keep it short", "keep it short",
       "explicit remember request", "user", "keep-it-short"},
      {"以后-分支名用英文", "分支名用英文", "future-facing preference", "project",
       "memory-candidate-" + fmt::format("{:08x}", base::Fnv1a32("分支名用英文"))},
      {"记住这个规则啊", std::nullopt, "", "", ""},                      // 7 characters
      {"nothing durable here", std::nullopt, "", "", ""},                // no lead
      {"remember: " + std::string(411, 'x'), std::nullopt, "", "", ""},  // 421 characters
      {"remember: " + std::string(410, 'x'), std::string(410, 'x'), "explicit remember request",
       "user",
       std::string(56, 'x') + "-" + fmt::format("{:08x}", base::Fnv1a32(std::string(410, 'x')))},
      // A 55-byte slug names alone; one that reaches 56 bytes gets the hash.
      {"remember: " + a55, a55, "explicit remember request", "user", a55},
      {"remember: " + a56, a56, "explicit remember request", "user", a56 + "-1bddf15d"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    const std::optional<memoryStatement> got = extractMemoryStatement(r.message);
    // Checked before the optional is read: a row that expects a statement and gets none ends the
    // test here instead of dereferencing an empty value.
    ASSERT_EQ(got.has_value(), r.statement.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Statement, *r.statement);
    EXPECT_EQ(got->Reason, r.reason);
    // Type and name are worked out from the cut statement, not from the message, so words in front
    // of the lead have no influence on them.
    EXPECT_EQ(inferMemoryType(got->Statement), r.type);
    EXPECT_EQ(stableSuggestionName(got->Statement, "memory-candidate"), r.name);
  }
}

TEST(MemorySuggestionText, SlugsTruncationAndAcceptedNames) {
  struct slugRow {
    std::string in, want;
  };
  // White space, "_" and "." turn into "-", and a run of them gives a single one, so "--a \t b--"
  // becomes "a-b". Other characters vanish without leaving a "-": in "中文 ABC ß 9" the "ß" goes and
  // the spaces around it merge, which gives "abc-9".
  for (const slugRow& r : std::vector<slugRow>{
           {"  Hello, World_foo.bar  ", "hello-world-foo-bar"},
           {"--a \t b--", "a-b"},
           {"中文 ABC ß 9", "abc-9"},
           {"中文", ""},
           {std::string(55, 'a') + " b", std::string(55, 'a')},  // stops at 56, then "-" goes
           {std::string(70, 'z'), std::string(56, 'z')},
       }) {
    EXPECT_EQ(asciiSlug(r.in), r.want) << r.in;
  }

  struct truncRow {
    std::string in;
    int n;
    std::string want;
  };
  // The limit decides whether to cut, not how long the result is: "abcd" with 3 keeps 2 characters
  // and adds three dots, so 5 come back. The count is in characters, not bytes: "中文字符" is 12 bytes
  // but 4 characters, and is cut after 2.
  for (const truncRow& r : std::vector<truncRow>{
           {"  abc \n", 3, "abc"},
           {"abcd", 3, "ab..."},
           {"中文字符", 3, "中文..."},
           {"abc", 0, ""},
           {"abc", -1, ""},
       }) {
    EXPECT_EQ(truncateRunes(r.in, r.n), r.want) << r.in << " " << r.n;
  }

  struct nameRow {
    std::string name, description, want;
  };
  // A bad name is not repaired but replaced. "Use Tabs" could be turned into "use-tabs", yet the
  // description's slug "use-tabs-for-indentation" wins. Doubled, leading and trailing "-" make a
  // name improper, as does a 129th byte. When the description has no slug either, as with "中文说明",
  // the fixed "memory-candidate" is left.
  for (const nameRow& r : std::vector<nameRow>{
           {"use-tabs", "whatever", "use-tabs"},
           {"Use Tabs", "use tabs for indentation", "use-tabs-for-indentation"},
           {std::string(128, 'a'), "d", std::string(128, 'a')},
           {std::string(129, 'a'), "use tabs", "use-tabs"},
           {"a--b", "use tabs", "use-tabs"},
           {"-ab", "use tabs", "use-tabs"},
           {"ab-", "use tabs", "use-tabs"},
           {"", "use tabs", "use-tabs"},
           {"bad name", "中文说明", "memory-candidate"},
       }) {
    EXPECT_EQ(acceptedSuggestionName(r.name, r.description), r.want) << r.name;
  }
}

TEST(MemorySuggestionText, BodiesAreExact) {
  // The statement is trimmed both at the top and in the evidence line. With a session id the body
  // ends right after the evidence, without a newline; without one, as in the next check, it ends
  // with a single newline.
  EXPECT_EQ(memoryCandidateBody(" use tabs ", "explicit remember request", "s1"),
            "use tabs\n\n**Why:** Suggested from recent local history (explicit remember "
            "request).\n**How to apply:** Treat this as durable guidance only after the user "
            "confirms it still applies.\n\nEvidence: [s1] use tabs");
  EXPECT_EQ(memoryCandidateBody("use tabs", "user preference", ""),
            "use tabs\n\n**Why:** Suggested from recent local history (user preference).\n**How "
            "to apply:** Treat this as durable guidance only after the user confirms it still "
            "applies.\n");

  const auto& categories = workflowCategories();
  // An ASSERT, because the lines below index the categories 0 to 2.
  ASSERT_EQ(categories.size(), 3u);
  // The heading comes from the category's name: a leading "kestovan-" is dropped and each
  // remaining word gets a capital, so "kestovan-pr-followup" becomes "Pr Followup". Steps are
  // numbered from 1 and evidence lines become bullets in the order given.
  EXPECT_EQ(skillCandidateBody(categories[0], {"a: fix the PR", "b: review it"}),
            "# Pr Followup\n"
            "\n"
            "Use this skill when the user asks for this repeated Kestovan workflow.\n"
            "\n"
            "## Evidence\n"
            "\n"
            "- a: fix the PR\n"
            "- b: review it\n"
            "\n"
            "## Workflow\n"
            "\n"
            "1. Fetch the live PR state and confirm branch, base, head SHA, and review status.\n"
            "2. Inspect the real diff and related implementation before changing code.\n"
            "3. Fix only actionable feedback, run focused verification, and keep "
            "cache-sensitive surfaces stable.\n"
            "4. Stage intended files, commit with an English behavior-focused message, push to "
            "the verified PR head, and update the PR.\n"
            "\n"
            "## Stop Condition\n"
            "\n"
            "Finish only after the requested change is implemented, verified, and any requested "
            "PR or UI update is delivered.\n");
  // The other two categories are checked by heading alone, also with no evidence at all.
  // "desktop-ui-iteration" has no "kestovan-" prefix and keeps all its words.
  EXPECT_TRUE(skillCandidateBody(categories[1], {}).starts_with("# Memory Ui\n"));
  EXPECT_TRUE(skillCandidateBody(categories[2], {}).starts_with("# Desktop Ui Iteration\n"));
}

TEST(MemorySuggestionJson, KeysInOrderAndListsNeverNull) {
  MemorySuggestionsView v{.GeneratedAt = "2025-03-04T05:06:07Z"};
  // The compact text is compared whole, so this fixes the order of the keys as well as their
  // values. Fields that were never set must still appear, as "", false or [], so that the page can
  // read every key without testing for null.
  EXPECT_EQ(base::CompactJson(ToJson(v)),
            R"({"memories":[],"skills":[],"generatedAt":"2025-03-04T05:06:07Z",)"
            R"("available":false,"source":""})");
  v.Memories.push_back({.ID = "memory-x", .Name = "x", .Scope = "project"});
  v.Skills.push_back({.ID = "skill-y", .Name = "y"});
  EXPECT_EQ(base::CompactJson(ToJson(v).at("memories")),
            R"([{"id":"memory-x","name":"x","title":"","description":"","type":"",)"
            R"("scope":"project","body":"","reason":"","evidence":[]}])");
  EXPECT_EQ(base::CompactJson(ToJson(v).at("skills")),
            R"([{"id":"skill-y","name":"y","description":"","scope":"","body":"",)"
            R"("reason":"","evidence":[]}])");

  // What the page sends back reads into the same record; wrong types are refused.
  MemorySuggestion m{.ID = "memory-a",
                     .Name = "a",
                     .Title = "t",
                     .Description = "d",
                     .Type = "user",
                     .Scope = "project",
                     .Body = "b",
                     .Reason = "r",
                     .Evidence = {"e"}};
  // Each field holds a non-empty value, and no two hold the same one except by design of the
  // record, so a key that is dropped or read into the wrong field makes the comparison below fail.
  auto back = MemorySuggestionFromJson(ToJson(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  SkillSuggestion s{.ID = "skill-a",
                    .Name = "a",
                    .Description = "d",
                    .Scope = "global",
                    .Body = "b",
                    .Reason = "r",
                    .Evidence = {"e1", "e2"}};
  auto sback = SkillSuggestionFromJson(ToJson(s));
  ASSERT_TRUE(sback);
  EXPECT_EQ(*sback, s);
  // The message names the record, the key and the expected kind. The second case shows that list
  // elements are checked too, not only that "evidence" is a list.
  EXPECT_EQ(MemorySuggestionFromJson(base::Json::parse(R"({"name":3})")).error().Message(),
            "memory suggestion: name must be a string");
  EXPECT_EQ(SkillSuggestionFromJson(base::Json::parse(R"({"evidence":[1]})")).error().Message(),
            "skill suggestion: evidence must be a list of strings");
  // The top level has to be an object; an empty array is not taken as a suggestion with all its
  // keys missing.
  EXPECT_FALSE(SkillSuggestionFromJson(base::Json::array()));
}

// ---- heuristics ----

class SuggestionHeuristicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both stores lie in this test's own temporary folder, so a fact saved by a test cannot reach
    // the user's real memory or another test.
    set_.Store = {.Dir = dir_.path() + "/project", .GlobalDir = dir_.path() + "/global"};
  }
  testsupport::TempDir dir_{"kestovan-suggest-"};
  memory::Set set_;
};

TEST_F(SuggestionHeuristicsTest, MemoriesDedupeSkipCoveredAndStopAtSix) {
  instruction::Document doc;
  // The capitals and the double space matter: both sides are compared as lower-cased one-line
  // text, so "always run the linter" is found inside this document.
  doc.Body = "# Project memory\n\n- Always run the  LINTER before pushing\n";
  set_.Docs.push_back(doc);
  // This covers the other direction, where the existing text is the shorter one: the candidate
  // "five things" contains "five" and is dropped. push_back has copied the first document, so
  // changing doc here leaves that one as it was.
  doc.Body = "Five";
  set_.Docs.push_back(doc);
  ASSERT_TRUE(set_.Store.Save({.Name = "squash",
                               .Title = "Squash",
                               .Description = "merge style",
                               .Type = "project",
                               .Scope = "project",
                               .Body = "We use squash merges on main."}));

  // Counted through: "newest" yields one candidate, since its other two user statements are
  // covered. In "older" the repeated tabs line is skipped, "one" to "four" bring the total to
  // five, "five things" is covered and "six things" is the sixth. "seven things" then finds the
  // list full. Skipped statements therefore do not use up a place.
  const std::vector<suggestionSession> sessions{
      session("newest",
              {user("remember: use tabs for indentation"), assistant("remember: not a user"),
               // Its key is inside the instruction document's.
               user("please always run the linter"),
               // "remember" comes before "never" in the lead table; "squash" is inside the
               // fact's text.
               user("never mind, remember: squash")}),
      // The same key once cut and lower-cased: skipped.
      session("older", {user("please remember: Use  TABS for indentation"),
                        user("remember: one thing"), user("remember: two things"),
                        user("remember: three things"), user("remember: four things"),
                        // Holds the second document's whole key ("five").
                        user("remember: five things"), user("remember: six things"),
                        user("remember: seven things")}),
  };
  const std::vector<MemorySuggestion> got = suggestMemories(&set_, sessions);
  std::vector<std::string> descriptions;
  for (const auto& m : got) descriptions.push_back(m.Description);
  EXPECT_EQ(descriptions,
            (std::vector<std::string>{"use tabs for indentation", "one thing", "two things",
                                      "three things", "four things", "six things"}));
  ASSERT_FALSE(got.empty());
  // For a statement this short the title and the description are the statement itself. The whole
  // record is compared, so a field that is added or filled differently shows up here.
  EXPECT_EQ(got[0], (MemorySuggestion{
                        .ID = "memory-use-tabs-for-indentation",
                        .Name = "use-tabs-for-indentation",
                        .Title = "use tabs for indentation",
                        .Description = "use tabs for indentation",
                        .Type = "user",
                        .Scope = "project",
                        .Body = memoryCandidateBody("use tabs for indentation",
                                                    "explicit remember request", "newest"),
                        .Reason = "explicit remember request",
                        .Evidence = {"newest: use tabs for indentation"},
                    }));
  EXPECT_EQ(got[1].Evidence, std::vector<std::string>{"older: one thing"});

  // Without a memory set, or without sessions, nothing.
  EXPECT_TRUE(suggestMemories(nullptr, sessions).empty());
  EXPECT_TRUE(suggestMemories(&set_, {}).empty());
}

TEST_F(SuggestionHeuristicsTest, SkillsNeedTwoSessionsAndKeepFourLines) {
  // The first matching user message supplies the session's line. The assistant's "pull request"
  // comes earlier and must not be used, "hello" matches nothing, and the message after the match
  // adds no second line.
  const auto pr = [](const std::string& id) {
    return session(id, {assistant("pull request from the assistant"), user("hello"),
                        user("please update the pull request"), user("and another review")});
  };
  // One session is not enough.
  EXPECT_TRUE(suggestSkills("/w", {}, {pr("s1")}).empty());

  // Five sessions match, but the evidence stops at four lines, so "s5" is missing from the
  // expected list below.
  const std::vector<suggestionSession> five{pr("s1"), pr("s2"), pr("s3"), pr("s4"), pr("s5")};
  std::vector<SkillSuggestion> got = suggestSkills(" /w ", {}, five);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "skill-kestovan-pr-followup");
  EXPECT_EQ(got[0].Name, "kestovan-pr-followup");
  EXPECT_EQ(got[0].Scope, "project");
  EXPECT_EQ(got[0].Reason, workflowCategories()[0].Reason);
  const std::vector<std::string> lines{
      "s1: please update the pull request", "s2: please update the pull request",
      "s3: please update the pull request", "s4: please update the pull request"};
  EXPECT_EQ(got[0].Evidence, lines);
  EXPECT_EQ(got[0].Body, skillCandidateBody(workflowCategories()[0], lines));
  // A root of nothing but spaces counts as no workspace, so the skill is offered for the global
  // folder.
  EXPECT_EQ(suggestSkills("  ", {}, five)[0].Scope, "global");

  // A known skill of the category's name, in any letter case, suppresses it.
  skill::Skill known;
  known.Name = "Kestovan-PR-Followup";
  EXPECT_TRUE(suggestSkills("/w", {known}, five).empty());

  // Categories come in their order; a session gives each category one line at most.
  const std::vector<suggestionSession> mixed{
      session("a", {user("fix the 按钮 layout in the Memory panel")}),
      session("b", {user("记忆 page filters"), user("desktop frontend spacing")}),
  };
  got = suggestSkills("/w", {}, mixed);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "kestovan-memory-ui");
  EXPECT_EQ(got[0].Evidence, (std::vector<std::string>{"a: fix the 按钮 layout in the Memory panel",
                                                       "b: 记忆 page filters"}));
  EXPECT_EQ(got[1].Name, "desktop-ui-iteration");
  EXPECT_EQ(got[1].Evidence, (std::vector<std::string>{"a: fix the 按钮 layout in the Memory panel",
                                                       "b: desktop frontend spacing"}));
}

TEST(SuggestionSessions, NewestTwelveLoadableSessionsOfTheFolder) {
  testsupport::TempDir dir("kestovan-suggest-sessions-");
  const std::string folder = dir.path() + "/sessions";
  for (int i = 0; i < 14; i++) {
    // The time rises with the number, so s13 is the newest of the fourteen and s00 the oldest. Two
    // digits keep the names in step with that order.
    writeSession(fmt::format("{}/s{:02}.jsonl", folder, i),
                 {user(fmt::format("message {}", i)), assistant("ok")}, at(i));
  }
  // A session without a user turn is not listed; an unreadable one is skipped, not counted.
  writeSession(folder + "/silent.jsonl", {assistant("only me")}, at(100));
  // A directory under the transcript's name cannot be loaded as one. Of the fourteen sessions
  // thirteen remain, and the limit of 12 keeps s12 to s01 and cuts off s00. If the failed s13 took
  // up a place, s01 would be missing from the result.
  fs::remove(folder + "/s13.jsonl");
  fs::create_directory(folder + "/s13.jsonl");

  const std::vector<suggestionSession> got = loadSuggestionSessions(folder, 12);
  std::vector<std::string> ids;
  for (const auto& s : got) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"s12", "s11", "s10", "s09", "s08", "s07", "s06", "s05",
                                           "s04", "s03", "s02", "s01"}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].Path, folder + "/s12.jsonl");
  ASSERT_EQ(got[0].Messages.size(), 2u);
  EXPECT_EQ(got[0].Messages[0].Content, "message 12");

  // A limit of zero, a blank folder and a folder that does not exist each give an empty list, not
  // an error the caller would have to handle.
  EXPECT_TRUE(loadSuggestionSessions(folder, 0).empty());
  EXPECT_TRUE(loadSuggestionSessions(" ", 12).empty());
  EXPECT_TRUE(loadSuggestionSessions(folder + "/missing", 12).empty());
}

// ---- bound operations over fake controllers ----

class SuggestionAppTest : public testing::AppTest {
 protected:
  // Puts a tab straight into the app's tables without starting a runtime. An empty root makes it a
  // global tab, and controller says whether it gets a fake session.
  std::shared_ptr<WorkspaceTab> addTab(const std::string& id, bool controller,
                                       const std::string& root) {
    auto tab = std::make_shared<WorkspaceTab>(id);
    tab->Scope = root.empty() ? "global" : "project";
    tab->WorkspaceRoot = root;
    if (controller) tab->Ctrl = std::make_shared<testing::FakeSession>();
    // The tab is filled in before it becomes reachable. The map, the order and the active id
    // change under one lock because they belong together, and the first tab added becomes the
    // active one, which the operations without a tab id work on.
    std::unique_lock lock(app_->mu);
    app_->tabs[id] = tab;
    app_->tabOrder.push_back(id);
    if (app_->activeTabID.empty()) app_->activeTabID = id;
    return tab;
  }
  // Sends an operation as the page would, with positional arguments as a JSON array, and returns
  // the reply as JSON text. The bridge is made on first use and kept, so the operations are bound
  // once per test; the origin passed to Dispatch has to equal the allowed one.
  base::Result<std::string> call(std::string_view op, const base::Json& args) {
    if (!bridge_) {
      bridge_ = std::make_unique<Bridge>();
      bridge_->SetAllowedOrigin("kestovan://app");
      app_->BindOperations(*bridge_);
    }
    return bridge_->Dispatch("kestovan://app", base::Json{{"op", op}, {"args", args}}.dump());
  }
  void TearDown() override {
    // The bridge holds operations bound to app_, so it is dropped before the base fixture takes
    // its own parts down.
    bridge_.reset();
    AppTest::TearDown();
  }
  std::unique_ptr<Bridge> bridge_;
};

// Reports a remote target whatever the app's state, which is enough to send the suggestion
// operations down their remote branch.
class remoteSeam final : public remoteWorkbenchSeam {
 public:
  bool targetIsRemote() const override { return true; }
  activeRemoteWorkbenchView active() const override { return {}; }
};

TEST_F(SuggestionAppTest, EmptyViewsAndRefusals) {
  clock_.Advance(std::chrono::milliseconds(250));  // generatedAt keeps whole seconds
  // No tab at all, then a tab without a controller, then one whose controller has no memory.
  const std::string empty =
      R"({"memories":[],"skills":[],"generatedAt":"2023-11-14T22:13:20Z","available":false,)"
      R"("source":""})";
  auto reply = call("MemorySuggestions", base::Json::array());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, empty);
  addTab("bare", false, work_);
  EXPECT_EQ(base::CompactJson(ToJson(app_->MemorySuggestionsForTab("bare"))), empty);
  addTab("nomem", true, work_);
  EXPECT_EQ(base::CompactJson(ToJson(app_->MemorySuggestionsForTab("nomem"))), empty);

  // Accepting a memory without a controller writes nothing and is no error.
  const MemorySuggestion mem{.Name = "x", .Description = "d", .Body = "b"};
  // Success with an empty path is how the caller learns that nothing was saved.
  auto saved = app_->AcceptMemorySuggestionForTab("bare", mem);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "");
  // Description and body are judged after trimming, so a description of a space and a newline
  // counts as missing.
  EXPECT_EQ(app_->AcceptMemorySuggestionForTab("nomem", {.Description = " \n", .Body = "b"})
                .error()
                .Message(),
            "memory suggestion requires description and body");
  for (const SkillSuggestion& s : std::vector<SkillSuggestion>{
           {.Name = " ", .Description = "d", .Body = "b"},
           {.Name = "n", .Description = "\t", .Body = "b"},
           {.Name = "n", .Description = "d", .Body = "\u3000"},
       }) {
    // Each row leaves one of the three fields blank. The ideographic space U+3000 counts as white
    // space as well, so a body of just that is empty.
    EXPECT_EQ(app_->AcceptSkillSuggestionForTab("bare", s).error().Message(),
              "skill suggestion requires name, description, and body");
  }
  // A name that would leave the skill folder is the store's invalid name.
  auto escaped = app_->AcceptSkillSuggestionForTab(
      "bare", {.Name = "../evil", .Description = "d", .Scope = "project", .Body = "b"});
  // The tab has no controller, yet the error is the skill store's own: accepting a skill, unlike
  // accepting a memory, does not depend on one.
  ASSERT_FALSE(escaped);
  EXPECT_NE(escaped.error().Message().find("invalid skill name"), std::string::npos);

  // A remote target: the empty view, and both accepts refused.
  app_->remoteWorkbench = std::make_shared<remoteSeam>();
  EXPECT_EQ(base::CompactJson(ToJson(app_->MemorySuggestionsForTab("nomem"))), empty);
  const std::string remote = "CAPABILITY_UNAVAILABLE: Remote Memory is not available in V1";
  // Both suggestions are otherwise complete, so it is the remote target that refuses them. The
  // second goes through the bridge, which must pass the message on unchanged.
  EXPECT_EQ(app_->AcceptMemorySuggestionForTab("nomem", mem).error().Message(), remote);
  auto refused = call("AcceptSkillSuggestion",
                      base::Json::array({ToJson(SkillSuggestion{
                          .Name = "n", .Description = "d", .Scope = "global", .Body = "b"})}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), remote);
}

TEST_F(SuggestionAppTest, AcceptingASkillWritesItsFileOnce) {
  addTab("global", true, "");
  addTab("project", true, work_);
  // The blanks around the name, the line break in the description and the newlines around the body
  // are there on purpose; the file read back below must show all of them cleaned up. ID, Reason
  // and Evidence play no part in what is expected of the file.
  const SkillSuggestion s{.ID = "skill-kestovan-pr-followup",
                          .Name = " kestovan-pr-followup ",
                          .Description = "Review or update\n a PR.",
                          .Scope = "project",
                          .Body = "\n# Pr Followup\n\nSteps.\n\n",
                          .Reason = "ignored",
                          .Evidence = {"ignored"}};

  // Scope "project" without a workspace root goes to the global folder.
  auto global = call("AcceptSkillSuggestionForTab", base::Json::array({"global", ToJson(s)}));
  ASSERT_TRUE(global) << global.error().Message();
  // The reply is a JSON string, quotes included, so it is parsed before it is used as a path.
  const std::string globalPath = base::Json::parse(*global).get<std::string>();
  EXPECT_EQ(globalPath, home_ + "/skills/kestovan-pr-followup/SKILL.md");
  auto parsed = skill::parseSkillFile(globalPath, "", std::string(skill::kScopeGlobal), false,
                                      [](std::string_view) {});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Name, "kestovan-pr-followup");
  EXPECT_EQ(parsed->Description, "Review or update a PR.");
  EXPECT_EQ(parsed->Body, "# Pr Followup\n\nSteps.");

  // The second accept of the same skill fails with the store's message.
  auto again = app_->AcceptSkillSuggestionForTab("global", s);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("already exists"), std::string::npos)
      << again.error().Message();

  // With a workspace the project folder takes it; "global" still means the global folder.
  auto project = app_->AcceptSkillSuggestionForTab("project", s);
  // The same name was just refused in the global folder but is accepted here, since an existing
  // skill blocks only its own folder.
  ASSERT_TRUE(project) << project.error().Message();
  EXPECT_EQ(*project, work_ + "/.kestovan/skills/kestovan-pr-followup/SKILL.md");
  SkillSuggestion g = s;
  // The global folder already has a skill of the old name, so without a new one this accept would
  // fail as a duplicate instead of showing that the scope is trimmed and obeyed.
  g.Name = "desktop-ui-iteration";
  g.Scope = " global ";
  auto toGlobal = app_->AcceptSkillSuggestionForTab("project", g);
  ASSERT_TRUE(toGlobal) << toGlobal.error().Message();
  EXPECT_EQ(*toGlobal, home_ + "/skills/desktop-ui-iteration/SKILL.md");
}

// ---- a real controller ----

class SuggestionRuntimeTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The vendor has to be up before its address goes into the config, and the config has to be
    // written before the runtime starts.
    ASSERT_FALSE(vendor_.Err());
    WriteVendorConfig(vendor_.URL(), "DESKTOP_SUGGEST_TEST_KEY", true);
    StartWithRealRuntime();
  }
  void TearDown() override {
    // The app is shut down while the fixture's parts are still there, so this comes before the
    // base TearDown.
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  // As a member it is destroyed after TearDown has run, so it outlives the runtime that was set up
  // with its address.
  testvendor::Vendor vendor_;
};

TEST_F(SuggestionRuntimeTest, SuggestsFromTheTabsSessionsAndForgetsWhatWasAccepted) {
  auto tab = OpenBuiltProjectTab(work_);
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    // The controller pointer is read under the app's lock and copied. The copy keeps the
    // controller alive for the rest of the test, and the lock is released before the app is called
    // again.
    std::shared_lock lock(app_->mu);
    ctrl = tab->Ctrl;
    ASSERT_TRUE(ctrl) << tab->StartupErr;
  }
  ASSERT_TRUE(ctrl->Memory());
  // Transcripts are seeded next to the controller's own session file, because that folder is the
  // one the suggestions are mined from.
  const std::string folder = paths::Dir(ctrl->SessionPath());

  // The folder has no transcript yet: available, with empty lists.
  MemorySuggestionsView view = app_->MemorySuggestions();
  EXPECT_TRUE(view.Available);
  EXPECT_EQ(view.Source, "local-history");
  EXPECT_TRUE(view.Memories.empty());
  EXPECT_TRUE(view.Skills.empty());

  // "older" brings the only statement with a lead phrase and one line about a pull request;
  // "newer" brings the second session that the skill needs. The later time puts its evidence line
  // first. The view taken above does not hide these files, since each call reads the folder
  // afresh.
  writeSession(folder + "/older.jsonl",
               {user("remember: use tabs for indentation"), user("review the pull request")},
               at(1));
  writeSession(folder + "/newer.jsonl", {user("update the PR after review")}, at(2));
  view = app_->MemorySuggestionsForTab(tab->ID);
  ASSERT_EQ(view.Memories.size(), 1u);
  EXPECT_EQ(view.Memories[0].ID, "memory-use-tabs-for-indentation");
  EXPECT_EQ(view.Memories[0].Evidence, std::vector<std::string>{"older: use tabs for indentation"});
  ASSERT_EQ(view.Skills.size(), 1u);
  EXPECT_EQ(view.Skills[0].Name, "kestovan-pr-followup");
  EXPECT_EQ(view.Skills[0].Scope, "project");
  EXPECT_EQ(view.Skills[0].Evidence, (std::vector<std::string>{"newer: update the PR after review",
                                                               "older: review the pull request"}));

  // An edited name that is no slug gives way to the description's slug.
  MemorySuggestion edited = view.Memories[0];
  // The page may send back edited values. The capitals and the space make this name improper, and
  // "odd" is not a known type; the fact is saved with the type "project" even though the candidate
  // was "user".
  edited.Name = "Use Tabs";
  edited.Type = "odd";
  auto path = app_->AcceptMemorySuggestionForTab(tab->ID, edited);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(paths::Base(*path), "use-tabs-for-indentation.md");
  // Reads the store back through the controller, which shows that the fact was really saved and is
  // visible to the next round of suggestions.
  const std::vector<memory::Memory> facts = ctrl->Memory()->Store.ListAll();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].Name, "use-tabs-for-indentation");
  EXPECT_EQ(facts[0].Type, "project");
  EXPECT_EQ(facts[0].Scope, "project");
  EXPECT_EQ(facts[0].Description, "use tabs for indentation");

  // The saved fact now covers the statement; the skill stays until such a skill is known.
  view = app_->MemorySuggestionsForTab(tab->ID);
  // The transcripts have not changed; the statement is gone because the saved fact's text now
  // contains it. The skill was not accepted, so its two sessions still produce it.
  EXPECT_TRUE(view.Memories.empty());
  EXPECT_EQ(view.Skills.size(), 1u);
}

}  // namespace
}  // namespace kestovan::desktop
