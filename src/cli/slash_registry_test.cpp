// Slash commands: the built-in table, which handler a line reaches with which arguments and echo,
// the built-ins done by the dispatcher, and the lines offered to MCP prompts, custom commands and
// skills of a real controller.
#include "cli/slash_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/format.h"
#include "base/unicode.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/clear_copy.h"
#include "command/command.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "i18n/i18n.h"
#include "memory/set.h"
#include "skill/skill.h"
#include "testvendor/chat.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::countKind;
using testing::leaves;
using testing::runFuncs;
using testing::sizedChat;
using CmdKind = tui::Cmd::Kind;

// Styling is stripped so that expectations can be written as plain text. The copy is taken at the
// time of the call, so blocks added afterwards are missing from it.
std::vector<std::string> plainBlocks(const chatTUI& m) {
  std::vector<std::string> out;
  for (const auto& b : m.transcript) out.push_back(tui::StripAnsi(b));
  return out;
}

// The plain blocks added since the first `from` blocks.
std::vector<std::string> blocksSince(const chatTUI& m, size_t from) {
  // The start is clamped because a command may leave fewer blocks than there were before it, as
  // "/cls" does. With from = 6 and 2 blocks left, the range is empty instead of starting past the
  // end.
  std::vector<std::string> all = plainBlocks(m);
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

// Only the ends of the line are trimmed and inner blanks stay, so "/compact   keep it  " is
// expected as "  › /compact   keep it".
std::string echoOf(std::string_view line) {
  return "  \u203a " + std::string(base::TrimSpace(line));
}
std::string noticeOf(std::string_view text) { return "  \u00b7 " + std::string(text); }

// Runs a command that echoes and answers with one block: the lines of that block.
std::vector<std::string> echoedBlockLines(chatTUI& m, std::string_view line) {
  // The count has to be taken before the command runs, because it marks where the command's own
  // blocks begin.
  const size_t before = m.transcript.size();
  m.runSlashCommand(line);
  const std::vector<std::string> added = blocksSince(m, before);
  EXPECT_EQ(added.size(), 2u) << line;
  // EXPECT_EQ records a failure but does not return, so this guard keeps added[0] and added[1] in
  // range. Callers get an empty list and must check its size before indexing.
  if (added.size() != 2) return {};
  EXPECT_EQ(added[0], echoOf(line));
  return tui::SplitLines(added[1]);
}

// Names are compared exactly and without the slash: the file hello.md is looked up as "hello".
bool hasCommand(const std::vector<command::Command>& cmds, std::string_view name) {
  for (const auto& c : cmds) {
    if (c.Name == name) return true;
  }
  return false;
}

// ---- The table ----------------------------------------------------------------------------------

TEST(SlashTableTest, FortyOneBuiltinsInTheirFixedOrder) {
  // The loop below compares by index, so the order is part of the contract. A command added to the
  // table needs its place here, a new total, and an entry in each set below that applies to it.
  const std::vector<std::string> names = {"/compact",
                                          "/new",
                                          "/clear",
                                          "/cls",
                                          "/resume",
                                          "/rename",
                                          "/rewind",
                                          "/tree",
                                          "/branch",
                                          "/switch",
                                          "/todo",
                                          "/mcp",
                                          "/remote",
                                          "/plugins",
                                          "/model",
                                          "/status",
                                          "/work-mode",
                                          "/provider",
                                          "/skills",
                                          "/reload-cmd",
                                          "/hooks",
                                          "/paste-image",
                                          "/output-style",
                                          "/verbose",
                                          "/mouse",
                                          "/diff-fold",
                                          "/sandbox",
                                          "/effort",
                                          "/reasoning-language",
                                          "/theme",
                                          "/language",
                                          "/currency",
                                          "/help",
                                          "/memory",
                                          "/migrate",
                                          "/goal",
                                          "/remember",
                                          "/forget",
                                          "/quit",
                                          "/copy",
                                          "/export"};
  const std::set<std::string> hidden = {"/paste-image", "/effort", "/theme", "/goal",
                                        "/remember",    "/forget", "/quit"};
  // Descending and taking a trailing blank are separate properties. "/model" and "/provider"
  // descend but are missing from takesArgs, so their insert text is the bare word; "/compact" is
  // the reverse case.
  const std::set<std::string> descend = {
      "/model", "/work-mode", "/provider", "/hooks", "/effort", "/reasoning-language",
      "/theme", "/language",  "/currency", "/goal"};
  const std::set<std::string> takesArgs = {
      "/compact",  "/new",       "/resume",   "/rename", "/branch",
      "/switch",   "/work-mode", "/hooks",    "/effort", "/reasoning-language",
      "/theme",    "/language",  "/currency", "/memory", "/goal",
      "/remember", "/forget"};
  // A command without an entry here is expected to have no alias at all, and the others exactly
  // one, since the whole alias vector is compared.
  const std::map<std::string, std::string> aliases = {
      {"/plugins", "/plugin"},    {"/work-mode", "/profile"},
      {"/skills", "/skill"},      {"/output-style", "/output-styles"},
      {"/migrate", "/migration"}, {"/quit", "/exit"}};

  const std::vector<builtinSlashSpec> specs = builtinSlashSpecs();
  // The size checks are fatal because the loop indexes names and items with the positions of
  // specs.
  ASSERT_EQ(specs.size(), 41u);
  const std::vector<compItem> items = builtinSlashItems();
  ASSERT_EQ(items.size(), specs.size());
  std::vector<compItem> wantHelp;
  for (size_t i = 0; i < specs.size(); i++) {
    const builtinSlashSpec& s = specs[i];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.name, names[i]);
    // For example "/new" must insert "/new " while "/cls" must insert "/cls" unchanged.
    EXPECT_EQ(s.insert, s.name + (takesArgs.contains(s.name) ? " " : ""));
    EXPECT_EQ(s.showInHelp, !hidden.contains(s.name));
    EXPECT_EQ(s.descend, descend.contains(s.name));
    auto alias = aliases.find(s.name);
    EXPECT_EQ(s.aliases, alias == aliases.end() ? std::vector<std::string>{}
                                                : std::vector<std::string>{alias->second});
    EXPECT_FALSE(s.hint.empty());
    EXPECT_EQ(items[i], (compItem{s.name, s.insert, s.hint, s.descend}));
    // Help entries carry only label and hint. The insert text stays empty and descend stays false,
    // and the comparison after the loop covers those defaults too.
    if (s.showInHelp) wantHelp.push_back(compItem{.label = s.name, .hint = s.hint});
  }
  EXPECT_EQ(builtinSlashHelpItems(), wantHelp);
  // 41 commands less the 7 hidden ones leave 34.
  EXPECT_EQ(wantHelp.size(), 34u);
  EXPECT_EQ(specs[0].hint, "compact context");
  // Index 24 is "/mouse", counting from "/compact" at 0.
  EXPECT_EQ(specs[24].hint,
            "toggle in-app mouse capture (off = native terminal selection/right-click)");
}

