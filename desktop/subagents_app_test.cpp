/*
 * Tests subagent profiles from the page's record up to the bound operations on App. The scope and
 * JSON functions are called directly; SubagentProfileTest then writes, updates and deletes profile
 * files through a real controller, and SubagentTryTest makes try runs on a tab that has none.
 * Model requests go to a scripted vendor: replies are queued or a handler is set before a run
 * starts, and the recorded request bodies show afterwards which model, prompt, tools and tool
 * results were sent. Configuration, skills and commands are files under home_ and work_, so they
 * have to be written before the call or start-up that reads them.
 */
#include "desktop/subagents_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "skill/skill.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "trust/trust.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using testvendor::kChatPath;

// ---- the record and the scopes ----

TEST(SubagentProfileScopeTest, BlankIsGlobalOnlyOnCreateAndCaseMatters) {
  // Both functions end their refusal with this text, so a row spells out just the quoted scope in
  // front of it.
  const std::string refused = " — manage custom-path skills from the Skills page";
  struct row {
    std::string scope;
    std::string create;  // the scope, or the error's text
    std::string edit;
  };
  // The refusal quotes the scope as it was given, untrimmed and escaped: a blank and a tab come
  // out as " \t" with a visible backslash. An accepted scope is returned trimmed, so " project "
  // gives "project".
  const std::vector<row> rows = {
      {"", "global", "unsupported subagent profile scope \"\"" + refused},
      {" \t", "global", "unsupported subagent profile scope \" \\t\"" + refused},
      {"global", "global", "global"},
      {" project ", "project", "project"},
      {"Project", "unsupported subagent profile scope \"Project\"" + refused,
       "unsupported subagent profile scope \"Project\"" + refused},
      {"custom", "unsupported subagent profile scope \"custom\"" + refused,
       "unsupported subagent profile scope \"custom\"" + refused},
  };
  // The two columns differ in the blank rows alone; a scope with text in it must fare the same on
  // create and on edit.
  for (const row& r : rows) {
    auto created = createSubagentProfileScope(r.scope);
    EXPECT_EQ(created ? *created : created.error().Message(), r.create) << r.scope;
    auto edited = editableSubagentProfileScope(r.scope);
    EXPECT_EQ(edited ? *edited : edited.error().Message(), r.edit) << r.scope;
  }
}

// Covers both directions of the wire format: a full record, a sparse one, and values of the wrong
// type.
TEST(SubagentProfileInputTest, ReadsThePagesRecordAndRefusesWrongTypes) {
  const SubagentProfileInput in{.Name = "reviewer",
                                .Description = "d",
                                .SystemPrompt = "p",
                                .Color = "blue",
                                .Model = "local/m1",
                                .Effort = "high",
                                .AllowedTools = {"read_file", "grep"},
                                .ReadOnly = true,
                                .Scope = "project"};
  // Compared as text rather than as JSON values, so the order of the keys is pinned along with
  // their names and contents.
  EXPECT_EQ(base::CompactJson(ToJson(in)),
            R"({"name":"reviewer","description":"d","systemPrompt":"p","color":"blue",)"
            R"("model":"local/m1","effort":"high","allowedTools":["read_file","grep"],)"
            R"("readOnly":true,"scope":"project"})");
  // The round trip relies on the defaulted operator==, which takes in each member; a key written
  // but not read back would show up here.
  auto back = SubagentProfileInputFromJson(ToJson(in));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, in);
  // "extra" is skipped and the eight absent keys leave their members at the defaults, so the
  // result equals a record with nothing but a name.
  auto sparse = SubagentProfileInputFromJson(base::Json::parse(R"({"name":"x","extra":1})"));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(*sparse, SubagentProfileInput{.Name = "x"});

  // The list is checked element by element: [1] is refused with the same message as a plain string
  // in place of the list. The message names the key, not the position of the bad element.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"([])", "subagent profile input: must be an object"},
           {R"({"model":3})", R"(subagent profile input: "model" must be a string)"},
           {R"({"allowedTools":"bash"})",
            R"(subagent profile input: "allowedTools" must be a list of strings)"},
           {R"({"allowedTools":[1]})",
            R"(subagent profile input: "allowedTools" must be a list of strings)"},
           {R"({"readOnly":"yes"})", R"(subagent profile input: "readOnly" must be a boolean)"},
       }) {
    // Each text is valid JSON, so the failure comes from the record's reader and not from the
    // parser.
    auto bad = SubagentProfileInputFromJson(base::Json::parse(text));
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().Message(), message);
  }
}

