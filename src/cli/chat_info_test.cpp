// The information and export commands: the status block, goals over a real controller, which
// answer "/copy" picks, the export document and its file, the sandbox report, the MCP text
// commands and the remote host list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capruntime.h"
#include "base/clock.h"
#include "base/format.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/chat_views.h"
#include "cli/clear_copy.h"
#include "cli/mcp_manager.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/mcp/activation.h"
#include "config/mcp/plugins.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "control/mcp_testing.h"
#include "event/event.h"
#include "mcp/host.h"
#include "mcp/lookup.h"
#include "provider/types.h"
#include "testsupport/temp_dir.h"
#include "testsupport/time_zone.h"
#include "testvendor/chat.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::message;
using testing::runFuncs;
using testing::sizedChat;

// The caller reads the transcript size before an action and passes it as "from", so the result
// holds just the blocks that action added. Style escapes are stripped, which lets the tests
// compare whole blocks as plain text. A "from" equal to the current size gives an empty vector.
std::vector<std::string> blocksSince(const chatTUI& m, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < m.transcript.size(); i++) {
    out.push_back(tui::StripAnsi(m.transcript[i]));
  }
  return out;
}
// The mark and the blanks around it are part of the expected text, because the tests compare whole
// blocks for equality. The line is repeated as typed, inner blanks included.
std::string echoOf(std::string_view line) { return "  \u203a " + std::string(line); }
std::string noticeOf(std::string_view text) { return "  \u00b7 " + std::string(text); }

// The blocks a slash line adds.
std::vector<std::string> answer(chatTUI& m, std::string_view line) {
  // The size must be read before the command runs, since the command appends to the same
  // transcript. The tui::Cmd it returns is dropped here, so work deferred to that command does not
  // run; tests that need it call runSlashCommand themselves and hand the result to runFuncs.
  const size_t before = m.transcript.size();
  m.runSlashCommand(line);
  return blocksSince(m, before);
}

// A file that cannot be opened reads as an empty string, the same as an empty file. The add test
// below relies on this when it expects "" for a config that no command has saved to.
std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- Pure helpers -------------------------------------------------------------------------------

TEST(ChatInfoTest, FirstLine) {
  // Eighty characters is the longest line that stays whole. The next string has 77 + 4 = 81, so it
  // is cut to its first 77 plus three dots, which makes 80 again.
  const std::string eighty(80, 'a');
  const std::string eightyOne = std::string(77, 'b') + "cccc";
  struct tc {
    std::string text;
    std::string want;
  };
  // The answer is the first line that still has text after trimming, so lines of blanks and tabs
  // are skipped; in "\n \t\n  second\n" that is the third line. Text with nothing but whitespace
  // gives "..." and not an empty string.
  for (const tc& c : std::vector<tc>{
           {"  hello  \nworld", "hello"},
           {"\n \t\n  second\n", "second"},
           {"", "..."},
           {" \n\n ", "..."},
           {eighty, eighty},
           {eightyOne, std::string(77, 'b') + "..."},
           {std::string(81, 'e') + "\u00e9", std::string(77, 'e') + "..."},
       }) {
    EXPECT_EQ(firstLine(c.text), c.want) << c.text;
  }
}

// The search restarts at each user message, so what remains is the answers after the last one,
// trimmed and in chat order. In the third case "old" falls away with q1, the tool output is passed
// over, and "first", "second" remain.
TEST(ChatInfoTest, CopyPartsAreTheAnswersOfTheLastTurn) {
  using testing::message;
  struct tc {
    const char* name;
    std::vector<provider::Message> history;
    std::vector<std::string> want;
  };
  for (const tc& c : std::vector<tc>{
           {"empty", {}, {}},
           {"no user message: from the start",
            {message("assistant", "a0"), message("assistant", " a1 ")},
            {"a0", "a1"}},
           {"only after the last user message",
            {message("user", "q1"), message("assistant", "old"), message("user", "q2"),
             message("assistant", "first"), message("tool", "out"), message("assistant", "second")},
            {"first", "second"}},
           {"blank and ellipsis answers are no parts",
            {message("user", "q"), message("assistant", "..."), message("assistant", " … "),
             message("assistant", "  "), message("assistant", "real")},
            {"real"}},
           {"a last user message without an answer",
            {message("assistant", "a"), message("user", "q")},
            {}},
       }) {
    // The results are oldest first. The picker shows them the other way round, so a change of
    // order here also affects what "/copy" lists.
    EXPECT_EQ(copyAssistantParts(c.history), c.want) << c.name;
  }
}