TEST(SlashTableTest, HintsFollowTheCurrentLanguage) {
  // The language is shared state outside the table, so the hints are copied into strings while
  // Chinese is current and English is restored before anything is compared. Other tests here
  // expect English texts.
  i18n::DetectLanguage("zh");
  const std::string zh = builtinSlashSpecs()[0].hint;
  const std::string zhHelp = builtinSlashHelpItems()[0].hint;
  i18n::DetectLanguage("en");
  EXPECT_EQ(zh, i18n::SimplifiedChinese().CmdCompact);
  EXPECT_EQ(zhHelp, zh);
  EXPECT_EQ(builtinSlashSpecs()[0].hint, "compact context");
}

TEST(SlashTableTest, CanonicalWords) {
  // The cases cover three outcomes: an alias becomes its canonical name, surrounding blanks are
  // dropped, and a word that names no built-in comes back trimmed but otherwise unchanged. "/Help"
  // belongs to the last group because matching respects case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/compact", "/compact"},
      {"  /skill\t", "/skills"},
      {"/profile", "/work-mode"},
      {"/plugin", "/plugins"},
      {"/output-styles", "/output-style"},
      {"/migration", "/migrate"},
      {"/exit", "/quit"},
      {"/Help", "/Help"},
      {" /nope ", "/nope"},
      {"help", "help"},
      {"", ""},
  };
  for (const auto& [word, want] : cases)
    EXPECT_EQ(canonicalBuiltinSlashCommand(word), want) << word;
  EXPECT_TRUE(isBuiltinSlashCommand("/quit"));
  // This lookup does not resolve aliases, so a caller has to pass the word through
  // canonicalBuiltinSlashCommand first; otherwise "/exit" does not count as a built-in.
  EXPECT_FALSE(isBuiltinSlashCommand("/exit"));
  EXPECT_FALSE(isBuiltinSlashCommand("/Help"));
}