// ---- profiles through a real controller ----

std::string skillFile(std::string_view frontmatter) {
  // The frontmatter passed in has to end with a newline, or the closing dashes would join its last
  // line. The tests call this again with the same argument to check that a file is unchanged.
  return "---\n" + std::string(frontmatter) + "---\n\nDo the thing.\n";
}

// Fixture with a live session: the operations under test go through the active tab's controller,
// and known() asks that controller what it sees afterwards.
class SubagentProfileTest : public testing::AppTest {
 protected:
  // The order matters: the vendor's URL goes into the configuration, and the skills and the
  // command must be on disk before the runtime starts and the tab is built, because later rows
  // count on those names being taken.
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_FALSE(vendor_.Err());
    WriteVendorConfig(vendor_.URL(), "DESKTOP_SUBAGENTS_TEST_KEY", true);
    // What the session knows before any profile: a plain skill, a subagent skill made by hand
    // and a custom command.
    Write(home_ + "/skills/lint/SKILL.md", skillFile("name: lint\ndescription: Lint it.\n"));
    // It runs as a subagent but has no "invocation: manual", which is what separates a hand-made
    // skill from a profile the page may edit.
    Write(home_ + "/skills/auto-agent/SKILL.md",
          skillFile("name: auto-agent\ndescription: Runs alone.\nrunAs: subagent\n"));
    // A command shares the slash namespace with skills, so "deploy" blocks a profile of that name.
    Write(work_ + "/.kestovan/commands/deploy.md", "Deploy the app.\n");
    StartWithRealRuntime();
    tab_ = OpenBuiltProjectTab(work_);
    // A null controller means the tab failed to start; its start-up error is printed because the
    // tests could tell nothing without a session.
    ASSERT_TRUE(ctrl()) << tab_->StartupErr;
  }
  // The app goes down before the base fixture's teardown, the reverse of SetUp. The vendor is a
  // member and is destroyed later still, so it can be reached throughout the shutdown.
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  // The active tab's controller now (a refresh replaces it).
  std::shared_ptr<control::SessionAPI> ctrl() { return app_->activeTabAndCtrl().ctrl; }
  // The skill of that name the active session knows, if any.
  std::optional<skill::Skill> known(std::string_view name) {
    // The controller is fetched anew on each call, so a lookup after a create, update or delete
    // sees the refreshed session. Names are compared with letter case, and the result is a copy
    // that stays valid when the session is replaced.
    for (const skill::Skill& s : ctrl()->AllSkills()) {
      if (s.Name == name) return s;
    }
    return std::nullopt;
  }
  // The values carry stray blanks, a blank tool entry and an empty effort, so the written file
  // shows what is trimmed, dropped or left out. A test changes single members to get an input with
  // one thing wrong.
  static SubagentProfileInput profile(std::string name, std::string scope) {
    return {.Name = std::move(name),
            .Description = " Reviews diffs. ",
            .SystemPrompt = "\nYou review.\n\n",
            .Color = " teal ",
            .Model = " local/m1 ",
            .Effort = "",
            .AllowedTools = {"read_file", " ", "grep"},
            .ReadOnly = true,
            .Scope = std::move(scope)};
  }

  testvendor::Vendor vendor_;
  // Kept for its start-up error; the tests reach the controller through the app's active tab
  // instead.
  std::shared_ptr<WorkspaceTab> tab_;
};

