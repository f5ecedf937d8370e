// Composer completion: the slash filter, the "@" token, folder listings and the workspace search
// on real folders, the argument levels, acceptance and Enter through the real key path, and the
// popup's rows.
#include "cli/complete.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/session_testing.h"
#include "cli/slash_registry.h"
#include "command/command.h"
#include "control/completion.h"
#include "control/controller_testing.h"
#include "session/meta.h"
#include "skill/skill.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::key;
using testing::sizedChat;
using testing::typed;

std::vector<std::string> labels(const std::vector<compItem>& items) {
  std::vector<std::string> out;
  for (const compItem& it : items) out.push_back(it.label);
  return out;
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(CompleteTest, FuzzySlashFilterRanksPrefixMatchesFirstInTableOrder) {
  const auto builtins = builtinSlashItems();
  EXPECT_EQ(labels(fuzzyFilterSlash(builtins, "/mo")),
            (std::vector<std::string>{"/model", "/mouse", "/remote", "/work-mode", "/memory"}));
  // Letter case of either side does not matter; an empty text keeps all; nothing matched is empty.
  EXPECT_EQ(labels(fuzzyFilterSlash(builtins, "/MO")), labels(fuzzyFilterSlash(builtins, "/mo")));
  EXPECT_EQ(fuzzyFilterSlash(builtins, "").size(), builtins.size());
  EXPECT_TRUE(fuzzyFilterSlash(builtins, "/zzq").empty());

  struct tc {
    std::string label;
    std::string typed;
    bool match;
  };
  for (const tc& c : std::vector<tc>{
           {"/help", "/hlp", true},
           {"/help", "/phl", false},
           {"/naïve", "/ïv", true},
           // Compared by code points: the bytes of "ã©" (C3 A3 C2 A9) hold those of "é" (C3 A9).
           {"/ã©", "/é", false},
           {"/x", "/x", true},
           {"/x", "/xx", false},
       }) {
    EXPECT_EQ(subsequenceMatch(c.label, c.typed), c.match) << c.label << " " << c.typed;
  }
}

TEST(CompleteTest, AtTokenIsTheByteRangeFromTheLastFreeAtToTheEnd) {
  struct tc {
    std::string text;
    std::optional<int> pos;
    std::string token;
  };
  for (const tc& c : std::vector<tc>{
           {"@", 0, ""},
           {"see @sr", 4, "sr"},
           {"mail a@b", std::nullopt, ""},
           {"@a b", std::nullopt, ""},
           {"@my\\ dir/f", 0, "my\\ dir/f"},
           {"x\t@f", 2, "f"},
           {"line\n@f", 5, "f"},
           {"@f\n", std::nullopt, ""},
           {"@f\nx", std::nullopt, ""},
           {"é ü @ö", 6, "ö"},  // byte offsets: é and ü take two bytes each
           {"@a @b", 3, "b"},
           {"no token", std::nullopt, ""},
       }) {
    const auto got = activeAtToken(c.text);
    ASSERT_EQ(got.has_value(), c.pos.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->pos, *c.pos) << c.text;
    EXPECT_EQ(got->token, c.token) << c.text;
  }
  EXPECT_EQ(splitPathToken("src/sub/ma"), (std::pair<std::string, std::string>{"src/sub/", "ma"}));
  EXPECT_EQ(splitPathToken("ma"), (std::pair<std::string, std::string>{"", "ma"}));
}

TEST(CompleteTest, BareSubcommandSpaceAndHints) {
  struct tc {
    std::string text;
    bool bare;
  };
  for (const tc& c : std::vector<tc>{{"/mcp ", true},
                                     {"/skills\t", true},
                                     {"/plugin  ", true},
                                     {"/mcp", false},
                                     {"/mcp l", false},
                                     {"/mcp list ", false},
                                     {"/model ", false}}) {
    EXPECT_EQ(bareSubcommandSpace(c.text), c.bare) << c.text;
  }

  command::Command cmd;
  cmd.Description = "deploy it";
  EXPECT_EQ(customCommandHint(cmd), "deploy it");
  cmd.Plugin = "ops";
  EXPECT_EQ(customCommandHint(cmd), "plugin ops · deploy it");
  cmd.Description.clear();
  EXPECT_EQ(customCommandHint(cmd), "plugin ops");

  skill::Skill s;
  s.Description = "reviews";
  s.RunAs = std::string(skill::kRunAsSubagent);
  EXPECT_EQ(skillCommandHint(s), "🧬 reviews");
  s.Plugin = "kit";
  EXPECT_EQ(skillCommandHint(s), "plugin kit · 🧬 reviews");
  s.RunAs = std::string(skill::kRunAsInline);
  s.Description.clear();
  EXPECT_EQ(skillCommandHint(s), "plugin kit");
}

class CompleteWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = d.Workspace();
    for (const char* f : {"main.go", "Makefile", "my file.txt", ".env", "src/a.go", "src/b.go",
                          "src/deep/mango.txt", "docs/guide.md", "my dir/x.txt"}) {
      touch(ws / f);
    }
    fs::create_directories(ws / ".git");
    m = sizedChat(d.Build(), 80, 24);
  }
  std::vector<compItem> items(std::string_view token) { return fileItems(*m, token); }

  control::ControllerDriver d;
  fs::path ws;
  std::unique_ptr<chatTUI> m;
};