// ---- Dispatch to the handler set ----------------------------------------------------------------

struct recordedCall {
  // These are owning strings because slashCall holds only views, which need not outlive the call
  // to run.
  std::string name, line, args;
  bool operator==(const recordedCall&) const = default;
};

// Stands in for the real handlers. It records each call and returns an empty command, so a block
// or a state change seen by the test comes from the dispatcher.
class recordingHandlers final : public slashHandlerSet {
 public:
  tui::Cmd run(chatTUI&, const slashCall& call) override {
    calls.push_back({std::string(call.name), std::string(call.line), std::string(call.args)});
    return {};
  }
  std::vector<recordedCall> calls;
};

TEST(SlashDispatchTest, LaterCommandsReachTheHandlerSetWithTheirEcho) {
  struct tc {
    std::string line;
    std::string name;
    std::string args;
    bool echo;
  };
  // Each row gives the typed line, the canonical name, the trimmed arguments and whether the
  // dispatcher echoes. "/rename  new name " must arrive with args "new name" while line keeps its
  // blanks, and "/profile economy" arrives as "/work-mode" with the alias still in line. Rows with
  // echo false leave the echo to the handler.
  for (const tc& c : std::vector<tc>{
           {"/clear", "/clear", "", true},
           {"/resume 3", "/resume", "3", false},
           {"/rename  new name ", "/rename", "new name", false},
           {"/rewind", "/rewind", "", true},
           {"/tree", "/tree", "", true},
           {"/branch fix 2", "/branch", "fix 2", true},
           {"/switch main", "/switch", "main", true},
           {"/mcp connect fs", "/mcp", "connect fs", true},
           {"/remote", "/remote", "", true},
           {"/plugins", "/plugins", "", true},
           {"/plugin add x", "/plugins", "add x", true},
           {"/model acme/m2", "/model", "acme/m2", true},
           {"/status", "/status", "", true},
           {"/work-mode delivery", "/work-mode", "delivery", true},
           {"/profile economy", "/work-mode", "economy", true},
           {"/provider", "/provider", "", true},
           {"/skills", "/skills", "", true},
           {"/skill show x", "/skills", "show x", true},
           {"/hooks list", "/hooks", "list", true},
           {"/sandbox", "/sandbox", "", true},
           {"/effort high", "/effort", "high", false},
           {"/reasoning-language zh", "/reasoning-language", "zh", true},
           {"/theme dark", "/theme", "dark", true},
           {"/language en", "/language", "en", true},
           {"/currency usd", "/currency", "usd", true},
           {"/memory", "/memory", "", true},
           {"/goal ship it", "/goal", "ship it", false},  // echoed by its handler
           {"/forget   old note  ", "/forget", "old note", false},
           {"/copy 2", "/copy", "2", false},
           {"/export", "/export", "", false},
       }) {
    SCOPED_TRACE(c.line);
    // A new chat for each row keeps one command's state and blocks from affecting the next.
    auto m = sizedChat(nullptr, 80, 24);
    auto rec = std::make_shared<recordingHandlers>();
    m->slashHandlers = rec;
    const size_t before = m->transcript.size();
    EXPECT_FALSE(m->runSlashCommand(c.line));
    // Comparing the whole list also proves that the handler ran exactly once.
    EXPECT_EQ(rec->calls, (std::vector<recordedCall>{{c.name, c.line, c.args}}));
    EXPECT_EQ(blocksSince(*m, before),
              c.echo ? std::vector<std::string>{echoOf(c.line)} : std::vector<std::string>{});
    EXPECT_EQ(m->state, stateIdle);
  }
}