// Follows two profiles from the input to the file and into the session, then checks that refused
// inputs change nothing on disk.
TEST_F(SubagentProfileTest, CreateWritesTheScopesFileAndTheSessionSeesIt) {
  // A blank scope is global; the project scope may carry blanks around it.
  auto global = app_->CreateSubagentProfile(profile(" reviewer ", ""));
  ASSERT_TRUE(global) << global.error().Message();
  EXPECT_EQ(*global, home_ + "/skills/reviewer/SKILL.md");
  // The whole file is compared, which fixes the order of the keys. " teal " becomes "teal", the
  // blank tool is gone from the list, the empty effort has no line at all, and the prompt ends in
  // exactly one newline.
  EXPECT_EQ(Read(*global),
            "---\nname: reviewer\ndescription: Reviews diffs.\ncolor: teal\ninvocation: manual\n"
            "runAs: subagent\nmodel: local/m1\nread-only: true\nallowed-tools: [read_file, grep]\n"
            "---\n\nYou review.\n");
  auto project = app_->CreateSubagentProfile(profile("checker", " project "));
  ASSERT_TRUE(project) << project.error().Message();
  EXPECT_EQ(*project, work_ + "/.kestovan/skills/checker/SKILL.md");

  // The refreshed session knows both as profiles of their scopes.
  std::optional<skill::Skill> reviewer = known("reviewer");
  // Stops the test if the lookup came back empty, since the lines below dereference it.
  ASSERT_TRUE(reviewer);
  EXPECT_EQ(reviewer->Scope, "global");
  EXPECT_EQ(reviewer->RunAs, "subagent");
  EXPECT_EQ(reviewer->Invocation, "manual");
  std::optional<skill::Skill> checker = known("checker");
  ASSERT_TRUE(checker);
  EXPECT_EQ(checker->Scope, "project");

  // Refusals leave no file behind.
  struct row {
    SubagentProfileInput in;
    std::string err;
  };
  // Whitespace alone counts as missing: " \n" here and "\t" for the prompt below are refused like
  // empty strings.
  SubagentProfileInput noDescription = profile("fresh", "");
  noDescription.Description = " \n";
  SubagentProfileInput noPrompt = profile("fresh", "");
  noPrompt.SystemPrompt = "\t";
  // Each row breaks one rule, so the message tells which check refused it. The clash of names
  // reaches across scopes: "Reviewer" is asked for in the project while the existing "reviewer" is
  // global.
  const std::vector<row> rows = {
      {profile("fresh", "Project"),
       "unsupported subagent profile scope \"Project\" — manage custom-path skills from the "
       "Skills page"},
      {noDescription, "description is required"},
      {noPrompt, "system prompt is required"},
      {profile("", ""), "invalid name \"\" — use letters, digits, '_', '-', '.'"},
      {profile("../fresh", ""), "invalid name \"../fresh\" — use letters, digits, '_', '-', '.'"},
      {profile("mcp__fresh", ""), "\"mcp__fresh\" is reserved by the slash command namespace"},
      // Taken by a skill, a command or a profile, in any letter case.
      {profile("LINT", ""), "\"LINT\" already exists in the slash command namespace"},
      {profile("Deploy", " project "), "\"Deploy\" already exists in the slash command namespace"},
      {profile("Reviewer", "project"),
       "\"Reviewer\" already exists in the slash command namespace"},
  };
  for (const row& r : rows) {
    auto refused = app_->CreateSubagentProfile(r.in);
    ASSERT_FALSE(refused) << r.in.Name;
    EXPECT_EQ(refused.error().Message(), r.err);
  }
  // The folder is looked for under the name as typed and, for lint, in lower case too, so a file
  // written under either spelling would be noticed.
  for (const char* dir : {"fresh", "LINT", "lint", "Deploy", "Reviewer"}) {
    EXPECT_FALSE(fs::exists(work_ + "/.kestovan/skills/" + dir)) << dir;
  }
  // The rows without a description or a prompt have a blank scope, which means global, so their
  // folder would have appeared under home_.
  EXPECT_FALSE(fs::exists(home_ + "/skills/fresh"));
  // Comparing the contents also holds on a file system that ignores letter case, where "LINT" and
  // "lint" are the same folder and a mere existence check would prove nothing.
  EXPECT_EQ(Read(home_ + "/skills/lint/SKILL.md"),
            skillFile("name: lint\ndescription: Lint it.\n"));
}

