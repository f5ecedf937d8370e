/*
 * Checks the "/memory" command at two levels. The fixture tests send command text through a real
 * controller whose memory set is loaded from a temp workspace, while the rule tests call the
 * parsers and renderers directly, mostly on hand-filled structs. A save, archive or restore goes
 * to disk and makes the controller swap in a newly loaded set, so the tests fetch the set again
 * after a write. Ids, paths and times are not predictable, so expected texts are assembled from
 * what the store reports. Many texts are compared whole, which makes spacing, line order and
 * prefixes part of the contract.
 */
#include "control/memorycmd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/controller.h"
#include "control/controller_testing.h"
#include "i18n/i18n.h"
#include "memory/memory.h"
#include "memory/set.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

// The parent folders are made first because an ofstream creates none. The stream is a temporary,
// so the file is flushed and closed when the statement ends, before a later load reads it. A
// failed write is not reported here and shows up as a failed expectation.
void memcmdWrite(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Five adjacent strings in the order name, title, type, description, body, so a swapped pair still
// compiles. ID, revision, scope and times keep their defaults: saving through a store fills them
// in, while a test that renders a memory directly sets the ones it prints.
memory::Memory memcmdFact(std::string name, std::string title, std::string type,
                          std::string description, std::string body) {
  memory::Memory m;
  m.Name = std::move(name);
  m.Title = std::move(title);
  m.Type = std::move(type);
  m.Description = std::move(description);
  m.Body = std::move(body);
  return m;
}

std::string memcmdNoneText() { return std::string(i18n::English().ListMemoryNone); }

// A real controller over a real memory set: a workspace and a state root in a temp dir.
class MemoryCommandTest : public ::testing::Test, public ControllerDriver {
 protected:
  std::string StateRoot() const { return (fs::path(dir.path()) / "state").string(); }
  // The set is loaded at the time of this call. Instruction files are therefore written before it,
  // as the overview test does, or they stay unseen until a memory write reloads the set.
  std::shared_ptr<Controller> MemoryController() {
    auto p = Base();
    p.MemorySet = std::make_shared<const memory::Set>(memory::Load(Workspace(), StateRoot()));
    return Build(std::move(p));
  }
  std::string Run(MemoryControl& c, std::string_view text) { return MemoryCommandText(&c, text); }
};

TEST_F(MemoryCommandTest, NothingToShowGivesTheNoneText) {
  EXPECT_EQ(MemoryCommandText(nullptr, "list"), memcmdNoneText());
  EXPECT_EQ(RenderMemorySummary(nullptr), memcmdNoneText());
  auto c = MemoryController();
  // Four ways to the same overview: no text, the bare command, "list" with extra words that are
  // ignored, and "summary" in capitals.
  for (std::string_view text : {"", "/memory", "  list extra words ", "SUMMARY"}) {
    EXPECT_EQ(Run(*c, text), memcmdNoneText()) << text;
  }
  EXPECT_EQ(Run(*c, "archived"), "archived memories: none");
  EXPECT_EQ(Run(*c, "instructions"), "instructions: none");
  EXPECT_EQ(Run(*c, "recall"), "last memory recall: none");
  // A controller without memory: the overview and the reports have nothing either.
  auto p = Base();
  // Without a MemorySet the controller has no set at all, which differs from the empty set above:
  // "archived" now gives the none text instead of its own "none" line, and a restore gives an
  // error.
  auto bare = Build(std::move(p));
  EXPECT_EQ(Run(*bare, "archived"), memcmdNoneText());
  EXPECT_EQ(Run(*bare, "revisions x"), memcmdNoneText());
  EXPECT_EQ(Run(*bare, "restore x 1"), "memory restore: memory unavailable");
}

// The whole overview of a workspace with an instruction file that imports another, two saved
// memories (one without a title) and one archived memory, freshness judged at the given time.
TEST_F(MemoryCommandTest, OverviewListsDocumentsMemoriesArchiveAndStores) {
  // The "@notes.md" line makes the second file an import of the first. It does not become a
  // document of its own, which is why one document with one import is expected below.
  memcmdWrite(Workspace() + "/AGENTS.md", "# Rules\n@notes.md\n");
  memcmdWrite(Workspace() + "/notes.md", "use tabs\n");
  auto c = MemoryController();
  // The empty title makes the overview show the name with its hyphen as a space, "deploy steps".
  // The line break and the runs of spaces in the description must fold to "how to deploy".
  ASSERT_TRUE(
      c->SaveMemory(memcmdFact("deploy-steps", "", "project", "how\n to   deploy", "make")));
  ASSERT_TRUE(c->SaveMemory(memcmdFact("api-docs", "API Docs", "reference", "", "see wiki")));
  ASSERT_TRUE(c->SaveMemory(memcmdFact("old-note", "Old", "feedback", "was wrong", "x")));
  // ForgetMemory returns an error value that tests true on failure, so success is asserted as
  // false, unlike the saves above. The memory moves to the archive.
  ASSERT_FALSE(c->ForgetMemory("old-note"));

  // Taken after the last write, since the three saves and the forget have each replaced the
  // controller's set. Holding the shared pointer also keeps the reference to the document below
  // valid.
  const auto set = c->Memory();
  ASSERT_EQ(set->Docs.size(), 1u);
  const instruction::Document& doc = set->Docs[0];
  ASSERT_EQ(doc.Imports.size(), 1u);
  const auto deploy = set->Store.Read("deploy-steps");
  const auto api = set->Store.Read("api-docs");
  const auto archived = set->Store.ListArchived();
  ASSERT_TRUE(deploy && api);
  ASSERT_EQ(archived.size(), 1u);
  // Both memories are about 20 days old at this time, yet the reference one must read "current"
  // and the project one "fresh": the threshold depends on the type. Counting from the stored time
  // keeps the result independent of the clock.
  const base::Time now = deploy->UpdatedAt + std::chrono::hours(24 * 20);

  // "API Docs" comes first although it was saved second, so the listing does not follow the order
  // of saving. It has no description and therefore no description line.
  const std::string want =
      "memory\n"
      "\n"
      "instructions (low -> high precedence)\n"
      "  precedence=1 scope=project path=" +
      doc.Path +
      "\n"
      "    directory=" +
      doc.Directory +
      "\n"
      "    import=" +
      doc.Imports[0].Path +
      "\n"
      "\n"
      "saved memories\n"
      "  [API Docs](api-docs.md)\n"
      "    id=" +
      api->ID +
      "\n"
      "    revision=1 scope=project type=reference freshness=current\n"
      "  [deploy steps](deploy-steps.md)\n"
      "    id=" +
      deploy->ID +
      "\n"
      "    revision=1 scope=project type=project freshness=fresh\n"
      "    description=how to deploy\n"
      "\n"
      "archived memories\n"
      "  [Old](" +
      archived[0].Path +
      ")\n"
      "    id=" +
      archived[0].ID +
      "\n"
      "    revision=1 scope=project type=feedback archived=" +
      formatMemoryTime(archived[0].ArchivedAt) +
      "\n"
      "    description=was wrong\n"
      "recover with /memory recover <archive-path>\n"
      "  stored under " +
      set->Store.Dir +
      "\n"
      "  stored under " +
      set->Store.GlobalDir +
      "\n"
      "\n"
      "edit doc files or use “/remember <note>”; doc edits apply next session\n" +
      std::string(kMemoryUsage);
  // The time is passed explicitly here; left out, it would mean the present and the reference
  // memory would not read "current".
  EXPECT_EQ(RenderMemorySummary(set.get(), now), want);
  // The command judges freshness now: everything was just saved.
  const std::string listed = Run(*c, "/memorylist");
  // The same memory that was "current" at 20 days is "fresh" when judged at the present.
  EXPECT_NE(listed.find("type=reference freshness=fresh"), std::string::npos) << listed;
  // "Archives" is accepted for "archived", in any case, and must give the same text as the
  // renderer called directly.
  EXPECT_EQ(Run(*c, "Archives"), renderMemoryArchives(set.get()));
}

TEST(MemoryCommandRules, StoreFoldersAndTimes) {
  // Trimming comes before the comparison, so " /a " and "/a" count as one folder.
  EXPECT_EQ(memoryStoreDirs(" /a ", "/a"), std::vector<std::string>{"/a"});
  EXPECT_EQ(memoryStoreDirs("", " /g "), std::vector<std::string>{"/g"});
  EXPECT_EQ(memoryStoreDirs("/p", "/g"), (std::vector<std::string>{"/p", "/g"}));
  EXPECT_EQ(formatMemoryTime(base::Time{}), "unknown");
  const auto t = base::ParseRfc3339("2026-03-04T05:06:07.891+02:00");
  ASSERT_TRUE(t);
  // 05:06:07.891 at offset +02:00 is 03:06:07 in UTC; the fraction is dropped.
  EXPECT_EQ(formatMemoryTime(*t), "2026-03-04T03:06:07Z");

  // One store folder for both scopes is listed once.
  testsupport::TempDir dir("kestovan-memcmd-");
  memory::Set set;
  set.Store = memory::Store{.Dir = dir.path(), .GlobalDir = dir.path()};
  ASSERT_TRUE(set.Store.Save(memcmdFact("a-b", "", "user", "", "body")));
  const std::string text = RenderMemorySummary(&set);
  EXPECT_NE(text.find("\n  stored under " + dir.path() + "\n\n"), std::string::npos) << text;
  // Looks for a second occurrence from one past the first. If there were no first one, npos + 1
  // would wrap to 0 and this check would still pass, so it relies on the check above.
  EXPECT_EQ(text.find("stored under", text.find("stored under") + 1), std::string::npos) << text;
}

TEST(MemoryCommandRules, Parsing) {
  struct Case {
    std::string_view text, sub, arg;
  };
  // The leading "/memory" goes even when no space follows it, and a tab separates as well as a
  // space. The subcommand is lower-cased, but the argument keeps its case and its quotes, because
  // unquoting is left to singleMemoryArgument.
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"  /memory  ", "", ""},
           {"/memorylist", "list", ""},
           {"/memory REVISIONS  \"Deploy Steps\" ", "revisions", "\"Deploy Steps\""},
           {"recall\tNow", "recall", "Now"},
       }) {
    const memoryCommand got = parseMemoryCommand(c.text);
    EXPECT_EQ(got.sub, c.sub) << c.text;
    EXPECT_EQ(got.arg, c.arg) << c.text;
  }
  // Spaces are trimmed both outside and inside the quotes.
  EXPECT_EQ(*singleMemoryArgument(" ' two words ' "), "two words");
  // A quote without its partner is ordinary text and stays in the argument.
  EXPECT_EQ(*singleMemoryArgument("\"a"), "\"a");
  // Trimming inside the quotes makes a quoted blank count as missing, just like no argument.
  for (std::string_view bad : {"", "  ", "\"\"", "' '"}) {
    auto got = singleMemoryArgument(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "missing argument");
  }
  auto ok = parseMemoryRestore(" deploy  3 ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->reference, "deploy");
  EXPECT_EQ(ok->revision, 3);
  // The number of words is checked before the number itself: one or three words give the first
  // message. Zero, a negative value and a word that is no number share the second.
  for (auto [arg, msg] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"deploy", "expected reference and revision"},
           {"a b c", "expected reference and revision"},
           {"deploy 0", "revision must be positive"},
           {"deploy -2", "revision must be positive"},
           {"deploy two", "revision must be positive"}}) {
    auto got = parseMemoryRestore(arg);
    ASSERT_FALSE(got) << arg;
    EXPECT_EQ(got.error().Message(), msg) << arg;
  }
}