// A runtime switch the handler schedules is returned; one already on its way is not started again.
TEST(SlashDispatchTest, ASwitchTheHandlerSchedulesIsReturned) {
  // Models a handler that leaves its work in pendingModelSwitch and returns nothing itself. Quit
  // serves only as a command whose kind is easy to recognise.
  class scheduling final : public slashHandlerSet {
   public:
    tui::Cmd run(chatTUI& m, const slashCall&) override {
      if (!m.pendingModelSwitch) m.pendingModelSwitch = tui::Cmd::Quit();
      return {};
    }
  };
  auto m = sizedChat(nullptr, 80, 24);
  m->slashHandlers = std::make_shared<scheduling>();
  // The handler has filled pendingModelSwitch here as well, yet nothing is returned: the
  // dispatcher hands on a pending switch only for commands that can cause one. The slot stays
  // filled, so it is emptied by hand before the next step.
  EXPECT_EQ(m->runSlashCommand("/status").kind(), CmdKind::kNone);  // cannot switch
  m->pendingModelSwitch = {};
  EXPECT_EQ(m->runSlashCommand("/model acme/m2").kind(), CmdKind::kQuit);
  // The switch from the previous line is still pending, so the handler schedules nothing new and
  // the dispatcher must not return the old one a second time.
  EXPECT_EQ(m->runSlashCommand("/model acme/m3").kind(), CmdKind::kNone);
}

TEST(SlashDispatchTest, ClearOpensItsConfirmationOnCancel) {
  auto m = sizedChat(nullptr, 80, 24);
  const size_t before = m->transcript.size();
  EXPECT_FALSE(m->runSlashCommand("/clear"));
  EXPECT_EQ(blocksSince(*m, before), std::vector<std::string>{echoOf("/clear")});
  // This check is fatal because the next line dereferences clearConfirm.
  ASSERT_TRUE(m->clearConfirm);
  EXPECT_EQ(m->clearConfirm->confirm, 1);
}

// ---- Built-ins done by the dispatcher
// -------------------------------------------------------------

TEST(SlashBuiltinTest, UnknownAndMiscasedWords) {
  for (const std::string line : {"/Help", "/EXIT", "/nope with args"}) {
    auto m = sizedChat(nullptr, 80, 24);
    const size_t before = m->transcript.size();
    EXPECT_FALSE(m->runSlashCommand(line));
    // When the line has no blank, find returns npos and substr takes the whole line. "/nope with
    // args" gives "/nope", so the notice names only the word, and an unknown command is not
    // echoed.
    std::string head = line.substr(0, line.find(' '));
    EXPECT_EQ(blocksSince(*m, before),
              std::vector<std::string>{noticeOf("unknown command: " + head)})
        << line;
  }
}

TEST(SlashBuiltinTest, QuitWithoutAnEcho) {
  // The form " /exit " shows that blanks around the line are dropped before the word is looked up.
  for (const std::string line : {"/quit", "/exit", " /exit "}) {
    auto m = sizedChat(nullptr, 80, 24);
    const size_t before = m->transcript.size();
    EXPECT_EQ(countKind(m->runSlashCommand(line), CmdKind::kQuit), 1) << line;
    EXPECT_EQ(m->transcript.size(), before) << line;
  }
}

TEST(SlashBuiltinTest, SmallCommandsOnTheChat) {
  auto m = sizedChat(nullptr, 80, 24);
  m->todoArgs = R"({"todos":[]})";
  size_t before = m->transcript.size();
  m->runSlashCommand("/todo");
  EXPECT_TRUE(m->todoArgs.empty());
  EXPECT_EQ(blocksSince(*m, before),
            (std::vector<std::string>{echoOf("/todo"), noticeOf("task list dismissed")}));

  // The toggle is traced from its default: 40 becomes 0, which means no limit, and the second call
  // brings back 40. If the default changes, the values and the notice texts below must change with
  // it.
  ASSERT_EQ(m->diffMaxLines, 40);
  before = m->transcript.size();
  m->runSlashCommand("/diff-fold");
  EXPECT_EQ(m->diffMaxLines, 0);
  m->runSlashCommand("/diff-fold");
  EXPECT_EQ(m->diffMaxLines, 40);
  EXPECT_EQ(blocksSince(*m, before),
            (std::vector<std::string>{
                echoOf("/diff-fold"),
                noticeOf("diff expanded \u2014 showing all lines (/diff-fold to fold)"),
                echoOf("/diff-fold"), noticeOf("diff folded to 40 lines (/diff-fold to expand)")}));

  // An image paste under way: nothing at all.
  m->clipboardImagePending = true;
  // The pending flag was set just above, so this call meets a paste that has not finished. It must
  // neither echo nor clear the flag, since the first paste still owns it.
  before = m->transcript.size();
  EXPECT_FALSE(m->runSlashCommand("/paste-image"));
  EXPECT_TRUE(m->clipboardImagePending);
  EXPECT_EQ(m->transcript.size(), before);
}