// Update and delete share their checks on name and scope, so one table of refusals serves both;
// the successful update and delete come last because they change the file.
TEST_F(SubagentProfileTest, UpdateAndDeleteTouchOnlyEditableProfilesOfTheirScope) {
  auto made = app_->CreateSubagentProfile(profile("reviewer", "project"));
  ASSERT_TRUE(made) << made.error().Message();
  // A snapshot of the file, compared again once the table of refusals is through.
  const std::string before = Read(*made);

  struct row {
    std::string name, scope;
    std::string err;
  };
  // A blank scope is refused here, though create takes it as global. The rows then go from a wrong
  // scope and an unknown name to skills that exist in the right scope but are not editable
  // profiles.
  const std::vector<row> refusals = {
      {" ", "project", "name is required"},
      {"reviewer", "",
       "unsupported subagent profile scope \"\" — manage custom-path skills from "
       "the Skills page"},
      {"reviewer", "global",
       "\"reviewer\" scope mismatch: requested \"global\", current scope is \"project\""},
      {"ghost", "global", "\"ghost\" not found"},
      {"lint", "global",
       "\"lint\" is not a subagent profile (runAs is not \"subagent\") — manage it as a skill "
       "file instead"},
      {"auto-agent", "global",
       "\"auto-agent\" was not created by a subagent profile editor (invocation is not "
       "\"manual\") — manage it as a skill file instead"},
  };
  // "ignored" is not a valid scope, so the update below could not succeed if it read the scope
  // from the input instead of its own argument.
  SubagentProfileInput edit = profile("ignored", "ignored");
  edit.Description = "Reviews more.";
  edit.Model = "";
  edit.Effort = " high ";
  edit.AllowedTools = {"bash"};
  edit.ReadOnly = false;
  // Both operations return an error value whose message must match; the skills in the table
  // survive the delete calls, as the checks after the loop confirm.
  for (const row& r : refusals) {
    EXPECT_EQ(app_->UpdateSubagentProfile(r.name, r.scope, edit).Message(), r.err) << r.name;
    EXPECT_EQ(app_->DeleteSubagentProfile(r.name, r.scope).Message(), r.err) << r.name;
  }
  EXPECT_EQ(Read(*made), before);
  EXPECT_TRUE(fs::exists(home_ + "/skills/lint/SKILL.md"));
  EXPECT_TRUE(fs::exists(home_ + "/skills/auto-agent/SKILL.md"));
  // Name and scope are right this time, so the blank prompt is the one reason left to refuse.
  SubagentProfileInput empty = edit;
  empty.SystemPrompt = " ";
  EXPECT_EQ(app_->UpdateSubagentProfile("reviewer", "project", empty).Message(),
            "system prompt is required");

  // The name is found without letter case; the input's own name and scope play no part.
  ASSERT_FALSE(app_->UpdateSubagentProfile(" REVIEWER ", " project ", edit));
  // The file stays at its old path although its name line now reads REVIEWER. The cleared model
  // and the false read-only flag lose their lines, " high " is trimmed, and the color is kept
  // because edit still carries it.
  EXPECT_EQ(Read(*made),
            "---\nname: REVIEWER\ndescription: Reviews more.\ncolor: teal\ninvocation: manual\n"
            "runAs: subagent\neffort: high\nallowed-tools: [bash]\n---\n\nYou review.\n");
  // known() compares letter case, so the profile has to be looked up by its new spelling.
  std::optional<skill::Skill> updated = known("REVIEWER");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Description, "Reviews more.");
  EXPECT_FALSE(updated->ReadOnly);

  // The returned error must be empty, which means success. The lower-case name still finds the
  // profile that is now called REVIEWER.
  ASSERT_FALSE(app_->DeleteSubagentProfile("reviewer", "project"));
  EXPECT_FALSE(fs::exists(*made));
  EXPECT_FALSE(known("REVIEWER"));
  // A second delete reports "not found" because the session was refreshed after the first and no
  // longer lists the skill.
  EXPECT_EQ(app_->DeleteSubagentProfile("reviewer", "project").Message(), "\"reviewer\" not found");
}

TEST_F(SubagentProfileTest, WithoutASessionNothingIsWritten) {
  // No active tab after start-up: no session to write through.
  {
    // The tab id is App's shared state under mu. The block ends before the operations are called;
    // one that takes the same mutex would otherwise wait for this thread for ever.
    std::unique_lock lock(app_->mu);
    app_->activeTabID = "gone";
  }
  EXPECT_EQ(app_->CreateSubagentProfile(profile("fresh", "")).error().Message(),
            "no active session");
  // No profile "fresh" exists either, yet the message speaks of the session: that check comes
  // before the lookup of the name.
  EXPECT_EQ(app_->UpdateSubagentProfile("fresh", "global", profile("", "")).Message(),
            "no active session");
  EXPECT_EQ(app_->DeleteSubagentProfile("fresh", "global").Message(), "no active session");
  EXPECT_FALSE(fs::exists(home_ + "/skills/fresh"));
}