TEST_F(MemoryCommandTest, UsageErrorsAndUnknownSubcommands) {
  auto c = MemoryController();
  struct Case {
    std::string_view text, want;
  };
  // A bad argument gives the usage line of its own subcommand, not the parser's message: "restore
  // deploy 0" does not show "revision must be positive". Subcommands without arguments reject
  // extra words, unlike "list".
  for (const Case& k : std::vector<Case>{
           {"recall now", "usage: /memory recall"},
           {"revisions", "usage: /memory revisions <id-or-name>"},
           {"revisions ''", "usage: /memory revisions <id-or-name>"},
           {"restore deploy", "usage: /memory restore <id-or-name> <revision>"},
           {"restore deploy 0", "usage: /memory restore <id-or-name> <revision>"},
           {"restore deploy x", "usage: /memory restore <id-or-name> <revision>"},
           {"archived all", "usage: /memory archived"},
           {"recover", "usage: /memory recover <archive-path>"},
           {"instructions -v", "usage: /memory instructions"},
       }) {
    EXPECT_EQ(Run(*c, k.text), k.want) << k.text;
  }
  // The unknown subcommand is echoed in lower case and without its argument.
  EXPECT_EQ(Run(*c, "Forget x"), "unknown /memory subcommand forget\n" + std::string(kMemoryUsage));
}

