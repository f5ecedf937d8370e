// The chat's text views and the MCP import picker: the status report's widths, the picker's keys,
// its deferred import and its frame, the help sections and their limits, the hook table with the
// skipped project hooks and the trust grant, memory, output styles and the plugin subcommands.
#include "cli/chat_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/unicode.h"
#include "cli/cards.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/complete.h"
#include "cli/mcp_manager.h"
#include "cli/slash_registry.h"
#include "cli/theme.h"
#include "config/config.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "control/mcp_testing.h"
#include "hook/config.h"
#include "hook/runner.h"
#include "i18n/i18n.h"
#include "memory/memory.h"
#include "memory/set.h"
#include "pluginpkg/state.h"
#include "testsupport/temp_dir.h"
#include "trust/trust.h"
#include "tui/golden_testing.h"
#include "tui/style.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::echoLine;
using testing::key;
using testing::noticeLine;
using testing::plainBlocksFrom;
using testing::runFuncs;
using testing::sizedChat;
using testing::slashAnswer;
using testing::typed;

// Reads the file through stream-buffer iterators, so blanks and line ends are kept. A path that
// cannot be opened gives an empty string, not an error, so a missing file shows up as a failed
// find in the caller.
std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parent directories are made first because an output stream creates the file but not its
// directories. An existing file is replaced, and the temporary stream closes at the end of the
// statement, so the text is on disk before the next line reads it.
void writeFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The count must not be negative: the cast would turn it into a huge size. With the plain letters
// used here, one character is one cell, so the width sums in the tests can be written as counts.
std::string repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

// ---- MCP status -------------------------------------------------------------------------------

std::string plainStatus(int width, const std::vector<mcp::ServerStatus>& servers,
                        const std::vector<mcp::Prompt>& prompts = {},
                        const std::vector<mcp::Resource>& resources = {},
                        const std::vector<mcp::Failure>& failures = {}) {
  // Colours are stripped so that the expectations compare text and layout alone.
  return tui::StripAnsi(renderMCPStatus(width, servers, prompts, resources, failures));
}

TEST(MCPStatusTest, ServerLinesAndCounts) {
  // The tool count does come from the status: Tools = 5 is shown although ToolList is empty.
  // Prompts and resources are counted from the separate lists, which is why Prompts = 9 in the
  // next case is shown as 1 prompt.
  EXPECT_EQ(plainStatus(80, {{.Name = "files", .Transport = "stdio", .Tools = 5}}),
            "MCP servers (1)\n"
            "    ✓ files (stdio)  5 tools · 0 prompts · 0 resources");
  // The counts come from the lists, not from the status's own counters; one of each is singular.
  EXPECT_EQ(plainStatus(80, {{.Name = "kb", .Transport = "http", .Tools = 1, .Prompts = 9}},
                        {{.Name = "ask", .Server = "kb"}}, {{.Server = "kb", .URI = "note:a"}}),
            "MCP servers (1)\n"
            "    ✓ kb (http)  1 tool · 1 prompt · 1 resource\n"
            "      prompts\n"
            "      /ask\n"
            "      resources\n"
            "      @kb:note:a");
  // Owners of prompts without a status come after the servers, in byte order.
  EXPECT_EQ(plainStatus(80, {{.Name = "b", .Transport = "stdio"}},
                        {{.Name = "p", .Server = "zeta"}, {.Name = "q", .Server = "alpha"}}),
            "MCP servers (1)\n"
            "    ✓ b (stdio)  0 tools · 0 prompts · 0 resources\n"
            "    ✓ alpha (unknown)  0 tools · 1 prompt · 0 resources\n"
            "      prompts\n"
            "      /q\n"
            "    ✓ zeta (unknown)  0 tools · 1 prompt · 0 resources\n"
            "      prompts\n"
            "      /p");
  // Tools with an unusable schema are counted and listed.
  EXPECT_EQ(
      plainStatus(80, {{.Name = "s",
                        .Transport = "stdio",
                        .Tools = 2,
                        .ToolList = {{.Name = "ok"}, {.Name = "bad", .SchemaError = "nope"}}}}),
      "MCP servers (1)\n"
      "    ✓ s (stdio)  2 tools · 0 prompts · 0 resources · 1 unavailable tool\n"
      "      unavailable tools\n"
      "      bad  nope");
}

// Failed servers are not part of the heading's count, which stays at 0 here. Line breaks and tabs
// inside an error become single blanks, an empty transport reads as unknown, and an escape
// character is replaced by a visible sign so that it cannot reach the terminal.
TEST(MCPStatusTest, FailuresOnlyOnOneLine) {
  // The whole detail is made one line, so the two blanks after the transport become one.
  EXPECT_EQ(plainStatus(80, {}, {}, {},
                        {{.Name = "web", .Transport = "", .Error = "connect:\n  refused\tnow"},
                         {.Name = "db", .Transport = "stdio", .Error = "exit \x1b[31m1"}}),
            "MCP servers (0)\n"
            "    ! web (unknown) connect: refused now\n"
            "    ! db (stdio) exit ␛[31m1");
  // A long error is what gets cut, to the width less three cells; the name keeps up to a third
  // of the width.
  struct tc {
    std::string name;
    std::string want;
  };
  // With width 40 the row may fill 37 cells. "    ! web (http) " takes 17, leaving 20 for the
  // error: 19 letters and the ellipsis. A 30-letter name is held to 40 / 3 = 13 cells, so the
  // prefix takes 27 and 10 are left: 9 letters and the ellipsis.
  for (const tc& c : std::vector<tc>{
           {"web", "    ! web (http) " + repeat('e', 40 - 3 - 17 - 1) + "…"},
           {repeat('n', 30),
            "    ! " + repeat('n', 12) + "… (http) " + repeat('e', 40 - 3 - 27 - 1) + "…"},
       }) {
    const std::string text = plainStatus(
        40, {}, {}, {}, {{.Name = c.name, .Transport = "http", .Error = repeat('e', 80)}});
    // Row 0 is the heading, so the single failure is row 1.
    EXPECT_EQ(tui::SplitLines(text)[1], c.want) << c.name;
  }
}