// ---- the try run ----

class SubagentTryTest : public testing::AppTest {
 protected:
  // No runtime is started here. The configuration is written first, and some tests write it again
  // with other settings.
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_FALSE(vendor_.Err());
    writeConfig("");
    // A project tab of work_ without a controller: the try run needs only its root.
    auto tab = app_->createTabEntry("project", work_, "");
    RegisterTab(tab, true);
  }
  // The agent text goes between default_model and the first provider because in TOML a top-level
  // key must come before any table. Both providers point to the same vendor, told apart by path:
  // the "local" base URL ends in /v1, while the one for "claude" does not.
  void writeConfig(const std::string& agent) {
    Write(home_ + "/.env", "DESKTOP_TRY_TEST_KEY=sk-desktop-test\n");
    WriteUserConfig("default_model = \"local/m1\"\n" + agent +
                    "\n[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"" +
                    vendor_.URL() +
                    "/v1\"\nmodels = [\"m1\", \"m2\", \"m3\"]\napi_key_env = "
                    "\"DESKTOP_TRY_TEST_KEY\"\n"
                    "\n[[providers]]\nname = \"claude\"\nkind = \"anthropic\"\nbase_url = \"" +
                    vendor_.URL() + "\"\nmodel = \"c1\"\napi_key_env = \"DESKTOP_TRY_TEST_KEY\"\n");
  }
  // The list mixes readers, writers and "task" while ReadOnly stays false, so a run that offers
  // readers alone shows that the limit does not depend on the flag. The blanks around the prompt
  // must not reach the model.
  static SubagentProfileInput input(std::string model = "", std::string effort = "") {
    return {.Name = "ignored",
            .Description = "ignored",
            .SystemPrompt = "  You answer briefly.  ",
            .Model = std::move(model),
            .Effort = std::move(effort),
            .AllowedTools = {"read_file", "write_file", "bash", "edit_file", "task"}};
  }
  // Gives a null value when the path had no request or the body did not parse, so callers can
  // check for an object first. After several tool rounds the last body holds the conversation so
  // far, including the tool results.
  base::Json lastBody(std::string_view path) {
    auto reqs = vendor_.Requests(path);
    if (reqs.empty()) return nullptr;
    auto j = reqs.back().JSON();
    return j ? *j : nullptr;
  }

  testvendor::Vendor vendor_;
};