TEST(ChatInfoTest, ExportDocumentHeadings) {
  // A steer arrives with the role "user" but is no question of its own. If it were treated as one,
  // the answer after it would get a second "## Assistant" heading, which the second case rules
  // out.
  const std::string steer =
      "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as "
      "additional guidance for the current task after completing the current step.]\nfocus";
  const std::string pasted =
      "look at this\n[Pasted text #1 · 2 lines]\n--- Begin [Pasted text #1 · 2 lines] ---\nl1\nl2\n"
      "--- End [Pasted text #1 · 2 lines] ---";
  struct tc {
    const char* name;
    std::vector<provider::Message> history;
    std::string want;
  };
  // A heading is written when the speaker changes, not for each message: a1 and a2 share one "##
  // Assistant" although tool output lies between them. Texts are trimmed, so " q1 " becomes "q1".
  // With nothing to export the result is an empty string, without even the title line.
  for (const tc& c : std::vector<tc>{
           {"runs share a heading; tool and system messages do not split them",
            {message("system", "sys"), message("user", " q1 "), message("assistant", "a1"),
             message("tool", "out"), message("assistant", "a2"), message("user", "q2")},
            "# kestovan session\n\n## User\n\nq1\n\n## Assistant\n\na1\n\na2\n\n## User\n\nq2\n\n"},
           {"a steer is left out and does not split the answers",
            {message("user", "q"), message("assistant", "a1"), message("user", steer),
             message("assistant", "a2")},
            "# kestovan session\n\n## User\n\nq\n\n## Assistant\n\na1\n\na2\n\n"},
           {"a pasted block keeps its label and both marker lines",
            {message("user", pasted)},
            "# kestovan session\n\n## User\n\n" + pasted + "\n\n"},
           {"a referenced-context block is left out",
            {message("user",
                     "Referenced context:\n<file path=\"a.txt\">\nalpha\n</file>\n\nexplain")},
            "# kestovan session\n\n## User\n\nexplain\n\n"},
           {"nothing exportable", {message("tool", "x"), message("assistant", "  ")}, ""},
       }) {
    EXPECT_EQ(exportMarkdown(c.history), c.want) << c.name;
  }
}

TEST(ChatInfoTest, ExportFileNameIsLocalTime) {
  // The zone is fixed so that the name does not depend on the machine, and it must be in place
  // before the name is formatted. 21:04:09 UTC plus 5:30 is 02:34:09 on the next day, so the case
  // checks that the date moves along with the hour.
  testsupport::ScopedTimeZone kolkata("Asia/Kolkata");  // +05:30, no daylight saving
  // 2024-03-05 21:04:09 UTC
  const base::Time at{std::chrono::seconds(1709672649)};
  EXPECT_EQ(exportFileName(at), "session-20240306-023409.md");
}