// Revisions of a memory saved three times, looked up by a quoted name with a space; a restore
// makes a new revision, and store failures are shown after the subcommand's prefix.
TEST_F(MemoryCommandTest, RevisionsRestoreAndRecover) {
  auto c = MemoryController();
  ASSERT_TRUE(c->SaveMemory(memcmdFact("Deploy Steps", "", "project", "v1", "one")));
  // Saving under the same name again updates the memory: revision 1 moves to the history and
  // revision 2 becomes the active one.
  ASSERT_TRUE(c->SaveMemory(memcmdFact("Deploy Steps", "", "project", "v2", "two")));
  ASSERT_TRUE(c->SaveMemory(memcmdFact("solo", "", "user", "only", "once")));
  // The store files "Deploy Steps" under the name "deploy-steps"; the command below still finds it
  // by the original spelling.
  const auto active = c->Memory()->Store.Read("deploy-steps");
  ASSERT_TRUE(active);
  ASSERT_EQ(active->Revision, 2);

  const std::string revs = Run(*c, "revisions \"Deploy Steps\"");
  const std::vector<memory::Memory> past = c->MemoryRevisions(active->ID);
  // The controller returns past revisions without the active one, so the report has to put the
  // active line in front of them itself.
  ASSERT_EQ(past.size(), 1u);
  EXPECT_EQ(revs, "memory revisions id=" + active->ID + " name=deploy-steps\n" +
                      "  revision=2 active updated=" + formatMemoryTime(active->UpdatedAt) +
                      " scope=project type=project description=v2\n" +
                      "  revision=1 history updated=" + formatMemoryTime(past[0].UpdatedAt) +
                      " scope=project type=project description=v1");
  const std::string solo = Run(*c, "revisions solo");
  // The first line break must be the one that starts the active line, so nothing stands between it
  // and the header. The count below then rules out a history line.
  EXPECT_EQ(solo.find('\n'), solo.find("\n  revision=1 active ")) << solo;
  EXPECT_EQ(std::count(solo.begin(), solo.end(), '\n'), 1) << solo;
  EXPECT_EQ(Run(*c, "revisions 'no such'"), "memory revisions: memory \"no such\" not found");

  // A restore does not go back to number 1: it saves the old content as a new revision after 2,
  // hence 3, under the same id.
  EXPECT_EQ(Run(*c, "restore deploy-steps 1"),
            "restored deploy-steps as revision=3 id=" + active->ID + " scope=project");
  // The set is fetched again because the restore replaced it; the copy read earlier still holds
  // revision 2.
  EXPECT_EQ(c->Memory()->Store.Read("deploy-steps")->Body, "one");
  // The message names the id although the command gave the name, so the reference is resolved
  // before the revision is looked up.
  EXPECT_EQ(Run(*c, "restore deploy-steps 9"),
            "memory restore: memory \"" + active->ID + "\" revision 9 not found");

  ASSERT_FALSE(c->ForgetMemory("solo"));
  const auto archived = c->Memory()->Store.ListArchived();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(Run(*c, "recover /nowhere/x.md"), "memory recover: archived memory not found");
  // Recovery keeps the id and counts on from the archived revision, 1 to 2. The path is quoted so
  // that a space in the temp folder would not split it.
  EXPECT_EQ(Run(*c, "recover \"" + archived[0].Path + "\""),
            "recovered solo as revision=2 id=" + archived[0].ID + " scope=project");
  EXPECT_TRUE(c->Memory()->Store.Read("solo"));
}