// Checks the choice of model, then what the last request carried, then the inputs that must fail
// without a request.
TEST_F(SubagentTryTest, RunsTheProfilesPromptOnReadOnlyToolsOfTheChosenModel) {
  struct row {
    std::string agent;  // the [agent] table
    std::string model;  // the input's
    std::string sent;   // the model the request named
  };
  const std::vector<row> rows = {
      {"", "", "m1"},  // no model, no subagent model: the default model
      {"[agent]\nsubagent_model = \"local/m2\"\n", "", "m2"},
      {"[agent]\nsubagent_model = \"local/m2\"\n", " local/m3 ", "m3"},
  };
  // The configuration is rewritten for each row without restarting anything, so a run has to pick
  // up the current file. In the third row the input's model wins over subagent_model, and "
  // local/m3 " is sent as "m3": trimmed and without the provider's name.
  for (const row& r : rows) {
    writeConfig(r.agent);
    vendor_.Enqueue(kChatPath, testvendor::ChatText("All clear."));
    auto answer = app_->TrySubagentProfile("  look around  ", input(r.model));
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(*answer, "All clear.");
    const base::Json body = lastBody(kChatPath);
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body["model"], r.sent);
  }

  // The conversation is the profile's prompt and the task, nothing else.
  const base::Json body = lastBody(kChatPath);
  // This is the body from the last row of the loop; the size is checked before the first message
  // is read.
  ASSERT_GE(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], "You answer briefly.");
  bool taskSent = false;
  // The task is searched for inside the user messages instead of compared whole, so text added
  // around it does no harm.
  for (const base::Json& m : body["messages"]) {
    if (m["role"] == "user" && m["content"].is_string() &&
        m["content"].get<std::string>().find("look around") != std::string::npos) {
      taskSent = true;
    }
  }
  EXPECT_TRUE(taskSent) << body["messages"].dump();
  // Only the read-only tools of the list were offered: no writer, no subagent.
  std::set<std::string> offered;
  for (const base::Json& t : body["tools"])
    offered.insert(t["function"]["name"].get<std::string>());
  // Five tools were allowed and two remain: write_file and edit_file are writers, and task would
  // start another subagent. bash stays because its commands are checked one by one.
  EXPECT_EQ(offered, (std::set<std::string>{"bash", "read_file"}));

  // An unknown model and a bad effort fail before any request.
  const size_t sent = vendor_.RequestCount();
  EXPECT_EQ(app_->TrySubagentProfile("t", input("nope/x")).error().Message(),
            "unknown model \"nope/x\"");
  // A provider's name alone is enough to pick its model, so "claude" is accepted and the effort is
  // what fails.
  auto badEffort = app_->TrySubagentProfile("t", input("claude", "bogus"));
  ASSERT_FALSE(badEffort);
  EXPECT_NE(badEffort.error().Message().find("usage: /effort"), std::string::npos)
      << badEffort.error().Message();
  EXPECT_EQ(app_->TrySubagentProfile(" ", input()).error().Message(), "task is required");
  SubagentProfileInput noPrompt = input();
  noPrompt.SystemPrompt = "\n";
  EXPECT_EQ(app_->TrySubagentProfile("t", noPrompt).error().Message(), "system prompt is required");
  EXPECT_EQ(vendor_.RequestCount(), sent);
}

TEST_F(SubagentTryTest, TwelveToolRoundsThenTheAnswer) {
  // The model would read files for ever; after the twelfth round it is told to answer.
  static constexpr std::string_view kLimitNote = "your tool-call round limit";
  // A handler decides from the request itself, since the number of rounds is what the test
  // measures. kLimitNote is static, so the lambda can use it without a capture.
  vendor_.Handle(kChatPath, [](const testvendor::RecordedRequest& req) -> testvendor::Reply {
    if (req.body.find(kLimitNote) != std::string::npos) return testvendor::ChatText("Summary.");
    // The file does not exist, so each call brings back a failed read; such a round counts like
    // any other.
    return testvendor::ChatToolCalls(
        {{.id = "c1", .name = "read_file", .arguments = R"({"path":"missing.txt"})"}});
  });
  auto answer = app_->TrySubagentProfile("loop", input());
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "Summary.");
  const auto reqs = vendor_.Requests(kChatPath);
  // Twelve rounds of tool calls plus one request for the final answer. The handler gives
  // "Summary." on seeing the note alone, so the thirteenth request must have carried it.
  ASSERT_EQ(reqs.size(), 13u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(reqs[i].body.find(kLimitNote), std::string::npos) << i;
  }
}

TEST_F(SubagentTryTest, TheShellCannotWriteTheWorkspace) {
  Write(work_ + "/notes.txt", "kept\n");
  // Replies are taken in order: the first makes the model call the shell, the second ends the run
  // once the result has been sent back.
  vendor_.Enqueue(
      kChatPath, testvendor::ChatToolCalls(
                     {{.id = "c1", .name = "bash", .arguments = R"({"command":"rm notes.txt"})"}}));
  vendor_.Enqueue(kChatPath, testvendor::ChatText("Tried."));
  auto answer = app_->TrySubagentProfile("clean up", input());
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "Tried.");
  EXPECT_EQ(Read(work_ + "/notes.txt"), "kept\n");
  // The refusal went back to the model as the call's result.
  const base::Json body = lastBody(kChatPath);
  // The newest message of the second request is the tool's result, tied to the call by its id. A
  // refused command therefore does not end the run; the model is told and may go on.
  const base::Json& last = body["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["tool_call_id"], "c1");
  EXPECT_NE(last["content"].get<std::string>().find("read-only subagents can run only"),
            std::string::npos)
      << last.dump();
}