TEST(ChatInfoTest, SandboxReport) {
  config::Config cfg;
  cfg.sandbox.workspace_root = "/ws";
  cfg.sandbox.allow_write = {"/tmp/a", "/tmp/b"};
  cfg.sandbox.network = true;
  // The system name is an argument, so the Linux and Windows reports can both be checked on one
  // machine. write_roots is the workspace root followed by the allow_write entries in their order.
  // The bash row says "enforce" although the test sets no mode for it, so that is the default
  // outside Windows.
  EXPECT_EQ(sandboxStatusText(cfg, "linux"),
            "sandbox\n"
            "  phase 0  file-writer confinement\n"
            "    write_roots  /ws, /tmp/a, /tmp/b\n"
            "    workspace_root  /ws\n"
            "    allow_write  /tmp/a, /tmp/b\n"
            "  phase 1  OS bash sandbox\n"
            "    bash        enforce\n"
            "    network     true\n");
  // Windows never runs bash in the sandbox; unset tables print no rows of their own.
  const std::string windows = sandboxStatusText(config::Config{}, "windows");
  EXPECT_NE(windows.find("    bash        off\n"), std::string::npos) << windows;
  EXPECT_EQ(windows.find("workspace_root"), std::string::npos) << windows;
  EXPECT_EQ(windows.find("allow_write"), std::string::npos) << windows;
  // Checking the end of the text fixes two things: the network is off by default, and no row
  // follows this one.
  EXPECT_TRUE(windows.ends_with("    network     false\n")) << windows;

  auto m = sizedChat(nullptr, 80, 24);
  // The pointer is cleared by hand so that the command meets a chat without a config. The line is
  // still echoed, and the report is replaced by a notice.
  m->cfg = nullptr;
  EXPECT_EQ(answer(*m, "/sandbox"),
            (std::vector<std::string>{echoOf("/sandbox"), noticeOf("sandbox: config not loaded")}));
}

TEST(ChatInfoTest, RemoteHostTargets) {
  struct tc {
    config::RemoteHostEntry host;
    std::string want;
  };
  // The user and the port appear only when they add something. Port 22 is left out just like a
  // port that was not given, so the second host prints as plain "box", while 2222 gives
  // "me@box:2222".
  for (const tc& c : std::vector<tc>{
           {{.name = "a", .host = "box"}, "box"},
           {{.name = "b", .host = "box", .port = 22}, "box"},
           {{.name = "c", .host = "box", .port = 2222, .user = "me"}, "me@box:2222"},
           {{.name = "d", .host = "box", .user = "me"}, "me@box"},
       }) {
    EXPECT_EQ(remoteHostTarget(c.host), c.want) << c.host.name;
  }
  config::RemoteConfig remote;
  // Rows keep the order of the config, each with the name, two blanks and the same target text as
  // above. The closing hint ends without a newline.
  remote.hosts = {{.name = "dev", .host = "box", .port = 2200}, {.name = "ci", .host = "ci.lan"}};
  EXPECT_EQ(remoteHostsText(remote),
            "  · dev  box:2200\n  · ci  ci.lan\n"
            "  run `kestovan remote connect <name>` in a terminal to open the remote workspace");
}

// ---- On the chat ------------------------------------------------------------------------------

TEST(ChatInfoTest, StatusWithoutAController) {
  // Without a controller the rows come from the fields set here on the chat itself. Anything that
  // has no value gets no row, which is why context, cache and jobs are missing from the expected
  // block.
  auto m = sizedChat(nullptr, 80, 24);
  m->label = "acme/m1";
  m->effortLevel = "high";
  m->balance = "$4.20";
  m->mouseCaptureOff = true;
  m->gitStatus = gitStatus{.Repo = "proj", .Branch = "main"};
  m->planMode = true;  // no controller: the mode is still "Ask"
  const std::vector<std::string> blocks = answer(*m, "/status");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], echoOf("/status"));
  // Labels are padded to 11 columns: "mode" is followed by 7 blanks. The effort value itself
  // begins with the word "effort", so the word shows twice in that row.
  EXPECT_EQ(blocks[1],
            "Session status\n"
            "  mode       Ask\n"
            "  model      acme/m1\n"
            "  effort     effort high\n"
            "  git        proj@main\n"
            "  balance    $4.20\n"
            "  mouse      native mouse");
}

TEST(ChatInfoTest, CopyAndExportWithoutAControllerOrAnswers) {
  auto m = sizedChat(nullptr, 80, 24);
  // With nothing to copy, a valid number, no number and a word that is not a number all end in the
  // same notice, and no picker is involved.
  for (const char* line : {"/copy", "/copy 1", "/copy x"}) {
    EXPECT_EQ(answer(*m, line),
              (std::vector<std::string>{echoOf(line), noticeOf("no assistant response to copy")}))
        << line;
  }
  EXPECT_EQ(answer(*m, "/export"),
            (std::vector<std::string>{echoOf("/export"), noticeOf("no messages to export")}));
}