// A label is cut in the middle, which keeps both its start and its end, while a description is cut
// at its end. The description is dropped altogether when too little room would be left for it.
TEST(MCPStatusTest, ItemWidths) {
  const std::string label = repeat('a', 60);
  const std::string desc = repeat('b', 60);
  struct tc {
    int available;  // the width less the six-space indent
    std::string want;
  };
  // The parts add up to the room available: 38 + 2 + 40 = 80 and 16 + 2 + 12 = 30. At 29, a
  // 16-cell label and the two-blank gap would leave only 11 cells, so the description goes and the
  // label takes all 29, as 14 + 1 + 14.
  for (const tc& c : std::vector<tc>{
           // Label 38, description 40.
           {80, repeat('a', 18) + "…" + repeat('a', 19) + "  " + repeat('b', 39) + "…"},
           // Label 16, description 12.
           {30, repeat('a', 7) + "…" + repeat('a', 8) + "  " + repeat('b', 11) + "…"},
           // The label alone.
           {29, repeat('a', 14) + "…" + repeat('a', 14)},
           // Room for 13 cells of description: shown.
           {31, repeat('a', 7) + "…" + repeat('a', 8) + "  " + repeat('b', 12) + "…"},
       }) {
    std::string out;
    // The function takes the full width, so the six cells of the indent are added back.
    writeMCPItem(out, c.available + 6, "      ", label, desc);
    EXPECT_EQ(tui::StripAnsi(out), "      " + c.want + "\n") << c.available;
  }
  // No description: the label takes the whole room.
  std::string out;
  // The room is again 80 cells, but with no description to share it the 60-letter label stays
  // whole instead of being cut to 38.
  writeMCPItem(out, 86, "      ", label, "");
  EXPECT_EQ(out, "      " + label + "\n");
}

TEST(MCPStatusTest, ListsShowSixThenAMoreLine) {
  std::vector<mcp::Prompt> prompts;
  for (int i = 1; i <= 8; i++) {
    prompts.push_back({.Name = "p" + std::to_string(i), .Server = "s", .Description = "d"});
  }
  // The text beside a resource depends on what it has. A name wins over the description; without a
  // name the description is used, followed by the MIME type in brackets; with neither, the MIME
  // type stands alone. Blanks around names and descriptions are trimmed.
  const std::vector<std::string> lines = tui::SplitLines(plainStatus(
      80, {{.Name = "s", .Transport = "stdio"}}, prompts,
      {{.Server = "s", .URI = "note:a", .Description = " Guide ", .MimeType = "text/markdown"},
       {.Server = "s", .URI = "x", .Name = " Named ", .Description = "unused"},
       {.Server = "s", .URI = "y", .MimeType = "image/png"}}));
  // The heading, the server row, the prompts title, six prompts, the line for the other two, the
  // resources title and three resources: 1 + 1 + 1 + 6 + 1 + 1 + 3 = 14.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[1], "    ✓ s (stdio)  0 tools · 8 prompts · 3 resources");
  EXPECT_EQ(lines[2], "      prompts");
  EXPECT_EQ(lines[3], "      /p1  d");
  EXPECT_EQ(lines[8], "      /p6  d");
  EXPECT_EQ(lines[9], "      +2 more prompts");
  EXPECT_EQ(lines[10], "      resources");
  EXPECT_EQ(lines[11], "      @s:note:a  Guide [text/markdown]");
  EXPECT_EQ(lines[12], "      @s:x  Named");
  EXPECT_EQ(lines[13], "      @s:y  image/png");
}

TEST(MCPStatusTest, NarrowWidthsKeepAtLeastOneCell) {
  for (int width : {0, 1, 10}) {
    const std::string text =
        plainStatus(width, {{.Name = "a-long-server-name", .Transport = "stdio", .Tools = 3}});
    const std::vector<std::string> lines = tui::SplitLines(text);
    ASSERT_EQ(lines.size(), 2u) << width;
    // A width of 0 leaves the row uncut, whereas 1 and 10 shrink the name to a lone ellipsis. The
    // transport stays whole even where the row is then wider than asked for.
    if (width == 0) {
      EXPECT_EQ(lines[1], "    ✓ a-long-server-name (stdio)  3 tools · 0 prompts · 0 resources");
    } else {
      // Only the start is compared, so the cut of the counts after the transport is left open.
      EXPECT_TRUE(lines[1].starts_with("    ✓ … (stdio)")) << lines[1];
    }
  }
}

// ---- MCP import -------------------------------------------------------------------------------

config::MCPImportCandidate candidate(std::string name, bool recommended,
                                     std::vector<std::string> reasons) {
  config::MCPImportCandidate c;
  c.Entry.name = std::move(name);
  // The standard "false" program exits at once with a failure, so a server with this command can
  // be imported but does not connect. The import summary below relies on that when it counts
  // failures.
  c.Entry.command = "false";
  c.Recommended = recommended;
  c.Reasons = std::move(reasons);
  return c;
}

// The set covers both starting states of a tick and both padding cases. Only the first entry is
// recommended, so only it starts ticked, and the second name has 41 code points, more than the
// 34-wide name column.
std::vector<config::MCPImportCandidate> threeCandidates() {
  return {candidate("context7", true, {"recommended", "auth/env"}),
          candidate("chrome-devtools-mcp-with-a-very-long-name", false, {"browser/heavy"}),
          candidate("broken", false, {"candidate"})};
}

// Sets the picker directly instead of going through the slash command, so no configuration is read
// from disk. A picker that is already open is replaced, and its cursor and ticks start afresh.
void openPicker(chatTUI& m, std::vector<config::MCPImportCandidate> candidates) {
  m.mcpImport = std::make_shared<mcpImportPicker>(newMCPImportPicker(std::move(candidates)));
}