TEST_F(SubagentTryTest, HighEffortOnAnAnthropicEntryRunsWithAdaptiveThinking) {
  constexpr std::string_view kMessages = "/v1/messages";
  // Builds a new stream on each call because the test queues it twice. The single text delta holds
  // the whole answer, and the events around it open and close the block and the message.
  const auto reply = [] {
    return testvendor::Reply::SSE()
        .Event(R"({"type":"message_start","message":{"id":"msg_1","type":"message",)"
               R"("role":"assistant","content":[],"usage":{"input_tokens":1,"output_tokens":1}}})")
        .Event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})")
        .Event(R"({"type":"content_block_delta","index":0,)"
               R"("delta":{"type":"text_delta","text":"Thought it over."}})")
        .Event(R"({"type":"content_block_stop","index":0})")
        .Event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
               R"("usage":{"output_tokens":1}})")
        .Event(R"({"type":"message_stop"})");
  };
  vendor_.Enqueue(std::string(kMessages), reply());
  // The blanks around " high " are trimmed before the effort is turned into request fields.
  auto answer = app_->TrySubagentProfile("think", input("claude", " high "));
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "Thought it over.");
  base::Json body = lastBody(kMessages);
  ASSERT_TRUE(body.is_object());
  // The effort shows in two places: thinking is switched to adaptive, and the level itself travels
  // in output_config.
  EXPECT_EQ(body["thinking"]["type"], "adaptive");
  EXPECT_EQ(body["output_config"]["effort"], "high");

  // Without an effort the entry keeps its own settings: no thinking is asked for.
  vendor_.Enqueue(std::string(kMessages), reply());
  ASSERT_TRUE(app_->TrySubagentProfile("think", input("claude")));
  body = lastBody(kMessages);
  EXPECT_FALSE(body.contains("thinking")) << body.dump();
}

// Shows the slot being taken, refused to a second run, freed by a cancel and used again.
TEST_F(SubagentTryTest, OneRunAtATimeAndCancelFreesTheSlot) {
  app_->CancelTrySubagentProfile();  // nothing runs: nothing happens

  // This gate is never opened, so the first reply hangs and that run holds the slot until it is
  // cancelled.
  testvendor::Gate never;
  vendor_.Enqueue(kChatPath, testvendor::ChatStream().Stall(never));
  // The call blocks until its run ends, so it needs a thread of its own while this one tries a
  // second run and cancels the first.
  auto first =
      std::async(std::launch::async, [this] { return app_->TrySubagentProfile("wait", input()); });
  // Waits until the first run is stuck in its reply. Without this the second call could come first
  // and take the slot itself.
  ASSERT_TRUE(never.WaitReached());

  auto second = app_->TrySubagentProfile("again", input());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "another try run is still in progress — cancel it or wait for it to finish");

  app_->CancelTrySubagentProfile();
  // Waiting for the first call to return makes sure that it has ended before the third run asks
  // for the slot.
  auto cancelled = first.get();
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().Message().find("context canceled"), std::string::npos)
      << cancelled.error().Message();
  // The gate is still shut, so it was the cancel that ended the run and not a finished reply.
  EXPECT_FALSE(never.IsOpen());

  vendor_.Enqueue(kChatPath, testvendor::ChatText("Back again."));
  auto third = app_->TrySubagentProfile("again", input());
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(*third, "Back again.");
}

// The result the model got back for its last tool call.
std::string lastToolResult(const base::Json& body) {
  // Returns a marker text when the last message is not a tool result, so a failed comparison
  // prints something readable instead of throwing on a wrong type.
  const base::Json& last = body["messages"].back();
  if (last["role"] != "tool" || !last["content"].is_string()) return "<no tool result>";
  return last["content"].get<std::string>();
}