TEST_F(CompleteWorkspaceTest, FolderListingFoldersFirstHiddenOnRequestEscapedNames) {
  struct tc {
    std::string token;
    std::vector<std::string> labels;
    std::vector<std::string> inserts;  // checked when given
  };
  for (const tc& c : std::vector<tc>{
           // Search texts shorter than 2 characters find nothing: the listing alone.
           {"", {"docs/", "my dir/", "src/", "Makefile", "main.go", "my file.txt"}, {}},
           {".", {".git/", ".env"}, {"@.git/", "@.env"}},
           // A folder part lists that folder only: no workspace search, no resources.
           {"src/", {"deep/", "a.go", "b.go"}, {"@src/deep/", "@src/a.go", "@src/b.go"}},
           {"src/a", {"a.go"}, {"@src/a.go"}},
           // The folder part is unescaped to list it, and kept as typed in the inserts.
           {"my\\ dir/", {"x.txt"}, {"@my\\ dir/x.txt"}},
           // Names match by case-sensitive prefix; the search (which ignores case) adds the rest,
           // without repeating what the listing offered.
           {"ma",
            {"main.go", "Makefile", "src/deep/mango.txt"},
            {"@main.go", "@Makefile", "@src/deep/mango.txt"}},
           // A folder the search finds again is not offered twice either.
           {"my\\ ",
            {"my dir/", "my file.txt", "my dir/x.txt"},
            {"@my\\ dir/", "@my\\ file.txt", "@my\\ dir/x.txt"}},
           {"nothing-here", {}, {}},
           {"gone/", {}, {}},
       }) {
    const auto got = items(c.token);
    EXPECT_EQ(labels(got), c.labels) << c.token;
    if (!c.inserts.empty()) {
      std::vector<std::string> inserts;
      for (const auto& it : got) inserts.push_back(it.insert);
      EXPECT_EQ(inserts, c.inserts) << c.token;
    }
  }
  const auto root = items("");
  EXPECT_EQ(root[0].hint, "dir");
  EXPECT_TRUE(root[0].descend);
  EXPECT_EQ(root[3].hint, "");
  EXPECT_FALSE(root[3].descend);
  const auto searched = items("ma");
  EXPECT_EQ(searched[1].hint, "file");
  EXPECT_FALSE(searched[1].descend);
}

TEST_F(CompleteWorkspaceTest, ListingsFollowTheFolderAndSearchesAreKeptWhileThePopupIsOpen) {
  EXPECT_EQ(labels(items("src/")), (std::vector<std::string>{"deep/", "a.go", "b.go"}));
  touch(ws / "src/c.go");
  fs::remove(ws / "src/a.go");
  EXPECT_EQ(labels(items("src/")), (std::vector<std::string>{"deep/", "b.go", "c.go"}));

  // While the popup stays open a search text keeps its results; once it closed, a file made
  // meanwhile is found.
  const std::vector<std::string> before{"main.go", "Makefile", "src/deep/mango.txt"};
  EXPECT_EQ(labels(items("ma")), before);
  touch(ws / "docs/deep/manual.md");
  EXPECT_EQ(labels(items("ma")), before);
  m->closeCompletion();
  const auto fresh = labels(items("ma"));
  EXPECT_NE(std::ranges::find(fresh, "docs/deep/manual.md"), fresh.end());
}