TEST(SlashBuiltinTest, ClsKeepsTheConversationAndDrawsAFreshBanner) {
  auto m = sizedChat(nullptr, 80, 24);
  m->label = "acme/m1";
  // These five blocks must disappear. Afterwards exactly two remain, the banner and the notice, so
  // the command leaves no echo behind either.
  for (int i = 0; i < 5; i++) m->commitLine("old block " + std::to_string(i));
  m->history = {testing::message("user", "kept")};
  EXPECT_FALSE(m->runSlashCommand("/cls"));
  const std::vector<std::string> blocks = plainBlocks(*m);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_NE(blocks[0].find("acme/m1"), std::string::npos) << blocks[0];
  EXPECT_FALSE(blocks[0].ends_with("\n"));
  // transcriptSources runs parallel to the transcript, so it has to be rebuilt with it; index 0
  // must describe the new banner and not an old block.
  EXPECT_EQ(m->transcriptSources[0].kind, transcriptSourceBanner);
  EXPECT_EQ(blocks[1], noticeOf("screen cleared"));
  EXPECT_TRUE(m->forceGotoBottom);
  // The conversation is kept apart from what is on screen, so clearing the view must leave its one
  // message in place.
  EXPECT_EQ(m->history.size(), 1u);
  // Only the new blocks wait to be printed into a native scrollback.
  EXPECT_EQ(m->pendingCommit->size(), 2u);
}

TEST(SlashBuiltinTest, HelpListsTheHelpItemsAsOneBlock) {
  auto m = sizedChat(nullptr, 120, 24);
  const std::vector<std::string> lines = echoedBlockLines(*m, "/help");
  const std::vector<compItem> items = builtinSlashHelpItems();
  // Header, the built-in section whole, the footer: no custom commands, skills or MCP host.
  ASSERT_EQ(lines.size(), items.size() + 3);
  EXPECT_EQ(lines[0], "commands");
  EXPECT_EQ(lines[1], "  built-in");
  for (size_t i = 0; i < items.size(); i++) {
    // Splitting on white space gives the label as the first column, however wide the padding
    // before the hint is.
    std::vector<std::string> cols = base::UnicodeFields(lines[i + 2]);
    ASSERT_FALSE(cols.empty());
    EXPECT_EQ(cols[0], items[i].label);
    EXPECT_TRUE(lines[i + 2].ends_with(items[i].hint)) << lines[i + 2];
  }
  // The hints start in one column.
  EXPECT_EQ(lines[2].find("compact context"), lines[3].find("start new session"));
  EXPECT_EQ(lines.back(), "  type a command, or press Tab after / for completion");
}

TEST(SlashBuiltinTest, OutputStylesMarkTheCurrentOne) {
  auto m = sizedChat(nullptr, 100, 24);
  // The setting is written with a capital while the list shows "concise", so the current style
  // must be found regardless of case.
  m->outputStyle = "Concise";
  const std::vector<std::string> lines = echoedBlockLines(*m, "/output-styles");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "output styles");
  EXPECT_EQ(lines.back(),
            "  set agent.output_style in kestovan.toml to apply one (takes effect next session)");
  int marked = 0;
  for (const std::string& l : lines) {
    // Only the line of the current style ends with this mark. Counting the marked lines shows that
    // exactly one style is marked, and the prefix check shows which one.
    if (!l.ends_with("  active")) continue;
    marked++;
    EXPECT_TRUE(l.starts_with("  concise          (builtin)  ")) << l;
  }
  EXPECT_EQ(marked, 1);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           // A style that is not current must still be listed.
                           return l.starts_with("  explanatory      (builtin)  ");
                         }),
            lines.end());
}

// ---- Over a real controller
// -----------------------------------------------------------------------

class SlashControllerTest : public ::testing::Test {
 protected:
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& e : d.sink->Of(event::Kind::Notice)) out.push_back(e.Text);
    return out;
  }
  // GoogleTest builds a new fixture for each test, so queued replies, recorded events and requests
  // do not carry over from one test to another.
  control::ControllerDriver d;
};