TEST(ChatInfoTest, McpTextCommandsWithoutServers) {
  auto m = sizedChat(nullptr, 80, 24);
  struct tc {
    std::string line;
    std::string notice;
  };
  // The rows show the order of the checks. Missing words or option values are reported first, and
  // only a complete line such as "/mcp add fs npx srv" gets as far as "controller not ready". The
  // aliases ls and rm behave like list and remove, and the usage text names the long form.
  for (const tc& c : std::vector<tc>{
           {"/mcp list", "no MCP servers configured — add a [[plugins]] entry in kestovan.toml"},
           {"/mcp ls", "no MCP servers configured — add a [[plugins]] entry in kestovan.toml"},
           {"/mcp show", "usage: /mcp show <name>"},
           {"/mcp tools", "usage: /mcp tools <name>"},
           {"/mcp add", "mcp add: missing server name, command, or URL"},
           {"/mcp add fs --http", "mcp add: --http needs a value"},
           {"/mcp add fs npx srv", "controller not ready"},
           {"/mcp connect", "usage: /mcp connect <name>"},
           {"/mcp rm", "usage: /mcp remove <name>"},
           {"/mcp connect fs", "controller not ready"},
           {"/mcp frob",
            "unknown /mcp subcommand frob — try: /mcp, /mcp list, /mcp show, /mcp "
            "add, /mcp connect, /mcp import, /mcp remove"},
       }) {
    EXPECT_EQ(answer(*m, c.line), (std::vector<std::string>{echoOf(c.line), noticeOf(c.notice)}))
        << c.line;
  }
  // None of the lines above may start a turn, not even the unknown subcommand.
  EXPECT_EQ(m->state, stateIdle);
  // "/mcp" and "/mcp show <name>" open the manager, with no notice.
  EXPECT_EQ(answer(*m, "/mcp"), std::vector<std::string>{echoOf("/mcp")});
  ASSERT_NE(m->mcp, nullptr);
  EXPECT_EQ(answer(*m, "/mcp show fs"), std::vector<std::string>{echoOf("/mcp show fs")});
  // No server called fs exists in this chat, so the manager opens without a name selected.
  EXPECT_EQ(m->mcp->name, "");
}

TEST(ChatInfoTest, McpStatusListsServersAndFailures) {
  // The heading counts the connected servers only: one here, although the failed one is listed
  // below it. A failure without a transport is shown as "unknown". The row says 0 prompts although
  // the entry has .Prompts = 1, so that number is not taken from this field.
  const std::string text = tui::StripAnsi(
      renderMCPStatus(80, {{.Name = "fs", .Transport = "stdio", .Tools = 3, .Prompts = 1}}, {}, {},
                      {{.Name = "web", .Error = "connection refused", .Stage = "connect"}}));
  EXPECT_EQ(text,
            "MCP servers (1)\n"
            "    ✓ fs (stdio)  3 tools · 0 prompts · 0 resources\n"
            "    ! web (unknown) connection refused");
}

// ---- Over a real controller ---------------------------------------------------------------------

class ChatInfoControllerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so queued replies and sessions do not carry
  // over. The tests prepare the session or the replies first and then call Build, whose controller
  // goes to the chat; the chat is a local of the test and is gone before this driver is destroyed.
  control::ControllerDriver d;
};