TEST_F(CompleteWorkspaceTest, AFolderOf300EntriesGives200Items) {
  for (int i = 0; i < 300; ++i) touch(ws / "many" / fmt::format("f{:03}", i));
  const auto got = items("many/");
  ASSERT_EQ(got.size(), kFileItemLimit);
  EXPECT_EQ(got.front().label, "f000");
  EXPECT_EQ(got.back().label, "f199");
  // The root listing with a search text: the search adds at most 20 more, up to 200 in all.
  for (int i = 0; i < 300; ++i) touch(ws / fmt::format("fx{:03}", i));
  EXPECT_EQ(items("fx").size(), kFileItemLimit);
}

// The configured models and the installed plugins are read once while a popup of their command
// stays open, again after it closed, and never for another command's arguments.
TEST_F(CompleteWorkspaceTest, ArgumentListsAreReadOncePerPopup) {
  int models = 0;
  int plugins = 0;
  m->modelRefs = [&models] {
    ++models;
    return std::vector<std::string>{"acme/m1", "acme/m2"};
  };
  m->pluginArgNames = [&plugins] {
    ++plugins;
    return std::vector<std::string>{"alpha", "beta"};
  };
  struct tc {
    std::vector<const char*> typing;
    const int* reads;
  };
  for (const tc& c : {tc{{"/model ", "/model a", "/model ac", "/model acme/"}, &models},
                      tc{{"/plugins show ", "/plugins show a", "/plugins show al"}, &plugins}}) {
    const int before = *c.reads;
    for (const char* text : c.typing) {
      m->input.SetValue(text);
      m->updateCompletion();
      ASSERT_TRUE(completionOf(*m).active) << text;
    }
    EXPECT_EQ(*c.reads, before + 1) << c.typing[0];
    m->closeCompletion();
    m->input.SetValue("/hooks ");
    m->updateCompletion();
    EXPECT_EQ(*c.reads, before + 1) << c.typing[0];
    m->input.SetValue(c.typing[0]);
    m->updateCompletion();
    EXPECT_EQ(*c.reads, before + 2) << c.typing[0];
    m->closeCompletion();
  }
}

TEST_F(CompleteWorkspaceTest, RecomputingPicksTheLevelAndItsReplacePosition) {
  m->modelRefs = [] { return std::vector<std::string>{"acme/m1", "acme/m2", "other/x"}; };
  m->providerNames = [] { return std::vector<std::string>{"acme", "other"}; };
  m->modelRef = "acme/m1";
  m->workModeArgItems = [](std::string_view text) {
    control::SlashCompletion c;
    c.Items = {{"fast", "fast", "", false}};
    c.ReplaceOffset = text.size();
    return c;
  };
  struct tc {
    std::string text;
    bool open;
    compKind kind;
    int replaceFrom;
    std::vector<std::string> firstLabels;  // the leading labels
  };
  for (const tc& c : std::vector<tc>{
           {"/mo", true, compSlash, 0, {"/model", "/mouse", "/remote"}},
           {"/mcp?", true, compArg, 4, {"add"}},
           {"/mcp ", false, compSlash, 0, {}},
           {"/skills ", false, compSlash, 0, {}},
           {"/hooks ", true, compArg, 7, {"list"}},
           {"/goal --r", true, compArg, 6, {"--research"}},
           {"/model ac", true, compArg, 7, {"acme/m1", "acme/m2"}},
           {"/provider ", true, compArg, 10, {"acme", "other"}},
           {"/work-mode ", true, compArg, 11, {"fast"}},
           {"/resume ", false, compSlash, 0, {}},
           {"/nosuch", false, compSlash, 0, {}},
           {"/nosuch x", false, compSlash, 0, {}},
           {"look at @sr", true, compAt, 8, {"src/"}},
           {"/goal @do", true, compAt, 6, {"docs/"}},
           {"a@b", false, compSlash, 0, {}},
           {"plain words", false, compSlash, 0, {}},
       }) {
    m->input.SetValue(c.text);
    m->updateCompletion();
    const completionState& s = completionOf(*m);
    ASSERT_EQ(s.active, c.open) << c.text;
    if (!c.open) continue;
    EXPECT_EQ(s.kind, c.kind) << c.text;
    EXPECT_EQ(s.replaceFrom, c.replaceFrom) << c.text;
    const auto got = labels(s.items);
    ASSERT_GE(got.size(), c.firstLabels.size()) << c.text;
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.firstLabels.size()),
              c.firstLabels)
        << c.text;
  }
  // The current provider, taken from the model reference, is marked.
  m->input.SetValue("/provider ");
  m->updateCompletion();
  EXPECT_NE(completionOf(*m).items[0].hint, "");
  EXPECT_EQ(completionOf(*m).items[1].hint, "");
  // The explicit subcommand inserts keep their blank after the command.
  m->input.SetValue("/mcp?");
  m->updateCompletion();
  EXPECT_EQ(completionOf(*m).items[0].insert, " add ");
}