TEST(MCPImportTest, KeysMoveTickAndClose) {
  auto m = sizedChat(nullptr, 100, 30);
  openPicker(*m, threeCandidates());
  EXPECT_EQ(m->mcpImport->checked, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(m->mcpImport->cursor, 0);

  // Both upward keys are tried at the top row: the cursor stops there and does not wrap to the
  // last row.
  m->Update(key("k"));
  m->Update(key("up"));
  EXPECT_EQ(m->mcpImport->cursor, 0);
  // A typed blank and the named space key must act alike, since the same key press can arrive in
  // either form. The first clears the tick on row 0 and the second sets it again.
  m->Update(typed(" "));
  EXPECT_EQ(m->mcpImport->checked[0], false);
  m->Update(key("space"));
  EXPECT_EQ(m->mcpImport->checked[0], true);
  // Four steps down from row 0 in a list of three stop at row 2, so the bottom does not wrap
  // either.
  for (const char* k : {"j", "down", "j", "down"}) m->Update(key(k));
  EXPECT_EQ(m->mcpImport->cursor, 2);
  // Other keys, capitals included, do nothing.
  for (const char* k : {"J", "x", "tab", "left"}) m->Update(key(k));
  EXPECT_EQ(m->mcpImport->cursor, 2);
  EXPECT_EQ(m->mcpImport->checked, (std::vector<bool>{true, false, false}));
  m->Update(key("space"));
  EXPECT_EQ(m->mcpImport->checked, (std::vector<bool>{true, false, true}));

  for (const char* close : {"esc", "ctrl+c"}) {
    // The picker is opened anew in each round because the key before has closed it.
    openPicker(*m, threeCandidates());
    const size_t before = m->transcript.size();
    m->Update(key(close));
    EXPECT_FALSE(m->mcpImport) << close;
    // Cancelling is silent: the transcript gets no new block.
    EXPECT_EQ(m->transcript.size(), before) << close;
  }
}

TEST(MCPImportTest, EnterRefusalsCloseThePicker) {
  auto m = sizedChat(nullptr, 100, 30);
  auto enter = [&](std::vector<config::MCPImportCandidate> cands) {
    openPicker(*m, std::move(cands));
    // The transcript only grows here, so its size before the key marks where the new blocks start.
    const size_t before = m->transcript.size();
    // The key handler is called directly, not through Update, so that the command it returns can
    // be checked. A refusal must not leave work behind to run later.
    tui::Cmd cmd = m->handleMCPImportKey(key("enter"));
    EXPECT_FALSE(m->mcpImport);
    EXPECT_TRUE(runFuncs(cmd).empty());
    return plainBlocksFrom(*m, before);
  };
  // A candidate that is not recommended starts unticked, so Enter finds no selection. There is no
  // session either, yet the notice is about the selection, which shows that this check comes
  // first.
  EXPECT_EQ(enter({candidate("a", false, {"candidate"})}),
            std::vector<std::string>{noticeLine("mcp import: nothing selected")});
  // The ticked first candidate passes the selection check, so the missing session is what stops
  // the import.
  EXPECT_EQ(enter(threeCandidates()),
            std::vector<std::string>{noticeLine("mcp: no active session")});
}

// Members are built from top to bottom and destroyed in reverse. The environment needs the
// directory's path, so the directory must stay above it, and it then also outlives the environment
// and the driver.
class MCPImportControllerTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"kestovan-mcpimport-"};
  control::mcp_testing::Environment env{dir.path()};
  control::ControllerDriver d;
};