TEST_F(SlashControllerTest, ManagementCommandsAnswerWithoutATurn) {
  auto ctl = d.Build();
  auto m = sizedChat(ctl, 80, 24);
  // Answered by the chat itself with one block ("/skills": skill_picker_test.cpp).
  for (const char* line : {"/hooks", "/plugins", "/memory"}) {
    const size_t before = m->transcript.size();
    EXPECT_FALSE(m->runSlashCommand(line)) << line;
    const std::vector<std::string> added = blocksSince(*m, before);
    ASSERT_EQ(added.size(), 2u) << line;
    EXPECT_EQ(added[0], echoOf(line));
    // The answer appears as a block of the chat and not as a Notice event from the controller, so
    // the event count stays at zero.
    EXPECT_EQ(d.sink->Count(event::Kind::Notice), 0u) << line;
    EXPECT_EQ(m->state, stateIdle);
  }
  for (const std::string& n : notices()) EXPECT_FALSE(n.starts_with("unknown command")) << n;
  EXPECT_EQ(d.sink->Count(event::Kind::TurnStarted), 0u);
  EXPECT_TRUE(d.Requests().empty());
}

TEST_F(SlashControllerTest, CompactSendsTheFocusText) {
  agent::Options o;
  o.ContextWindow = 100000;
  o.RecentKeep = 2;
  control::Parts p = d.Base();
  // Base() was taken before this agent existed, so Runner and Executor must both be pointed at the
  // new one; otherwise the options set above would not apply to the compaction.
  d.agent = agent::New(d.prov, d.tools, d.sess, d.sink, o);
  p.Runner = d.agent;
  p.Executor = d.agent;
  d.sess->Add({.Role = "system", .Content = "sys"});
  for (int i = 0; i < 4; i++) {
    d.sess->Add({.Role = "user", .Content = "question " + std::to_string(i)});
    d.sess->Add({.Role = "assistant", .Content = "answer " + std::to_string(i)});
  }
  // The reply must be queued before the returned command is run, because running it is what sends
  // the request.
  d.Enqueue(testvendor::ChatText("the summary"));
  auto m = sizedChat(d.Build(std::move(p)), 80, 24);
  const size_t before = m->transcript.size();
  // Starting the command only echoes the line and returns the work. The request is made when
  // runFuncs executes the result, which is why the echo is checked first.
  tui::Cmd cmd = m->runSlashCommand("/compact   keep the ports  ");
  EXPECT_EQ(blocksSince(*m, before), std::vector<std::string>{echoOf("/compact   keep the ports")});
  const std::vector<tui::Msg> msgs = runFuncs(cmd);
  ASSERT_EQ(msgs.size(), 1u);
  const auto* done = std::any_cast<compactDoneMsg>(&msgs[0]);
  ASSERT_NE(done, nullptr);
  EXPECT_FALSE(done->err) << done->err.Message();
  ASSERT_EQ(d.Requests().size(), 1u);
  EXPECT_NE(d.Requests()[0].body.find("keep the ports"), std::string::npos);
  // The typed line ended in two blanks. The focus text must reach the request without them, while
  // its inner blanks stay as typed.
  EXPECT_EQ(d.Requests()[0].body.find("keep the ports  "), std::string::npos);
}

TEST_F(SlashControllerTest, RememberSavesOnlyANote) {
  control::Parts p = d.Base();
  p.MemorySet = std::make_shared<const memory::Set>(memory::Load(d.Workspace(), ""));
  auto m = sizedChat(d.Build(std::move(p)), 80, 24);
  const std::string doc = d.Workspace() + "/AGENTS.md";
  size_t before = m->transcript.size();
  // Arguments made only of blanks and tabs count as empty, so the command answers with a notice
  // and must not create the file.
  m->runSlashCommand("/remember  \t ");
  EXPECT_EQ(blocksSince(*m, before), std::vector<std::string>{noticeOf("nothing to remember")});
  EXPECT_FALSE(fs::exists(doc));

  before = m->transcript.size();
  m->runSlashCommand("/remember   use tabs ");
  EXPECT_EQ(blocksSince(*m, before),
            std::vector<std::string>{noticeOf("remembered \u2192 " + doc)});
  std::ifstream in(doc);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The note is stored as a list item on its own line with the outer blanks removed: "  use tabs "
  // becomes "- use tabs".
  EXPECT_NE(text.find("- use tabs\n"), std::string::npos) << text;
}