TEST_F(ChatInfoControllerTest, GoalSetShowAndClear) {
  // The reply is queued first because "/goal" starts a turn, and that turn needs an answer to
  // finish.
  d.Enqueue(testvendor::ChatText("on it"));
  auto m = sizedChat(d.Build(), 80, 24);
  // The chat and the controller each hold a plan mode flag. Both are switched on so that the
  // checks below can show that "/goal" switches off both, not just the visible one.
  m->planMode = true;
  d.ctl->SetPlanMode(true);

  // Set: no echo, plan mode off, the notice, and a turn whose bubble is the typed line.
  size_t before = m->transcript.size();
  tui::Cmd cmd = m->runSlashCommand("/goal   port   the parser");
  ASSERT_GE(m->transcript.size(), before + 1);
  // The notice folds runs of blanks into one, but the goal itself keeps them: the controller later
  // returns "port   the parser" with its inner blanks, and only those around it are trimmed.
  EXPECT_EQ(tui::StripAnsi(m->transcript[before]), noticeOf("goal set → port the parser"));
  EXPECT_FALSE(m->planMode);
  EXPECT_FALSE(d.ctl->PlanMode());
  EXPECT_EQ(m->state, stateRunning);
  // The line as typed is kept, not the text sent to the model, so what can be restored and the
  // source of the bubble match the user's input.
  EXPECT_EQ(m->pendingRestore, "/goal   port   the parser");
  EXPECT_EQ(m->transcriptSources.back().raw, "/goal   port   the parser");
  runFuncs(cmd);
  // The wait must come before the request is inspected. The model receives a start instruction for
  // the goal, while the bubble shows the typed command.
  ASSERT_TRUE(d.WaitTurnDone(1));
  EXPECT_NE(d.LastUserText(0).find("Start pursuing the active goal now."), std::string::npos)
      << d.LastUserText(0);
  EXPECT_EQ(d.ctl->Goal(), "port   the parser");
  // The test does not pass the end of the turn back to the chat, so the state is reset by hand
  // before the next commands.
  m->state = stateIdle;

  EXPECT_EQ(answer(*m, "/goal"),
            (std::vector<std::string>{echoOf("/goal"), noticeOf("goal: port   the parser")}));
  // The words are matched without regard to case. The first one removes the goal; the other three
  // run with no goal set and still answer "goal cleared", so clearing twice is no error.
  for (const char* clear : {"/goal clear", "/goal OFF", "/goal Done", "/goal stop"}) {
    EXPECT_EQ(answer(*m, clear),
              (std::vector<std::string>{echoOf(clear), noticeOf("goal cleared")}))
        << clear;
    EXPECT_EQ(d.ctl->Goal(), "");
  }
  // "status" asks for the goal and does not become one, which the answer "none" shows.
  EXPECT_EQ(answer(*m, "/goal status"),
            (std::vector<std::string>{echoOf("/goal status"),
                                      noticeOf("goal: none — set one with /goal <objective>")}));
}

TEST_F(ChatInfoControllerTest, CopyPicksAnAnswerOfTheLastTurn) {
  d.sess->Replace(std::vector<provider::Message>{
      message("user", "q1"), message("assistant", "old answer"), message("user", "q2"),
      message("assistant", "first part"), message("assistant", "second part")});
  auto m = sizedChat(d.Build(), 80, 24);
  // Both numbers are in range, since the last turn has two parts, and a copy leaves no notice in
  // the transcript. "/copy 3" is past the end and is refused; it does not fall back to the older
  // turn's answer.
  for (const char* line : {"/copy 1", "/copy 2"}) {
    EXPECT_EQ(answer(*m, line), std::vector<std::string>{echoOf(line)}) << line;
  }
  EXPECT_EQ(
      answer(*m, "/copy 3"),
      (std::vector<std::string>{echoOf("/copy 3"), noticeOf("no assistant response to copy")}));
  // Anything but a positive number opens the picker on the last turn's parts, newest first.
  for (const char* line : {"/copy", "/copy 0", "/copy -1", "/copy two"}) {
    // The picker is cleared each time, so every line has to open it anew and cannot pass on what
    // the one before left behind.
    m->copyPick.reset();
    EXPECT_EQ(answer(*m, line), std::vector<std::string>{echoOf(line)}) << line;
    ASSERT_TRUE(m->copyPick) << line;
    EXPECT_EQ(m->copyPick->parts, (std::vector<std::string>{"second part", "first part"}));
  }
  EXPECT_EQ(m->state, stateIdle);
}