// Enter only prepares the import. The work runs when the returned command is run, and the chat's
// state changes when the resulting message reaches Update. The test keeps these three moments
// apart so that it can look at the chat in between.
TEST_F(MCPImportControllerTest, EnterImportsAsOneDeferredCommand) {
  auto m = sizedChat(d.Build(), 100, 30);
  openPicker(*m, threeCandidates());
  m->Update(key("j"));
  m->Update(key("j"));
  m->Update(key("space"));  // "broken" too
  size_t before = m->transcript.size();
  tui::Cmd cmd = m->handleMCPImportKey(key("enter"));
  EXPECT_FALSE(m->mcpImport);
  // The flag is set by the key press itself, before the command has run, so that nothing can slip
  // in between the two.
  EXPECT_TRUE(m->mcpActionPending);
  // The two are the recommended server, ticked from the start, and the one ticked by hand on row
  // 2.
  EXPECT_EQ(plainBlocksFrom(*m, before),
            std::vector<std::string>{noticeLine("importing 2 selected MCP servers…")});

  // While it runs, another import waits, and a runtime switch (it would replace the controller
  // the import acts on) is refused.
  openPicker(*m, threeCandidates());
  before = m->transcript.size();
  // The second Enter gives no command, so the two imports cannot overlap.
  EXPECT_TRUE(runFuncs(m->handleMCPImportKey(key("enter"))).empty());
  EXPECT_EQ(
      plainBlocksFrom(*m, before),
      std::vector<std::string>{noticeLine("mcp: wait for the current server action to finish")});
  // Counts calls of the builder, which shows that the switch is turned away before it starts to
  // build and not merely reported as failed.
  int builds = 0;
  m->buildController = [&](const controllerBuildSpec&, std::vector<provider::Message>, std::string,
                           std::shared_ptr<control::SessionAPI>)
      -> base::Result<std::shared_ptr<control::SessionAPI>> {
    ++builds;
    return base::Fail(base::NewError("not expected"));
  };
  EXPECT_TRUE(m->runtimeSwitchBusy());
  EXPECT_EQ(slashAnswer(*m, "/model a/m2"),
            (std::vector<std::string>{echoLine("/model a/m2"),
                                      noticeLine(i18n::Current()->ModelSwitchBusy)}));
  EXPECT_EQ(builds, 0);
  EXPECT_FALSE(m->modelSwitchPending);

  // An open manager shows the imported servers once the message is applied.
  m->openMCPManager("");
  // The manager is opened before the import has run, so its snapshot is older than the import.
  // Only a refresh when the message is applied can bring in the new names.
  ASSERT_TRUE(m->mcp);
  auto managerHas = [&](std::string_view name) {
    return std::ranges::any_of(m->mcp->snapshot.servers,
                               [&](const mcpServerView& s) { return s.Name == name; });
  };
  EXPECT_FALSE(managerHas("context7"));

  // Runs the import now and collects its message. The chat does not know the result until the
  // message is passed to Update below.
  const std::vector<tui::Msg> msgs = runFuncs(cmd);
  ASSERT_EQ(msgs.size(), 1u);
  // Cleared so that the comparison after Update proves that the message handler took the host from
  // the controller, and that it was not simply left over.
  m->host = nullptr;
  before = m->transcript.size();
  m->Update(msgs[0]);
  EXPECT_FALSE(m->mcpActionPending);
  EXPECT_FALSE(m->runtimeSwitchBusy());
  EXPECT_EQ(m->host, d.ctl->Host());
  EXPECT_TRUE(managerHas("context7"));
  EXPECT_TRUE(managerHas("broken"));
  // Closes the manager so that the steps below act on the chat without it.
  m->mcp.reset();
  // Added and failed overlap: both servers were written to the configuration, and both then failed
  // to connect. A failed connection does not undo the import.
  EXPECT_EQ(plainBlocksFrom(*m, before),
            std::vector<std::string>{
                noticeLine("imported 2 selected MCP servers from cc-switch (2 added, 0 updated, 0 "
                           "connected, 2 failed, 0 skipped)")});
  const std::string user = fileText(fs::path(env.home) / "config.toml");
  EXPECT_NE(user.find("context7"), std::string::npos) << user;
  EXPECT_NE(user.find("broken"), std::string::npos) << user;
  // The unticked candidate must not reach the user's configuration.
  EXPECT_EQ(user.find("chrome-devtools"), std::string::npos) << user;

  // A runtime switch under way refuses the import.
  m->modelSwitchPending = true;
  openPicker(*m, threeCandidates());
  before = m->transcript.size();
  // This is the other half of the mutual exclusion: an import blocks a switch, and a switch blocks
  // an import. The flag is set by hand, so no real switch is needed.
  EXPECT_TRUE(runFuncs(m->handleMCPImportKey(key("enter"))).empty());
  EXPECT_EQ(plainBlocksFrom(*m, before),
            std::vector<std::string>{noticeLine("wait for the current runtime switch to finish")});
  m->modelSwitchPending = false;

  // A failed import clears the flag and says why, credentials masked.
  m->mcpActionPending = true;
  before = m->transcript.size();
  // The message is built by hand, so the flag had to be set by hand as well. Its error carries
  // both a terminal escape and a key in a query string, since the notice has to deal with both.
  m->Update(tui::Msg(mcpImportDoneMsg{
      .ctrl = d.ctl, .err = base::Errorf("locked \x1b[2J https://h/?api_key=sk-secret123")}));
  EXPECT_FALSE(m->mcpActionPending);
  const std::vector<std::string> failed = plainBlocksFrom(*m, before);
  ASSERT_EQ(failed.size(), 1u);
  // The comparison stops at "api_key=" so that the form of the mask stays open. The check after it
  // makes sure that the key itself is gone.
  EXPECT_TRUE(failed[0].starts_with(noticeLine("mcp import: locked ␛[2J https://h/?api_key=")))
      << failed[0];
  EXPECT_EQ(failed[0].find("sk-secret123"), std::string::npos) << failed[0];

  // The controller was replaced while the import ran: the new one keeps its own host.
  control::ControllerDriver next;
  m->ctrl = next.Build();
  // A null host makes a wrong adoption visible: if the handler took the old controller's host, it
  // would no longer be null.
  m->host = nullptr;
  m->mcpActionPending = true;
  before = m->transcript.size();
  // The message names the controller that ran the import, which differs from the chat's present
  // one. The pending flag is still cleared and the result still reported, or the chat would stay
  // blocked for good.
  m->Update(tui::Msg(mcpImportDoneMsg{.ctrl = d.ctl, .counts = {.Imported = 1, .Added = 1}}));
  EXPECT_FALSE(m->mcpActionPending);
  EXPECT_EQ(m->host, nullptr);
  EXPECT_EQ(plainBlocksFrom(*m, before),
            std::vector<std::string>{
                noticeLine("imported 1 selected MCP servers from cc-switch (1 added, 0 updated, 0 "
                           "connected, 0 failed, 0 skipped)")});
}

TEST_F(MCPImportControllerTest, OpeningReadsTheOtherToolOnlyWithoutAnIsolatedHome) {
  writeFile(fs::path(dir.path()) / "user/.cc-switch/config.json",
            R"({"mcp": {"servers": {"fetch": {"server": {"command": "uvx", "args": ["fetch"]},
                "apps": {"kestovan": true}}}}})");
  // No controller is needed to open the picker; one is needed only when Enter starts the import.
  auto m = sizedChat(nullptr, 100, 30);
  // KESTOVAN_HOME set: nothing is read.
  EXPECT_EQ(slashAnswer(*m, "/mcp import"),
            (std::vector<std::string>{echoLine("/mcp import"),
                                      noticeLine("mcp import: no candidates found")}));
  EXPECT_FALSE(m->mcpImport);

  base::env::Unset("KESTOVAN_HOME");
  // An active completion is put in place so that the check below shows that opening the picker
  // closes it. Otherwise both would be waiting for keys.
  m->completion = std::make_shared<completionState>();
  m->completion->active = true;
  // Only the echo is added, with no notice: the answer is the picker itself.
  EXPECT_EQ(slashAnswer(*m, "/mcp import"), std::vector<std::string>{echoLine("/mcp import")});
  ASSERT_TRUE(m->mcpImport);
  EXPECT_FALSE(m->completion->active);
  ASSERT_EQ(m->mcpImport->candidates.size(), 1u);
  EXPECT_EQ(m->mcpImport->candidates[0].Entry.name, "fetch");
  EXPECT_EQ(m->mcpImport->checked, std::vector<bool>{true});
}