TEST(MemoryCommandRules, RecallReport) {
  EXPECT_EQ(renderMemoryRecall({}), "last memory recall: none");
  memory::RecallResult r;
  // Line breaks and repeated spaces in the query fold to single spaces, since each field of the
  // report has to stay on its line.
  r.Query = " deploy\n  to staging ";
  r.CharBudget = 2400;
  r.UsedChars = 310;
  r.Omitted = 1;
  memory::RecallHit hit;
  hit.Memory = memcmdFact("deploy-steps", "", "Feedback", "", "");
  hit.Memory.ID = "mem-1";
  hit.Memory.Revision = 4;
  hit.Memory.Scope = "global";
  hit.Freshness = "stale";
  // Printed with three decimals, so 1.23456 becomes 1.235.
  hit.Score = 1.23456;
  hit.Reason = "matched deploy,\n staging";
  r.Hits = {hit};
  EXPECT_EQ(renderMemoryRecall(r),
            "last memory recall\n"
            "  query=deploy to staging\n"
            "  budget=310/2400 omitted=1\n"
            "  id=mem-1 revision=4 scope=global type=feedback freshness=stale score=1.235\n"
            "    name=deploy-steps reason=matched deploy, staging");
  memory::RecallResult skipped;
  // A recall that was suppressed has no hits but is still reported, with its reason, rather than
  // as "none".
  skipped.Suppressed = "memory update\nalready supplies the new fact";
  EXPECT_EQ(renderMemoryRecall(skipped),
            "last memory recall\n  query=\n  budget=0/0 omitted=0 suppressed=memory update already "
            "supplies the new fact");
}