TEST_F(CompleteWorkspaceTest, CustomCommandsAndSkillsFollowTheBuiltins) {
  command::Command deploy;
  deploy.Name = "deploy";
  deploy.Description = "ship it";
  command::Command hidden;
  hidden.Name = "deploy-alias";
  hidden.Hidden = true;
  m->commands = {deploy, hidden};
  skill::Skill review;
  review.Name = "review";
  review.Plugin = "kit";
  m->skills = {review};
  const auto all = slashItems(*m);
  ASSERT_EQ(all.size(), builtinSlashItems().size() + 2);
  EXPECT_EQ(all[all.size() - 2], (compItem{"/deploy", "/deploy ", "ship it", false}));
  EXPECT_EQ(all.back(), (compItem{"/kit:review", "/kit:review ", "plugin kit", false}));
  m->input.SetValue("/dep");
  m->updateCompletion();
  EXPECT_EQ(labels(completionOf(*m).items), (std::vector<std::string>{"/deploy"}));
}

TEST_F(CompleteWorkspaceTest, SwitchOffersTheBranchesMatchingTheFirstArgument) {
  const std::string dir = d.SessionDir();
  testing::seedOneTurnSession(dir, "Alpha-work", "first", "ok", "acme/m1");
  testing::seedOneTurnSession(dir, "beta", "second", "ok", "acme/m1");
  m->input.SetValue("/switch ");
  m->updateCompletion();
  ASSERT_TRUE(m->completionOpen());
  auto branches = session::ListBranches(dir);
  ASSERT_TRUE(branches);
  ASSERT_GE(branches->size(), 2u);
  EXPECT_EQ(completionOf(*m).items.size(), branches->size());
  EXPECT_EQ(completionOf(*m).replaceFrom, 8);

  // Identifier or name, by prefix in any letter case.
  const auto& first = branches->front();
  const std::string id = first.Meta.ID.empty() ? session::BranchID(first.Path) : first.Meta.ID;
  ASSERT_GE(id.size(), 2u);
  std::string upper = id.substr(0, id.size() - 1);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  m->input.SetValue("/switch " + upper);
  m->updateCompletion();
  ASSERT_TRUE(m->completionOpen());
  EXPECT_EQ(labels(completionOf(*m).items), (std::vector<std::string>{id}));

  m->input.SetValue("/switch a b");
  m->updateCompletion();
  EXPECT_FALSE(m->completionOpen());
}