// What an outside program (the opener, the editor) reports: the target and the error shown on
// one line with credentials masked.
TEST(MCPExternalDoneTest, NoticesAreSanitisedAndRedacted) {
  auto m = sizedChat(nullptr, 100, 30);
  struct tc {
    mcpExternalDoneMsg msg;
    std::string wantStart;
  };
  // The first message has no error, so the notice shows the target. The second has one, and the
  // notice shows it in place of the path. Both forms carry a key and an escape sequence, so
  // neither way can skip the cleaning.
  for (const tc& c : std::vector<tc>{
           {{"authorization page", "https://auth.example/?api_key=sk-secret123\x1b[2J", {}},
            "authorization page: https://auth.example/?api_key="},
           {{"edit config", "/tmp/c.toml",
             base::NewError("open https://h/?api_key=sk-secret123 failed\x1b[2J")},
            "edit config: open https://h/?api_key="},
       }) {
    const size_t before = m->transcript.size();
    m->Update(tui::Msg(c.msg));
    const std::vector<std::string> got = plainBlocksFrom(*m, before);
    ASSERT_EQ(got.size(), 1u) << c.wantStart;
    EXPECT_TRUE(got[0].starts_with(noticeLine(c.wantStart))) << got[0];
    EXPECT_EQ(got[0].find("sk-secret123"), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find('\x1b'), std::string::npos) << got[0];
  }
}

TEST(MCPImportTest, GoldenFrame) {
  auto m = sizedChat(nullptr, 72, 30);
  withThemeOverride theme(buildCLITheme("dark", ""));
  // The colour profile is shared by the whole process, so it is set back after the golden
  // comparison. The steps in between use EXPECT, not ASSERT, so a mismatch does not return early
  // and leave colours on for later tests.
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  openPicker(*m, threeCandidates());
  // Moves the cursor off the ticked first row, so the frame shows the tick and the cursor mark on
  // different rows.
  m->Update(key("j"));
  const std::string text = m->renderMCPImport();
  // The screen has as many rows as the text and the same 72 columns as the chat, so the whole
  // frame fits on it.
  tui::termtest::TermScreen screen(static_cast<int>(tui::SplitLines(text).size()), 72);
  screen.Feed(tui::termtest::TerminalLines(text));
  EXPECT_TRUE(tui::termtest::MatchesGolden(
      screen.StyledRows(), fs::path(KESTOVAN_FIXTURES) / "chat_views" / "mcp-import.golden"));
  tui::SetColorProfile(tui::ColorProfile::kNone);

  // Plain: names padded to 34 code points, a longer one pushes its reasons out.
  const std::vector<std::string> lines = tui::SplitLines(tui::StripAnsi(m->renderMCPImport()));
  // Drops the blanks that fill a row up to the panel's width, so the titles can be compared
  // exactly.
  auto row = [&](size_t i) {
    std::string l = lines[i];
    while (l.ends_with(' ')) l.pop_back();
    return l;
  };
  ASSERT_EQ(lines.size(), 8u);  // within the panel's rules
  EXPECT_EQ(row(1), " Import MCP from cc-switch");
  EXPECT_EQ(row(2), " Space select · Enter import · Esc cancel");
  // "context7" has 8 code points, so 26 blanks fill the column and one more separates it from the
  // reasons.
  EXPECT_NE(row(4).find("  [x] context7                           recommended, auth/env"),
            std::string::npos)
      << row(4);
  // The name is already wider than the column, so it gets no padding, just the single separating
  // blank. It is not cut.
  EXPECT_NE(row(5).find("› [ ] chrome-devtools-mcp-with-a-very-long-name browser/heavy"),
            std::string::npos)
      << row(5);
  // Without a picker the renderer gives an empty string, so it can be called whether or not one is
  // open.
  m->mcpImport.reset();
  EXPECT_EQ(m->renderMCPImport(), "");
}

// Padding counts code points, not cells. The two wide characters get two blanks and so fill six
// cells on screen, and a text longer than the column is returned whole.
TEST(MCPImportTest, PadsByCodePoints) {
  EXPECT_EQ(padCodePoints("ab", 4), "ab  ");
  EXPECT_EQ(padCodePoints("日本", 4), "日本  ");
  EXPECT_EQ(padCodePoints("abcdef", 4), "abcdef");
}

// ---- Help ---------------------------------------------------------------------------------------

TEST(HelpTest, SectionsAndLimits) {
  std::vector<command::Command> commands;
  for (int i = 1; i <= 12; i++) {
    commands.push_back(
        {.Name = fmt::format("cmd{:02d}", i), .Description = "does " + std::to_string(i)});
  }
  // The hidden command goes to the front, where it would take the first row if the filter missed
  // it. The expected /cmd01 on that row shows that filtering comes before the limit of eight.
  commands.insert(commands.begin(), {.Name = "alias", .Plugin = "pk", .Hidden = true});
  commands.push_back({.Name = "pk:review", .Description = "Review", .Plugin = "pk"});
  skill::Skill s;
  s.Name = "deep";
  s.Description = "Think hard";
  s.Plugin = "pk";
  s.RunAs = std::string(skill::kRunAsSubagent);
  const std::vector<std::string> lines = tui::SplitLines(tui::StripAnsi(renderHelp(
      120, commands, {s}, {{.Name = "mcp__kb__ask", .Server = "kb", .Description = "Ask"}})));
  // The number of built-ins is asked for, not written down, so a new built-in command does not
  // break the sums below.
  const size_t builtins = builtinSlashHelpItems().size();
  // The header; the built-in title and its items; the custom title, eight items and the line for
  // the rest; two rows each for the skills and the MCP prompts; and the footer.
  ASSERT_EQ(lines.size(), 1 + (1 + builtins) + (1 + 8 + 1) + 2 + 2 + 1);
  EXPECT_EQ(lines[0], "commands");
  EXPECT_EQ(lines[1], "  built-in");
  size_t at = 2 + builtins;
  EXPECT_EQ(lines[at], "  custom");
  EXPECT_EQ(lines[at + 1], "  /cmd01             does 1");
  EXPECT_EQ(lines[at + 8], "  /cmd08             does 8");
  // Thirteen visible commands (the hidden alias is not counted): five more.
  EXPECT_EQ(lines[at + 9], "  +5 more items");
  EXPECT_EQ(lines[at + 10], "  skills");
  // A skill from a plugin is listed under the plugin's name and a colon, so "deep" from "pk"
  // appears as /pk:deep. Its hint also names the plugin.
  EXPECT_EQ(lines[at + 11], "  /pk:deep           plugin pk · subagent · Think hard");
  EXPECT_EQ(lines[at + 12], "  MCP prompts");
  EXPECT_EQ(lines[at + 13], "  /mcp__kb__ask      Ask");
  EXPECT_EQ(lines.back(), "  type a command, or press Tab after / for completion");

  // Nothing but the built-ins: header, that section and the footer.
  const std::vector<std::string> bare = tui::SplitLines(tui::StripAnsi(renderHelp(80, {}, {}, {})));
  EXPECT_EQ(bare.size(), 1 + 1 + builtins + 1);
}