TEST_F(ChatInfoControllerTest, ExportWritesTheWorkspaceFile) {
  d.sess->Replace(
      std::vector<provider::Message>{message("user", "hello"), message("assistant", "hi there")});
  auto m = sizedChat(d.Build(), 80, 24);
  base::FakeClock clock;
  // The chat takes its time from this clock, which moves only on Advance. The name worked out here
  // is therefore the one the command uses, without a race at the turn of a second.
  m->clock = &clock;
  const std::string name = exportFileName(clock.Now());
  const fs::path want = fs::path(d.Workspace()) / name;
  // An older export of the same second is replaced.
  std::ofstream(want) << "stale text that is longer than the new document ...........\n";
  fs::permissions(want, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(answer(*m, "/export"),
            (std::vector<std::string>{echoOf("/export"),
                                      noticeOf("session exported to " + want.string())}));
  EXPECT_EQ(fileText(want),
            "# kestovan session\n\n## User\n\nhello\n\n## Assistant\n\nhi there\n\n");
  EXPECT_TRUE(RE2::FullMatch(name, R"(session-\d{8}-\d{6}\.md)")) << name;

  // A new file gets mode 0644.
  clock.Advance(std::chrono::seconds(1));
  // The umask belongs to the whole process, so the old value is kept and put back right after the
  // command. It is fixed because it changes the result: 0644 under 022 stays 0644, but under 077
  // it would become 0600.
  const mode_t old = umask(022);
  m->runSlashCommand("/export");
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((fs::path(d.Workspace()) / exportFileName(clock.Now())).c_str(), &st), 0);
  // st_mode also holds the file type, which the mask 0777 removes.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ChatInfoControllerTest, AFailedExportWriteIsANotice) {
  d.sess->Replace(std::vector<provider::Message>{message("user", "hello")});
  control::Parts p = d.Base();
  // The workspace root names a folder that is not created, so opening the export file fails there.
  p.WorkspaceRoot = (fs::path(d.dir.path()) / "gone").string();
  auto m = sizedChat(d.Build(std::move(p)), 80, 24);
  const std::vector<std::string> blocks = answer(*m, "/export");
  ASSERT_EQ(blocks.size(), 2u);
  // This chat keeps its own clock, so the file name is not known in advance. The test checks the
  // text before it and the system's reason separately.
  EXPECT_TRUE(
      blocks[1].starts_with(noticeOf("export: open " + (fs::path(d.dir.path()) / "gone").string())))
      << blocks[1];
  EXPECT_NE(blocks[1].find("no such file or directory"), std::string::npos) << blocks[1];
}

TEST_F(ChatInfoControllerTest, StatusAndMcpListWithAController) {
  auto m = sizedChat(d.Build(), 80, 24);
  const std::vector<std::string> blocks = answer(*m, "/status");
  ASSERT_EQ(blocks.size(), 2u);
  const std::vector<std::string> lines = tui::SplitLines(blocks[1]);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Session status");
  EXPECT_EQ(lines[1], "  mode       " + m->modeTagText());
  // Every row: two blanks, a known label padded to 11 columns, a value.
  const std::vector<std::string> labels = {"mode",  "model", "context", "profile", "effort",
                                           "cache", "git",   "jobs",    "balance", "mouse"};
  // Row 0 is the title. Each other row has 2 blanks and an 11-column label, so it must be longer
  // than 13 to hold a value, and that check also keeps the substr calls in range. For "mode" the
  // blanks are 2 + 7 = 9, which equals 13 - 4.
  for (size_t i = 1; i < lines.size(); i++) {
    ASSERT_GT(lines[i].size(), 13u) << lines[i];
    const std::string label(base::TrimSpace(lines[i].substr(2, 11)));
    EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << lines[i];
    EXPECT_EQ(lines[i].substr(0, 2) + lines[i].substr(2 + label.size(), 11 - label.size()),
              std::string(13 - label.size(), ' '))
        << lines[i];
  }
  EXPECT_EQ(answer(*m, "/mcp list"),
            (std::vector<std::string>{
                echoOf("/mcp list"),
                noticeOf("no MCP servers configured — add a [[plugins]] entry in kestovan.toml")}));
  EXPECT_EQ(answer(*m, "/mcp rm nothing").size(), 2u);
  // These commands are answered locally; not one of them may reach the model.
  EXPECT_EQ(d.Requests().size(), 0u);
}