TEST_F(SlashControllerTest, McpPromptLinesAlwaysGoToTheMcpHost) {
  control::Parts p = d.Base();
  command::Command same;
  // A custom command with the very name that is typed below shows that the mcp__ form is decided
  // first; its body must never be sent.
  same.Name = "mcp__x__y";
  same.Body = "custom body";
  p.Commands = {same};
  auto m = sizedChat(d.Build(std::move(p)), 80, 24);
  const size_t before = m->transcript.size();
  tui::Cmd cmd = m->runSlashCommand("/mcp__x__y some args");
  // Nothing is echoed and no turn starts yet, because the prompt still has to be resolved by the
  // returned command. The outcome, here an error, arrives as a promptResolvedMsg.
  EXPECT_EQ(m->transcript.size(), before);
  EXPECT_EQ(m->state, stateIdle);
  const std::vector<tui::Msg> msgs = runFuncs(cmd);
  ASSERT_EQ(msgs.size(), 1u);
  const auto* r = std::any_cast<promptResolvedMsg>(&msgs[0]);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->display, "/mcp__x__y some args");
  EXPECT_EQ(r->sent, "");
  EXPECT_EQ(r->err.Message(), "unknown command: /mcp__x__y");
  EXPECT_TRUE(d.Requests().empty());
}

TEST_F(SlashControllerTest, CustomCommandsThenSkills) {
  control::Parts p = d.Base();
  command::Command deploy;
  deploy.Name = "deploy";
  deploy.Body = "Deploy $1 now.";
  p.Commands = {deploy};
  skill::Skill shadowed;
  shadowed.Name = "deploy";
  shadowed.Body = "skill body";
  skill::Skill scout;
  scout.Name = "scout";
  scout.Body = "Scout around.";
  // Marking the skill as a subagent is what makes a bare "/scout" answer with its usage, as a
  // subagent needs a task.
  scout.RunAs = std::string(skill::kRunAsSubagent);
  p.EnabledSkills = {shadowed, scout};
  // One reply is enough for both turns below, because the "/scout" turn ends with an error about
  // the missing runner.
  d.Enqueue(testvendor::ChatText("deployed"));
  auto m = sizedChat(d.Build(std::move(p)), 80, 24);

  // The custom command wins over the skill of the same name; the bubble shows the typed line.
  tui::Cmd cmd = m->runSlashCommand("/deploy web");
  EXPECT_EQ(m->state, stateRunning);
  EXPECT_EQ(m->pendingRestore, "/deploy web");
  EXPECT_EQ(m->transcriptSources.back().raw, "/deploy web");
  runFuncs(cmd);
  ASSERT_TRUE(d.WaitTurnDone(1));
  // The controller receives the expanded body, with $1 replaced by the first argument "web", while
  // the chat keeps showing the typed line.
  EXPECT_EQ(d.LastUserText(0), "Deploy web now.");
  // The test never passes the turn's end to Update, so the chat would still count as running. The
  // state is reset by hand to let the next command start.
  m->state = stateIdle;

  // A subagent skill without a task answers with its usage.
  size_t before = m->transcript.size();
  EXPECT_FALSE(m->runSlashCommand("/scout"));
  EXPECT_EQ(blocksSince(*m, before),
            (std::vector<std::string>{echoOf("/scout"), noticeOf("usage: /scout <task>")}));
  EXPECT_EQ(m->state, stateIdle);

  // With a task the controller's pipeline gets the line as typed.
  cmd = m->runSlashCommand("/scout the tests");
  EXPECT_EQ(m->state, stateRunning);
  EXPECT_EQ(m->transcriptSources.back().raw, "/scout the tests");
  runFuncs(cmd);
  // The count is cumulative over the test: the second finished turn is awaited here, and its event
  // is at index 1 below.
  ASSERT_TRUE(d.WaitTurnDone(2));
  EXPECT_EQ(d.sink->Of(event::Kind::TurnDone)[1].Err.Message(),
            "subagent skill runner is unavailable for /scout");
  m->state = stateIdle;

  before = m->transcript.size();
  // Custom commands are matched with case as well, so "/Deploy" does not reach "deploy", and the
  // notice again leaves out the argument.
  EXPECT_FALSE(m->runSlashCommand("/Deploy web"));
  EXPECT_EQ(blocksSince(*m, before),
            std::vector<std::string>{noticeOf("unknown command: /Deploy")});
}