// "/help" fits the transcript's content width, as the other views do.
TEST(HelpTest, RendersAtTheTranscriptWidth) {
  auto m = sizedChat(nullptr, 60, 30);
  m->commands = {{.Name = "long", .Description = repeat('d', 200)}};
  const std::vector<std::string> got = slashAnswer(*m, "/help");
  ASSERT_EQ(got.size(), 2u);
  const int room = m->transcriptContentWidth();
  // The content must be narrower than the window, or the test could not tell which of the two
  // widths the help was drawn for.
  ASSERT_LT(room, 60);
  int widest = 0;
  for (const std::string& l : tui::SplitLines(got[1])) widest = std::max(widest, tui::Width(l));
  // The 200-letter description is sure to be cut, so the widest line must fill the room exactly. A
  // mere upper bound would also accept a view that is drawn too narrow.
  EXPECT_EQ(widest, room) << got[1];
}

TEST(HelpTest, Hints) {
  struct tc {
    std::string plugin, runAs, description, want;
  };
  // The parts are joined by a dot between blanks, and an empty part leaves no separator behind. Of
  // the two run modes tried, only "subagent" is named; "inline" adds nothing.
  for (const tc& c : std::vector<tc>{
           {"", "", "Tidy", "Tidy"},
           {"", "subagent", "Tidy", "subagent · Tidy"},
           {"", "subagent", "", "subagent"},
           {"pk", "", "", "plugin pk"},
           {"pk", "inline", "Tidy", "plugin pk · Tidy"},
           {"pk", "subagent", "Tidy", "plugin pk · subagent · Tidy"},
       }) {
    skill::Skill s;
    s.Plugin = c.plugin;
    s.RunAs = c.runAs;
    s.Description = c.description;
    EXPECT_EQ(skillHelpHint(s), c.want) << c.plugin << "/" << c.runAs;
  }
}

TEST(HelpTest, HintsAreCutToTheWidthAndOutsideTextIsSanitised) {
  std::vector<command::Command> commands{{.Name = "x\x1b[31m", .Description = repeat('d', 100)}};
  // Stripping happens after rendering, so an escape sequence passed through unchanged would vanish
  // here and leave a plain "/x". The visible sign in the expected row proves that the renderer
  // replaced it.
  const std::vector<std::string> lines =
      tui::SplitLines(tui::StripAnsi(renderHelp(40, commands, {}, {})));
  const std::string row = *std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.starts_with("  /x"); });
  // The cleaned label is 7 cells wide and is padded to 18. With the indent of two and one
  // separating blank, 40 - 18 - 3 = 19 cells remain for the description: 18 letters and the
  // ellipsis.
  EXPECT_EQ(row, "  /x␛[31m" + std::string(18 - 7, ' ') + " " + repeat('d', 40 - 18 - 3 - 1) + "…");
}

// ---- Hooks --------------------------------------------------------------------------------------

hook::ResolvedHook resolvedHook(std::string event, std::string scope, std::string match,
                                std::string command) {
  hook::ResolvedHook h;
  h.event = std::move(event);
  h.scope = std::move(scope);
  h.Match = std::move(match);
  h.Command = std::move(command);
  return h;
}

TEST(HooksTest, MatchColumnByEvent) {
  // The third column holds the match only for events that use one. "Stop" shows a dash even though
  // a match is set, while the tool and permission events show a star when it is empty.
  // "PermissionRequest" has 17 letters, one more than its column, so its command loses a cell: 80
  // - 17 - 21 = 42, which is 41 letters and the ellipsis.
  const std::vector<std::string> lines = tui::SplitLines(tui::StripAnsi(
      renderHooks(80, {resolvedHook("Stop", "global", "ignored", "notify-send done"),
                       resolvedHook("PreToolUse", "project", "", "check"),
                       resolvedHook("PostToolUse", "plugin", "Bash", "log"),
                       resolvedHook("PermissionRequest", "global", "", repeat('c', 100))})));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "hooks (4 active)");
  EXPECT_EQ(lines[1], "  Stop             global   -        notify-send done");
  EXPECT_EQ(lines[2], "  PreToolUse       project  *        check");
  EXPECT_EQ(lines[3], "  PostToolUse      plugin   Bash     log");
  // The command gets 80 - 16 - 21 cells.
  EXPECT_EQ(lines[4],
            "  PermissionRequest global   *        " + repeat('c', 80 - 17 - 21 - 1) + "…");
  EXPECT_EQ(lines[5], "");
  EXPECT_TRUE(lines[6].starts_with("  config: project .kestovan/settings.json + global "))
      << lines[6];
}

// The order of the members matters here too: the environment is built on the directory's path and
// must be gone before the directory is.
class HooksControllerTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"kestovan-chathooks-"};
  control::mcp_testing::Environment env{dir.path()};
  control::ControllerDriver d;
};