TEST_F(CompleteWorkspaceTest, KeysMoveAcceptSubmitAndClose) {
  auto type = [&](std::string_view text) {
    for (char c : text) m->Update(typed(std::string(1, c)));
  };
  // Up from the first item wraps to the last, down wraps back.
  type("/mo");
  ASSERT_TRUE(m->completionOpen());
  m->Update(key("up"));
  EXPECT_EQ(completionOf(*m).sel, 4);
  m->Update(key("down"));
  EXPECT_EQ(completionOf(*m).sel, 0);
  m->Update(key("ctrl+n"));
  // Tab accepts "/mouse"; the popup offering only what is typed closes.
  m->Update(key("tab"));
  EXPECT_EQ(m->input.Value(), "/mouse");
  EXPECT_FALSE(m->completionOpen());

  // Enter on a partly typed name accepts it instead of submitting.
  m->input.SetValue("");
  type("/hel");
  m->Update(key("enter"));
  EXPECT_EQ(m->input.Value(), "/help");
  // Enter on the exact label submits the command.
  type("p");
  m->Update(key("backspace"));
  ASSERT_TRUE(m->completionOpen());
  m->Update(key("enter"));
  EXPECT_EQ(m->input.Value(), "");
  EXPECT_FALSE(m->completionOpen());
  EXPECT_GE(testing::countContaining(m->transcript, "/help"), 1);

  // A folder descends: its entries are offered next; a file closes the popup.
  type("@sr");
  m->Update(key("tab"));
  EXPECT_EQ(m->input.Value(), "@src/");
  ASSERT_TRUE(m->completionOpen());
  EXPECT_EQ(labels(completionOf(*m).items), (std::vector<std::string>{"deep/", "a.go", "b.go"}));
  m->Update(key("down"));
  m->Update(key("tab"));
  EXPECT_EQ(m->input.Value(), "@src/a.go");
  EXPECT_FALSE(m->completionOpen());

  // "/mcp?" turns into the command and a subcommand.
  m->input.SetValue("/mcp");
  type("?");
  m->Update(key("tab"));
  EXPECT_EQ(m->input.Value(), "/mcp add ");

  // Esc while idle closes the popup and leaves the text; the next key opens it again.
  m->input.SetValue("");
  type("/mo");
  m->Update(key("esc"));
  EXPECT_FALSE(m->completionOpen());
  EXPECT_EQ(m->input.Value(), "/mo");
  type("d");
  EXPECT_TRUE(m->completionOpen());
}

TEST(CompleteRenderTest, EightRowsAroundTheSelectionPaddedToTheWidth) {
  auto m = sizedChat(nullptr, 60, 24);
  EXPECT_EQ(m->renderCompletion(), "");
  std::vector<compItem> items;
  for (int i = 1; i <= 20; ++i) items.push_back({fmt::format("/i{:02}", i), "", "", false});
  items[10].hint = "the hint";
  items[11].label = "/" + std::string(90, 'w');
  setCompletion(*m, compSlash, items, 0);
  for (int i = 0; i < 10; ++i) m->moveCompletion(1);
  ASSERT_EQ(completionOf(*m).sel, 10);

  const auto rows = tui::SplitLines(m->renderCompletion());
  ASSERT_EQ(rows.size(), 9u);
  for (const auto& r : rows) EXPECT_EQ(visibleWidth(r), 60) << r;
  auto plain = [](const std::string& r) {
    std::string s = tui::StripAnsi(r);
    while (s.ends_with("\u00a0")) s.resize(s.size() - 2);
    return s;
  };
  EXPECT_EQ(plain(rows[0]), "  /i07");
  EXPECT_EQ(plain(rows[4]), "› /i11  the hint");
  EXPECT_TRUE(plain(rows[5]).ends_with("…"));
  EXPECT_EQ(plain(rows[7]), "  /i14");
  EXPECT_EQ(plain(rows[8]), "↑/↓ move · Tab/Enter select · Esc close");

  // Near the end the window stops at the last item; "@" items show the file hint.
  setCompletion(*m, compAt, items, 0);
  m->moveCompletion(-1);
  const auto end = tui::SplitLines(m->renderCompletion());
  EXPECT_EQ(plain(end[0]), "  /i13");
  EXPECT_EQ(plain(end[7]), "› /i20");
  EXPECT_EQ(plain(end[8]), "↑/↓ move · Tab/Enter open folder or pick file · Esc close");
  EXPECT_EQ(padCompletionLine("wider than four", 4), "wider than four");
}

}  // namespace
}  // namespace kestovan::cli