// What "/mcp add" shows from its start to the end of its deferred start-up, with the refusal of
// a second add tried while the first one runs.
std::vector<std::string> chatInfoAddAnswer(chatTUI& m, std::string_view line) {
  // The blocks come in a fixed order: 0 the echo, 1 "connecting", 2 the refusal of the second add,
  // 3 the outcome. The refusal is checked and removed, so a caller gets three blocks with the
  // outcome at index 2.
  const size_t before = m.transcript.size();
  const tui::Cmd cmd = m.runSlashCommand(line);
  EXPECT_TRUE(m.mcpActionPending) << line;
  // The subcommand is called directly, so this attempt adds a notice but no echo. It has to come
  // before runFuncs, while the first add is still pending, and an empty command shows that nothing
  // was started.
  EXPECT_EQ(m.runMCPSubcommand("/mcp add other prog").kind(), tui::Cmd::Kind::kNone);
  const std::vector<tui::Msg> msgs = runFuncs(cmd);
  EXPECT_EQ(msgs.size(), 1u) << line;
  // The pending flag is cleared when the chat handles the result message, not when the deferred
  // work ends, so the message must be passed to Update.
  for (const tui::Msg& msg : msgs) m.Update(msg);
  EXPECT_FALSE(m.mcpActionPending) << line;
  std::vector<std::string> shown = blocksSince(m, before);
  EXPECT_GE(shown.size(), 3u);
  // The ASSERT macros need a function that returns void, so the size is tested again here before
  // index 2 is used.
  if (shown.size() >= 3) {
    EXPECT_EQ(shown[2], noticeOf("mcp: wait for the current server action to finish"));
    shown.erase(shown.begin() + 2);
  }
  return shown;
}