// Trust is read when a runner is built, not when a hook fires. The test grants trust in the middle
// of a session and checks that the running session keeps its hooks while a newly built runner has
// the project's.
TEST_F(HooksControllerTest, ListsSkippedProjectHooksAndTrustWaitsForTheNextBuild) {
  const fs::path ws = d.Workspace();
  const fs::path ran = ws / "hook-ran";
  writeFile(ws / ".kestovan" / "settings.json",
            R"({"hooks": {"PreToolUse": [{"match": "bash", "command": "touch hook-ran"}]}})");
  // A project setting that needs trust, under a key the repository chose.
  writeFile(ws / "kestovan.toml", "[lsp.servers.\"x\\u001b[31m\"]\ncommand = \"./bin/x\"\n");
  // The runtime's hooks as the start-up builds them: the project's only when trusted.
  auto runtimeHooks = [&] {
    std::vector<hook::ResolvedHook> hooks =
        hook::Load(ws.string(), "", trust::Trusted(ws.string())).hooks;
    // A global hook is added in both states, so the active list has an entry even while the
    // project's hook is held back.
    hooks.push_back(resolvedHook("Stop", "global", "", "notify-send done"));
    return hook::NewRunner(std::move(hooks), ws.string(), nullptr, nullptr,
                           trust::Trusted(ws.string()));
  };
  // The parts are put together before the grant, so this runner is built without the project's
  // hook and keeps that state to the end of the test.
  control::Parts p = d.Base();
  p.Hooks = runtimeHooks();
  auto ctl = d.Build(std::move(p));
  auto m = sizedChat(ctl, 120, 30);
  ASSERT_FALSE(trust::Trusted(d.Workspace()));

  std::vector<std::string> got = slashAnswer(*m, "/hooks");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], echoLine("/hooks"));
  std::vector<std::string> lines = tui::SplitLines(got[1]);
  ASSERT_EQ(lines.size(), 7u) << got[1];
  EXPECT_EQ(lines[0], "hooks (1 active)");
  EXPECT_EQ(lines[1], "  Stop             global   -        notify-send done");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3],
            "skipped project hooks (1) — this workspace is not trusted; /hooks trust enables "
            "them from the next runtime build");
  EXPECT_EQ(lines[4], "  PreToolUse       project  bash     touch hook-ran");
  EXPECT_EQ(lines[5], "");
  EXPECT_TRUE(lines[6].starts_with("  config: ")) << lines[6];

  // The grant's notice names the key with its control character made visible.
  got = slashAnswer(*m, "/hooks TRUST");
  ASSERT_EQ(got.size(), 2u);
  // The subcommand was typed in capitals, so this also shows that its case does not matter. The
  // list of what is enabled is checked separately below.
  EXPECT_TRUE(got[1].starts_with(noticeLine("workspace trusted: enables ")) &&
              got[1].ends_with("applies from the next runtime build (restart the session)"))
      << got[1];
  EXPECT_NE(got[1].find("lsp.servers.x␛[31m"), std::string::npos) << got[1];
  EXPECT_EQ(got[1].find('\x1b'), std::string::npos) << got[1];
  EXPECT_TRUE(trust::Trusted(d.Workspace()));

  // This runtime still does not run them: its runner fires no project hook...
  ASSERT_EQ(ctl->HookRunner(), m->ctrl->HookRunner());
  // The first part of the result is false, so the call is not blocked.
  EXPECT_FALSE(m->ctrl->HookRunner()->PreToolUse(base::Background(), "bash", "{}").first);
  // Waits for hooks running in the background before looking for the file. Without it, a hook that
  // did fire could create the file just after the check.
  m->ctrl->HookRunner()->WaitAsync();
  EXPECT_FALSE(fs::exists(ran));
  // ...while the next build's runner does.
  runtimeHooks()->PreToolUse(base::Background(), "bash", "{}");
  // The command names the file without a directory, so finding it in the workspace also shows that
  // hooks run there.
  EXPECT_TRUE(fs::exists(ran));

  got = slashAnswer(*m, "/hooks ls");
  ASSERT_EQ(got.size(), 2u);
  // The hook is still listed as skipped after the grant, because this runtime has not loaded it.
  // Only the reason in the heading has changed.
  EXPECT_NE(got[1].find("skipped project hooks (1) — the workspace is trusted; they run from the "
                        "next runtime build\n  PreToolUse       project  bash     touch hook-ran"),
            std::string::npos)
      << got[1];

  // Unlike the match against known subcommands, the notice keeps the word as it was typed, with
  // its capital.
  EXPECT_EQ(slashAnswer(*m, "/hooks Frob"),
            (std::vector<std::string>{echoLine("/hooks Frob"),
                                      noticeLine("unknown /hooks subcommand Frob — try: /hooks or "
                                                 "/hooks list")}));
}

TEST(HooksTest, WithoutAController) {
  auto m = sizedChat(nullptr, 80, 24);
  std::vector<std::string> got = slashAnswer(*m, "/hooks");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].starts_with("hooks (0 active)\n\n  config: ")) << got[1];
  EXPECT_EQ(slashAnswer(*m, "/hooks trust"),
            (std::vector<std::string>{echoLine("/hooks trust"),
                                      noticeLine("hooks trust: no active session")}));
}

// ---- Memory and forget --------------------------------------------------------------------------

TEST(MemoryTest, WithoutAController) {
  auto m = sizedChat(nullptr, 80, 24);
  // Blanks after the command do not count as an argument, and the echo shows the line trimmed.
  for (const char* line : {"/memory", "/memory   "}) {
    EXPECT_EQ(slashAnswer(*m, line),
              (std::vector<std::string>{echoLine(base::TrimUnicodeSpace(line)),
                                        noticeLine("memory: no active session")}))
        << line;
  }
  // With arguments the memory command answers for a missing memory itself.
  std::vector<std::string> got = slashAnswer(*m, "/memory list");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].find("memory: none"), std::string::npos) << got[1];

  // These answers hold the notice alone: /forget does not echo its line as /memory does. The
  // missing name is reported before the missing session.
  EXPECT_EQ(slashAnswer(*m, "/forget"),
            std::vector<std::string>{noticeLine(
                "usage: /forget <name> — the slug shown under “saved memories” in /memory")});
  EXPECT_EQ(slashAnswer(*m, "/forget notes"),
            std::vector<std::string>{noticeLine("forget: no active session")});
}