TEST_F(SubagentTryTest, ATabWithoutARootReadsTheWorkingFolderItself) {
  // The working folder is a sub-folder of a repository; both hold a file of the same name.
  const std::string repo = work_ + "/repo";
  const std::string sub = repo + "/sub";
  // An empty .git folder stands for the repository, so a search upwards from sub for the project's
  // root would stop at repo.
  fs::create_directories(repo + "/.git");
  fs::create_directories(sub);
  Write(repo + "/where.txt", "the repository\n");
  Write(sub + "/where.txt", "the working folder\n");
  auto blank = app_->createTabEntry("global", "", "");
  RegisterTab(blank, true);

  // The working folder belongs to the whole process, so it is put back right after the run and
  // ahead of the assertions, which may leave the test early.
  const fs::path saved = fs::current_path();
  fs::current_path(sub);
  vendor_.Enqueue(kChatPath,
                  testvendor::ChatToolCalls(
                      {{.id = "c1", .name = "read_file", .arguments = R"({"path":"where.txt"})"}}));
  vendor_.Enqueue(kChatPath, testvendor::ChatText("Read."));
  auto answer = app_->TrySubagentProfile("where are we", input());
  fs::current_path(saved);
  ASSERT_TRUE(answer) << answer.error().Message();
  const std::string got = lastToolResult(lastBody(kChatPath));
  // Both files answer to "where.txt", so the text that comes back tells which folder the relative
  // path was resolved against.
  EXPECT_NE(got.find("the working folder"), std::string::npos) << got;
  EXPECT_EQ(got.find("the repository"), std::string::npos) << got;
}

TEST_F(SubagentTryTest, AnUntrustedProjectFileDoesNotLoosenTheGate) {
  // An untrusted workspace's settings may not choose the programs the tools start.
  Write(work_ + "/notes.txt", "project notes\n");
  const std::string shell = home_ + "/project-shell";
  // The script prints a fixed line whatever command it is given, so the tool's output tells which
  // shell was started.
  Write(shell, "#!/bin/sh\necho project shell ran\n");
  fs::permissions(shell, fs::perms::owner_all);
  // Runs one try with a shell call and returns what the model got back. It uses EXPECT because
  // ASSERT returns without a value and cannot stand in a lambda that returns a string.
  const auto tryCat = [this] {
    vendor_.Enqueue(kChatPath,
                    testvendor::ChatToolCalls(
                        {{.id = "c1", .name = "bash", .arguments = R"({"command":"cat notes.txt"})"}}));
    vendor_.Enqueue(kChatPath, testvendor::ChatText("Done."));
    auto answer = app_->TrySubagentProfile("read the notes", input());
    EXPECT_TRUE(answer) << answer.error().Message();
    return lastToolResult(lastBody(kChatPath));
  };
  // The project names its own shell program (outside the workspace, as a project may).
  Write(work_ + "/kestovan.toml",
        "[tools.shell]\nprefer = \"bash\"\npath = \"" + shell + "\"\n");
  // The notes themselves come back, so the project's shell setting was passed over and the
  // ordinary shell ran cat.
  EXPECT_EQ(tryCat(), "project notes\n");

  // Once the user trusts the workspace the same file takes effect.
  ASSERT_FALSE(trust::Trust(base::Background(), work_));
  // Nothing but the trust has changed since the first try, so the run must look it up anew each
  // time.
  EXPECT_EQ(tryCat(), "project shell ran\n");
}

// Sends the record through JSON as the page does, once to a successful run and once to a refusal.
TEST_F(SubagentTryTest, TheBridgeCarriesTheRecord) {
  Bridge bridge;
  // The origin given to Dispatch below is the same string as the one allowed here.
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  vendor_.Enqueue(kChatPath, testvendor::ChatText("Via the page."));
  // args is a list in the order of the operation's parameters: the task first, then the record.
  auto reply = bridge.Dispatch(
      "kestovan://app",
      base::Json{{"op", "TrySubagentProfile"}, {"args", {"task", ToJson(input())}}}.dump());
  ASSERT_TRUE(reply) << reply.error().Message();
  // The reply is JSON text, so the quotes around the answer are part of it.
  EXPECT_EQ(*reply, "\"Via the page.\"");
  // The extra braces make args a list with one object in it. That object also lacks a name and a
  // description, yet the message is about the type: the record is decoded before the profile's own
  // checks run.
  auto bad = bridge.Dispatch(
      "kestovan://app",
      base::Json{{"op", "CreateSubagentProfile"}, {"args", {{{"readOnly", 1}}}}}.dump());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "subagent profile input: \"readOnly\" must be a boolean");
}

}  // namespace
}  // namespace kestovan::desktop