TEST(MemoryCommandRules, InstructionsReport) {
  memory::Set set;
  set.InstructionDiagnostics = {
      {.Code = "import_cycle",
       .Path = "/w/b.md",
       .SourcePath = "/w/a.md",
       .Line = 12,
       .Message = "cycle\n back to a"},
      {.Code = "import_unreadable",
       .Path = "/w/c.md",
       .SourcePath = "/w/a.md",
       .Line = 0,
       .Message = "gone"},
      {.Code = "unreadable", .Path = "/w/AGENTS.md", .SourcePath = "", .Line = 3, .Message = "x"},
  };
  const std::string diagnostics =
      "diagnostics\n"
      "  code=import_cycle source=/w/a.md:12 path=/w/b.md message=cycle back to a\n"
      "  code=import_unreadable source=/w/a.md path=/w/c.md message=gone\n"
      "  code=unreadable source=/w/AGENTS.md:3 path=/w/AGENTS.md message=x";
  // With diagnostics but no documents the heading still appears; "none" is for when there is
  // neither.
  EXPECT_EQ(renderMemoryInstructions(&set),
            "instructions (low -> high precedence)\n" + diagnostics);
  // A blank directory counts as absent, so this document gets no directory line.
  instruction::Document a{.Path = "/u/AGENTS.md", .Scope = "user", .Directory = " "};
  instruction::Document b{.Path = "/w/a.md", .Scope = "project", .Directory = "/w"};
  // The second import comes from the first one, not from the document. This report therefore names
  // the source of an import, which the overview leaves out.
  b.Imports = {{.Path = "/w/b.md", .SourcePath = "/w/a.md"},
               {.Path = "/w/d.md", .SourcePath = "/w/b.md"}};
  set.Docs = {a, b};
  // The precedence number is the position in Docs counted from 1, so the order of the vector
  // decides it.
  EXPECT_EQ(renderMemoryInstructions(&set),
            "instructions (low -> high precedence)\n"
            "  precedence=1 scope=user path=/u/AGENTS.md\n"
            "  precedence=2 scope=project path=/w/a.md\n"
            "    directory=/w\n"
            "    import=/w/b.md source=/w/a.md\n"
            "    import=/w/d.md source=/w/b.md\n" +
                diagnostics);
  EXPECT_EQ(renderMemoryInstructions(nullptr), "instructions: none");
}

TEST(MemoryCommandRules, CompletionData) {
  EXPECT_EQ(MemoryCompletionData(nullptr), MemoryCompletion{});
  testsupport::TempDir dir("kestovan-memcmd-");
  memory::Set set;
  set.Store = memory::Store{.Dir = dir / "p", .GlobalDir = dir / "g"};
  // The same name in both folders: two ids, one name.
  ASSERT_TRUE(memory::Store{.Dir = dir / "p"}.Save(memcmdFact("notes", "", "project", "", "p")));
  // The second folder is written through a store of its own that has it as Dir, so the same name
  // can exist in both folders of the combined store.
  ASSERT_TRUE(memory::Store{.Dir = dir / "g"}.Save(memcmdFact("notes", "", "project", "", "g")));
  ASSERT_TRUE(set.Store.Save(memcmdFact("日本語-メモ", "", "project", "", "x")));
  ASSERT_TRUE(set.Store.Save(memcmdFact("gone", "", "project", "", "x")));
  ASSERT_TRUE(set.Store.Archive("gone"));

  const MemoryCompletion got = MemoryCompletionData(&set);
  // Rebuilds the expected list by the rule: store order, id before name, and a value already
  // present is skipped.
  std::vector<std::string> want;
  for (const memory::Memory& m : set.Store.ListAll()) {
    if (std::find(want.begin(), want.end(), m.ID) == want.end()) want.push_back(m.ID);
    if (std::find(want.begin(), want.end(), m.Name) == want.end()) want.push_back(m.Name);
  }
  EXPECT_EQ(got.Refs, want);
  EXPECT_EQ(std::count(got.Refs.begin(), got.Refs.end(), "notes"), 1);
  // Two ids and one shared name for "notes", plus id and name of the Japanese one, make 5. The
  // archived memory adds nothing here and appears under Archives.
  EXPECT_EQ(got.Refs.size(), 5u) << ::testing::PrintToString(got.Refs);
  ASSERT_EQ(got.Archives.size(), 1u);
  EXPECT_EQ(got.Archives[0], set.Store.ListArchived()[0].Path);
}

}  // namespace
}  // namespace kestovan::control