TEST(MemoryTest, OverAController) {
  control::ControllerDriver d;
  control::Parts p = d.Base();
  // The set is loaded before the controller is built, with a state directory inside the driver's
  // own temporary directory, so the saved note does not touch the user's files.
  p.MemorySet = std::make_shared<const memory::Set>(
      memory::Load(d.Workspace(), (fs::path(d.dir.path()) / "state").string()));
  auto ctl = d.Build(std::move(p));
  memory::Memory note;
  note.Name = "notes";
  note.Type = "project";
  note.Body = "keep the build green";
  ASSERT_TRUE(ctl->SaveMemory(note));
  // The chat is only 30 cells wide, so that /memory has to fit its lines into a narrow transcript.
  auto m = sizedChat(ctl, 30, 24);
  std::vector<std::string> got = slashAnswer(*m, "/memory");
  ASSERT_EQ(got.size(), 2u);
  for (const std::string& l : tui::SplitLines(got[1])) EXPECT_LE(tui::Width(l), 30) << l;
  EXPECT_EQ(slashAnswer(*m, "/forget notes"),
            std::vector<std::string>{noticeLine("forgot and archived memory: notes")});
  // Forgetting moves the note to the archive instead of erasing it, so it must still be found
  // there by name.
  const std::vector<memory::ArchivedMemory> archived = ctl->Memory()->Store.ListArchived();
  EXPECT_TRUE(
      std::ranges::any_of(archived, [](const memory::Memory& a) { return a.Name == "notes"; }));
}

// ---- Output styles ------------------------------------------------------------------------------

TEST(OutputStylesTest, Lines) {
  // The current style is given as " Concise " and still marks "concise" as active, so blanks
  // around it and its case are ignored. The footer is cut to the width like the descriptions.
  const std::vector<std::string> lines = tui::SplitLines(tui::StripAnsi(
      renderOutputStyles(60,
                         {{.Name = "concise", .Description = "Short answers", .Builtin = true},
                          {.Name = "mine", .Description = repeat('d', 80)}},
                         " Concise ")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "output styles");
  EXPECT_EQ(lines[1], "  concise          (builtin)  Short answers  active");
  // 60 - 16 - 8 - 5 cells of description.
  EXPECT_EQ(lines[2], "  mine             (custom)  " + repeat('d', 60 - 16 - 8 - 5 - 1) + "…");
  EXPECT_EQ(lines[3], "  set agent.output_style in kestovan.toml to apply one (tak…");
}

// ---- Plugins ------------------------------------------------------------------------------------

class PluginsTest : public ::testing::Test {
 protected:
  // Puts a package on disk as an installation would leave it: first the manifest in the install
  // directory, then the entry in the state file that points to it.
  void Install(const std::string& name) {
    const std::string home = env.home;
    writeFile(fs::path(pluginpkg::InstallRoot(home, name)) / "kestovan-plugin.json",
              R"({"name": ")" + name + R"("})");
    pluginpkg::InstalledPlugin p;
    p.Name = name;
    // The root is stored relative to the home directory.
    p.Root = pluginpkg::RelativeRoot(home, pluginpkg::InstallRoot(home, name));
    p.Enabled = true;
    p.ManifestKind = "kestovan";
    // The call returns an error, so false means success. ASSERT leaves only this helper, not the
    // test that called it.
    ASSERT_FALSE(pluginpkg::Upsert(base::Background(), home, p));
  }
  testsupport::TempDir dir{"kestovan-chatplugins-"};
  control::mcp_testing::Environment env{dir.path()};
};

TEST_F(PluginsTest, Subcommands) {
  auto m = sizedChat(nullptr, 100, 24);
  EXPECT_TRUE(pluginArgNames().empty());
  std::vector<std::string> got = slashAnswer(*m, "/plugins");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].starts_with("plugins: none installed")) << got[1];

  // Installed against the alphabet, so the expected order shows that the names are sorted and not
  // listed as they were added.
  Install("zeta");
  Install("alpha");
  EXPECT_EQ(pluginArgNames(), (std::vector<std::string>{"alpha", "zeta"}));
  for (const char* line : {"/plugins", "/plugin list", "/plugins LS"}) {
    got = slashAnswer(*m, line);
    ASSERT_EQ(got.size(), 2u) << line;
    EXPECT_TRUE(got[1].starts_with("plugins (2):\n  alpha [enabled]")) << got[1];
  }
  // The subcommand is matched without regard to case, and words after the plugin's name are
  // ignored.
  got = slashAnswer(*m, "/plugins SHOW alpha extra");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].starts_with("plugin alpha [enabled]")) << got[1];
  EXPECT_EQ(slashAnswer(*m, "/plugins cat nope"),
            (std::vector<std::string>{echoLine("/plugins cat nope"),
                                      "plugin \"nope\" is not installed"}));
  EXPECT_EQ(slashAnswer(*m, "/plugins show"),
            (std::vector<std::string>{echoLine("/plugins show"),
                                      noticeLine("usage: /plugins show <name>")}));
  EXPECT_EQ(slashAnswer(*m, "/plugins Frob"),
            (std::vector<std::string>{
                echoLine("/plugins Frob"),
                noticeLine("unknown /plugins subcommand Frob - try: /plugins or /plugins show "
                           "<name>")}));

  // A state file that cannot be read: the error, and no names to complete.
  writeFile(fs::path(env.home) / "plugin-packages.json", "{");
  // The unfinished JSON has replaced the valid state file, so both plugins are lost to the reader.
  // The command reports an error and not "none installed", while completion has no place for an
  // error and just offers no names.
  got = slashAnswer(*m, "/plugins");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].starts_with(noticeLine("plugins: "))) << got[1];
  EXPECT_TRUE(pluginArgNames().empty());
}

}  // namespace
}  // namespace kestovan::cli