TEST_F(SlashControllerTest, ReloadCmdWaitsForTheRunningTurn) {
  testvendor::Gate gate;
  // The gate holds the reply back, which keeps the turn running for as long as the test needs it.
  // WaitReached below makes sure that the request is really under way before the reload is tried.
  d.Enqueue(testvendor::ChatText("late answer").Stall(gate));
  auto ctl = d.Build();
  auto m = sizedChat(ctl, 80, 24);
  const fs::path dir = fs::path(d.Workspace()) / ".kestovan" / "commands";
  fs::create_directories(dir);
  std::ofstream(dir / "hello.md") << "Say hello to $1.\n";
  // Taken before the first reload, this is the old count that the final notice must report.
  const size_t held = m->commands.size();

  runFuncs(m->startTurn("hi", "hi", "hi"));
  ASSERT_TRUE(gate.WaitReached());
  ASSERT_TRUE(ctl->Running());
  size_t before = m->transcript.size();
  m->runSlashCommand("/reload-cmd");
  EXPECT_EQ(blocksSince(*m, before),
            (std::vector<std::string>{
                echoOf("/reload-cmd"),
                noticeOf("wait for the current turn to finish, then retry /reload-cmd")}));
  EXPECT_EQ(m->commands.size(), held);
  // The refusal must leave both copies of the command list untouched, the chat's and the
  // controller's.
  EXPECT_FALSE(hasCommand(ctl->Commands(), "hello"));

  gate.Open();
  ASSERT_TRUE(d.WaitTurnDone(1));
  // The TurnDone event can be seen a moment before Running() turns false, so the test polls for up
  // to 10 seconds. Reloading too early would only meet the refusal again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ctl->Running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(ctl->Running());
  before = m->transcript.size();
  m->runSlashCommand("/reload-cmd");
  EXPECT_TRUE(hasCommand(m->commands, "hello"));
  EXPECT_EQ(
      blocksSince(*m, before),
      (std::vector<std::string>{echoOf("/reload-cmd"),
                                noticeOf(fmt::format("commands reloaded: {} \u2192 {} commands",
                                                     held, m->commands.size()))}));
}

TEST_F(SlashControllerTest, NewSessionResetsTheView) {
  auto ctl = d.Build();
  auto m = sizedChat(ctl, 80, 24);
  m->label = "acme/m1";
  m->commitLine("an old answer");
  m->todoArgs = "{}";
  // The path is copied now because "/new" must move the controller to another session file.
  const std::string oldPath = ctl->SessionPath();
  EXPECT_FALSE(m->runSlashCommand("/new"));
  EXPECT_NE(ctl->SessionPath(), oldPath);
  // The earlier conversation stays on screen: the new one starts under an empty line and the
  // banner.
  std::vector<std::string> blocks = plainBlocks(*m);
  ASSERT_GE(blocks.size(), 5u);
  // The chat may already hold blocks from its start, so only the last five are compared: the old
  // answer, the echo, the empty line, the banner and the notice.
  blocks.erase(blocks.begin(), blocks.end() - 5);
  EXPECT_NE(blocks[3].find("acme/m1"), std::string::npos) << blocks[3];
  // The banner is checked only for its model label and then removed, so the other four blocks can
  // be compared exactly.
  blocks.erase(blocks.begin() + 3);
  EXPECT_EQ(blocks, (std::vector<std::string>{
                        "an old answer", echoOf("/new"), "",
                        noticeOf("new session started \u2014 previous transcript saved")}));
  EXPECT_TRUE(m->todoArgs.empty());
}

TEST_F(SlashControllerTest, MigrateNoticesReachTheChat) {
  auto m = sizedChat(d.Build(), 80, 24);
  for (const std::string line : {"/migrate --bogus", "/migration --bogus"}) {
    const size_t before = m->transcript.size();
    tui::Cmd cmd = m->runSlashCommand(line);
    EXPECT_EQ(blocksSince(*m, before), std::vector<std::string>{echoOf(line)});
    // Run with a live context, as the program runs it: the notices wait for room in the queue
    // until the program ends.
    ASSERT_EQ(leaves(cmd).size(), 1u);
    // The command itself yields no message. Its notice travels through eventCh, so the test takes
    // it from there and hands it to Update as the program's loop would.
    EXPECT_FALSE(leaves(cmd)[0].fn()(base::Background()).has_value());
    auto ev = m->eventCh->TryRecv();
    ASSERT_TRUE(ev) << line;
    EXPECT_FALSE(m->eventCh->TryRecv());
    m->Update(agentEventMsg{*ev});
    // The offset of one skips the echo, leaving only the block made from the event.
    const std::vector<std::string> added = blocksSince(*m, before + 1);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_NE(added[0].find("unknown /migrate option \"--bogus\""), std::string::npos) << added[0];
  }
}

}  // namespace
}  // namespace kestovan::cli