// "/mcp add" saves the server globally and connects it in the running session, over the
// reference MCP server, off the update loop; a server that cannot start, or a name already
// declared (by a plugin package or the user's own config), is a notice and nothing is saved.
TEST(ChatInfoMCPAddTest, AddSavesAndConnects) {
  const std::string server = control::mcp_testing::EverythingProgram();
  if (!mcp::isExecutableFile(server)) GTEST_FAIL() << "mcp-server-everything is missing";
  control::ControllerDriver d;
  control::mcp_testing::Environment env{d.dir.path()};
  config::InstalledPluginPackage pkg{.Name = "pk", .Root = d.dir.path() + "/pk"};
  pkg.MCPServers["pkgsrv"] = {.Command = "pkgprog"};
  // The loader is global and answers for any path with the package declared above. The lambda
  // refers to pkg by reference, so the previous loader, returned here, must be put back before
  // this test ends.
  const config::InstalledPluginPackageLoader previous = config::SetInstalledPluginPackageLoader(
      [&](const std::string&) { return config::InstalledPluginPackages{.Packages = {pkg}}; });
  // The controller and the capability runtime share this one host. That is why HasClient on it
  // tells whether "/mcp add" really connected a server in the running session.
  auto host = mcp::NewHost(mcp::HostOptions{.SkipPersistence = true});
  control::Parts p = d.Base();
  p.MCPHost = host;
  p.CapabilityRuntime =
      agent::NewMCPCapabilityRuntime(base::Background(), host, {}, d.tools, nullptr);
  auto m = sizedChat(d.Build(std::move(p)), 80, 24);
  const std::string userFile = env.home + "/config.toml";

  // The words after "--" are the command to start. The program does not exist, so the failure
  // comes from the launch in the deferred part, after "connecting" is already on screen.
  const std::vector<std::string> gone =
      chatInfoAddAnswer(*m, "/mcp add gone -- " + d.dir.path() + "/no-such-server");
  ASSERT_EQ(gone.size(), 3u);
  EXPECT_EQ(gone[1], noticeOf("connecting gone\u2026"));
  // The connect's own error (its folder masked like a token).
  EXPECT_THAT(gone[2], ::testing::StartsWith(noticeOf("mcp add: MCP startup launch failed ")));
  EXPECT_THAT(gone[2], ::testing::EndsWith("/no-such-server: no such file or directory"));
  EXPECT_FALSE(host->HasClient("gone"));

  const std::vector<std::string> taken = chatInfoAddAnswer(*m, "/mcp add pkgsrv -- prog");
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[2], noticeOf("mcp add: MCP server \"pkgsrv\" is already configured; remove it "
                               "first or choose another name"));
  EXPECT_FALSE(host->HasClient("pkgsrv"));
  // Neither the failed start nor the refused name may leave an entry in the user's config.
  EXPECT_EQ(fileText(userFile), "");

  // The quotes keep the program path together as one word even if it contains blanks; "stdio"
  // after it becomes the server's only argument, which is checked in the saved entry below.
  const std::vector<std::string> added =
      chatInfoAddAnswer(*m, "/mcp add ev -- '" + server + "' stdio");
  ASSERT_EQ(added.size(), 3u);
  EXPECT_THAT(added[2], ::testing::StartsWith(noticeOf("connected ev \u2014 ")));
  EXPECT_THAT(added[2],
              ::testing::EndsWith(" tools, saved to global config (available next message)"));
  // The ending checked above would also fit a count of zero, so that case is excluded here.
  EXPECT_THAT(added[2], ::testing::Not(::testing::HasSubstr("\u2014 0 tools")));
  EXPECT_TRUE(host->HasClient("ev"));
  EXPECT_EQ(m->host, d.ctl->Host());
  // Saved as the user's own server, switched on for later sessions.
  base::Result<config::Config> cfg = config::LoadForRoot(d.Workspace());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const auto ev = std::find_if(cfg->plugins.begin(), cfg->plugins.end(),
                               [](const config::PluginEntry& e) { return e.name == "ev"; });
  ASSERT_NE(ev, cfg->plugins.end());
  EXPECT_EQ(ev->source, config::MCPSourceUserConfig);
  EXPECT_EQ(ev->args, std::vector<std::string>{"stdio"});
  // Only a value of false fails here, so the entry need not state a start setting to count as
  // switched on. The activation store is asked separately, for this workspace and this entry.
  EXPECT_NE(ev->auto_start, false);
  auto on = config::DefaultMCPActivationStore()->IsEnabled(d.Workspace(), *ev);
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(*on);

  // A second add of a name the user's own config declares is refused like the command line's:
  // the saved entry stays as it was and the running server keeps its tools.
  const std::string savedBefore = fileText(userFile);
  const std::vector<std::string> again = chatInfoAddAnswer(*m, "/mcp add ev -- other-prog");
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[2], noticeOf("mcp add: MCP server \"ev\" is already configured; remove it "
                               "first or choose another name"));
  EXPECT_EQ(fileText(userFile), savedBefore);
  EXPECT_THAT(savedBefore, ::testing::Not(::testing::HasSubstr("other-prog")));
  EXPECT_TRUE(host->HasClient("ev"));

  // A result from a controller that was replaced meanwhile applies nothing here.
  control::ControllerDriver other;
  // The message is built by hand with the controller of a second driver, so its ctrl differs from
  // the one this chat holds.
  mcpAddDoneMsg late{.ctrl = other.Build(), .name = "late", .tools = 2};
  // No add was started for this message, so the flag is set by hand. Even a result that is
  // otherwise not applied must clear it, or every later server action would be told to wait.
  m->mcpActionPending = true;
  m->Update(late);
  EXPECT_FALSE(m->mcpActionPending);
  EXPECT_EQ(blocksSince(*m, m->transcript.size() - 1)[0],
            noticeOf("mcp add: saved late to global config on a replaced session; use /mcp "
                     "connect late to connect it here"));
  EXPECT_FALSE(host->HasClient("late"));

  config::SetInstalledPluginPackageLoader(previous);
  // The controller uses the host, so it is closed first.
  d.ctl->Close();
  host->Close();
}

}  // namespace
}  // namespace kestovan::cli
