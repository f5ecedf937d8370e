// The projects file on a home folder of its own: normalisation on read, the bytes written, the
// topic-list and project edits (and when they write nothing), the list helpers and the start-up
// recovery of older projects.
#include "desktop/projects.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "desktop/tabs_file.h"
#include "desktop/tabs_testing.h"
#include "desktop/workspace.h"

namespace kestovan::desktop {
namespace {

using Strings = std::vector<std::string>;

// The raw helpers go round the loader and the saver, so a test can plant bytes that
// saveProjectsFile would not write and compare bytes that loadProjectsFile would normalise away.
// gtest builds a new fixture object for each test, and with it a new env_.
class ProjectsFileTest : public ::testing::Test {
 protected:
  std::string filePath() const { return env_.Home() + "/desktop-projects.json"; }
  // The home folder is created first because an ofstream does not create folders. The stream is a
  // temporary that closes at the end of its statement, so the bytes are in the file before the
  // next call reads it.
  void writeRaw(const std::string& text) {
    std::filesystem::create_directories(env_.Home());
    std::ofstream(filePath(), std::ios::binary) << text;
  }
  // A file that cannot be opened gives empty text rather than an error, so tests that care about
  // absence ask fileExists() instead.
  std::string readRaw() const {
    std::ifstream in(filePath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool fileExists() const { return std::filesystem::exists(filePath()); }

  testutil::TabsEnv env_;
};

TEST_F(ProjectsFileTest, ReadNormalisesTheFile) {
  // In sidebarOrder "/p/gone" names no project and is dropped, " /p/y " is trimmed, "/p/a/../x"
  // becomes /p/x, and the second "__global__" and the last "/p/y" are repeats. That leaves
  // "__global__", "/p/y", "/p/x".
  writeRaw(R"({
    "globalTitle": "  Mine ", "globalColor": " RED ",
    "globalTopics": ["g1", " g1 ", "", "g2"], "deletedTopics": 7,
    "pinnedProjects": ["/p/y", "/p/x/", "/p/none", "/p/x"],
    "sidebarOrder": ["__global__", "/p/gone", " /p/y ", "__global__", "/p/a/../x", "/p/y"],
    "projects": [
      {"root": "/p/x", "color": "violet", "topics": ["t1", "t2"], "pinnedTopics": ["t2"]},
      {"root": "  "},
      {"root": "/p/y", "title": " Why ", "color": "Teal"},
      {"root": "/p/x/", "title": "Ex", "color": "blue", "topics": ["t3", "t1"]},
      {"root": "/p/a/../x", "title": "Other", "pinnedTopics": ["t9"]},
      "not an object"
    ]})");
  const desktopProjectFile f = loadProjectsFile();
  EXPECT_EQ(f.GlobalTitle, "Mine");
  EXPECT_EQ(f.GlobalColor, "red");
  EXPECT_EQ(f.GlobalTopics, (Strings{"g1", "g2"}));
  EXPECT_TRUE(f.DeletedTopics.empty());  // wrong type: empty, the other keys kept
  ASSERT_EQ(f.Projects.size(), 2u);
  // The three spellings of /p/x are one project: the first spelling, the first title and colour
  // found, the topic lists joined.
  EXPECT_EQ(f.Projects[0].Root, "/p/x");
  // The first record of /p/x has no title, so "Ex" from the second fills it and "Other" comes too
  // late. "violet" is not an accepted colour, so it does not block "blue" from the second record.
  EXPECT_EQ(f.Projects[0].Title, "Ex");
  EXPECT_EQ(f.Projects[0].Color, "blue");
  // t1 and t2 come from the first record; the second adds t3, and its t1 is a repeat.
  EXPECT_EQ(f.Projects[0].Topics, (Strings{"t1", "t2", "t3"}));
  EXPECT_EQ(f.Projects[0].PinnedTopics, (Strings{"t2", "t9"}));
  EXPECT_EQ(f.Projects[1].Root, "/p/y");
  EXPECT_EQ(f.Projects[1].Title, "Why");
  EXPECT_EQ(f.Projects[1].Color, "teal");
  // Pins and the sidebar order keep known roots once, in the project's own spelling.
  EXPECT_EQ(f.PinnedProjects, (Strings{"/p/y", "/p/x"}));
  EXPECT_EQ(f.SidebarOrder, (Strings{"__global__", "/p/y", "/p/x"}));
}

TEST_F(ProjectsFileTest, DamagedOrMissingFileReadsEmpty) {
  // Nothing has been written yet, so this load meets a missing file.
  EXPECT_TRUE(loadProjectsFile().Projects.empty());
  writeRaw("{not json");
  const desktopProjectFile f = loadProjectsFile();
  EXPECT_TRUE(f.Projects.empty());
  EXPECT_TRUE(f.GlobalTitle.empty());
}

TEST_F(ProjectsFileTest, WritesKeysInOrderWithNullAndEmptyLists) {
  desktopProjectFile f;
  // An Error tests true when it holds a failure, so ASSERT_FALSE around an edit or a save means
  // that it succeeded.
  ASSERT_FALSE(saveProjectsFile(f));
  // An unset project list is written as null and the other unset fields leave no key at all. The
  // text ends at the brace, without a newline.
  EXPECT_EQ(readRaw(), "{\n  \"projects\": null\n}");

  // The fields are set in a different order from the one expected below: the key order belongs to
  // the writer. The project's unset title and pinned topics leave no key, while its unset topics
  // are written as an empty list.
  f.SidebarOrder = {"__global__"};
  f.DeletedTopics = {"d"};
  f.GlobalColor = "green";
  f.Projects = {desktopProject{.Root = "/p/x", .Color = "pink"}};
  ASSERT_FALSE(saveProjectsFile(f));
  EXPECT_EQ(readRaw(),
            "{\n"
            "  \"globalColor\": \"green\",\n"
            "  \"deletedTopics\": [\n    \"d\"\n  ],\n"
            "  \"sidebarOrder\": [\n    \"__global__\"\n  ],\n"
            "  \"projects\": [\n"
            "    {\n"
            "      \"root\": \"/p/x\",\n"
            "      \"color\": \"pink\",\n"
            "      \"topics\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  // The mask keeps the nine read, write and execute bits and drops the set-id and sticky bits from
  // the comparison.
  EXPECT_EQ(std::filesystem::status(filePath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_FALSE(std::filesystem::exists(filePath() + ".tmp"));
}

TEST_F(ProjectsFileTest, UpdateWritesOnlyReportedChanges) {
  // Compact bytes: any save would rewrite them indented.
  const std::string compact = R"({"projects":[{"root":"/p/x","topics":["a"]}]})";
  writeRaw(compact);
  // The callback's result decides the save: false drops the edit made to f and still counts as
  // success.
  ASSERT_FALSE(updateProjectsFile([](desktopProjectFile& f) -> base::Result<bool> {
    f.GlobalTitle = "ignored";
    return false;
  }));
  EXPECT_EQ(readRaw(), compact);
  // A failure returned by the callback reaches the caller unchanged, and the edit made before it
  // is dropped too.
  base::Error err = updateProjectsFile([](desktopProjectFile& f) -> base::Result<bool> {
    f.GlobalTitle = "ignored";
    return base::Fail(base::NewError("refused"));
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refused");
  EXPECT_EQ(readRaw(), compact);
}

TEST_F(ProjectsFileTest, UnreadableFileIsNeverReplaced) {
  const std::string kept = R"({"projects":[{"root":"/p/x","topics":["a"]}]})";
  if (::geteuid() == 0) {
    // Root reads a mode-000 file: a folder in the file's place fails the read with EISDIR.
    std::filesystem::create_directories(filePath());
  } else {
    writeRaw(kept);
    std::filesystem::permissions(filePath(), std::filesystem::perms::none);
  }
  bool called = false;
  // The callback must not run after a failed read. If it started from empty data and returned
  // true, the save would replace the kept topics with nothing but the new title.
  base::Error err = updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    called = true;
    f.GlobalTitle = "changed";
    return true;
  });
  EXPECT_TRUE(err);
  EXPECT_FALSE(called);
  if (::geteuid() == 0) {
    EXPECT_TRUE(std::filesystem::is_directory(filePath()));
  } else {
    // Read permission has to come back first, else readRaw() would give empty text and the
    // comparison would fail for the wrong reason.
    std::filesystem::permissions(filePath(), std::filesystem::perms(0644));
    EXPECT_EQ(readRaw(), kept);
  }
}

TEST_F(ProjectsFileTest, PrependTopics) {
  const std::string compact = R"({"globalTopics":["g"],"deletedTopics":["dead","gone"],)"
                              R"("projects":[{"root":"/p/x","topics":["a","b"]}]})";
  // One call on a fresh copy of the compact file. An empty root stands for the global topic list.
  // addMissing lets an unlisted project be created; skipDeleted decides whether ids in
  // deletedTopics are passed over or taken out of that list and used.
  struct Case {
    std::string name;
    std::string root;
    Strings ids;
    bool addMissing, skipDeleted;
    bool wantWrite;
    Strings wantGlobal, wantDeleted;
    std::map<std::string, Strings> wantTopics;  // root -> topics
  };
  // Two cases are easy to misread. "skip some deleted" passes over "dead" and puts "n" before "g"
  // in the global list. "unlisted, revived only" adds no project, yet still writes, because "gone"
  // leaves deletedTopics. In "unlisted, added" the new project keeps the ids in the order given:
  // "n", then "gone".
  const std::vector<Case> cases = {
      {"moves to front",
       "/p/x",
       {"b"},
       false,
       true,
       true,
       {"g"},
       {"dead", "gone"},
       {{"/p/x", {"b", "a"}}}},
      {"already first",
       "/p/x/",
       {"a", " a "},
       false,
       true,
       false,
       {"g"},
       {"dead", "gone"},
       {{"/p/x", {"a", "b"}}}},
      {"blank ids",
       "/p/x",
       {" ", ""},
       false,
       false,
       false,
       {"g"},
       {"dead", "gone"},
       {{"/p/x", {"a", "b"}}}},
      {"skip deleted",
       "/p/x",
       {"dead"},
       true,
       true,
       false,
       {"g"},
       {"dead", "gone"},
       {{"/p/x", {"a", "b"}}}},
      {"skip some deleted",
       "",
       {"dead", "n"},
       false,
       true,
       true,
       {"n", "g"},
       {"dead", "gone"},
       {{"/p/x", {"a", "b"}}}},
      {"revive deleted",
       "/p/x",
       {"dead"},
       false,
       false,
       true,
       {"g"},
       {"gone"},
       {{"/p/x", {"dead", "a", "b"}}}},
      {"revive first already",
       "/p/x",
       {"a"},
       false,
       false,
       false,
       {"g"},
       {"dead", "gone"},
       {{"/p/x", {"a", "b"}}}},
      {"unlisted project",
       "/p/new",
       {"n"},
       false,
       true,
       false,
       {"g"},
       {"dead", "gone"},
       {{"/p/x", {"a", "b"}}}},
      {"unlisted, revived only",
       "/p/new",
       {"gone"},
       false,
       false,
       true,
       {"g"},
       {"dead"},
       {{"/p/x", {"a", "b"}}}},
      {"unlisted, added",
       "/p/new",
       {"n", "gone"},
       true,
       false,
       true,
       {"g"},
       {"dead"},
       {{"/p/x", {"a", "b"}}, {"/p/new", {"n", "gone"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same bytes, so no case depends on the one before it.
    writeRaw(compact);
    ASSERT_FALSE(prependTopicsInProjectsFileOpts(c.root, c.ids, c.addMissing, c.skipDeleted));
    EXPECT_EQ(readRaw() != compact, c.wantWrite);
    const desktopProjectFile f = loadProjectsFile();
    EXPECT_EQ(f.GlobalTopics, c.wantGlobal);
    EXPECT_EQ(f.DeletedTopics, c.wantDeleted);
    // A map compares the projects without regard to their order, but a project too many or too few
    // still fails the check.
    std::map<std::string, Strings> topics;
    for (const auto& p : f.Projects) topics[p.Root] = p.Topics;
    EXPECT_EQ(topics, c.wantTopics);
  }
  // The short form skips deleted ids and adds no project.
  writeRaw(compact);
  // "z" is not a deleted id, so what stops the write here is that /p/other is not listed.
  ASSERT_FALSE(prependTopicsInProjectsFile("/p/other", {"z"}));
  EXPECT_EQ(readRaw(), compact);
}

TEST_F(ProjectsFileTest, RemoveTopicEverywhere) {
  writeRaw(R"({"globalTopics":["t","g"],"globalPinnedTopics":["t"],"deletedTopics":["x","t"],
    "projects":[{"root":"/p/x","topics":["a","t"],"pinnedTopics":["t","a"]}]})");
  ASSERT_FALSE(removeTopicFromProjectsFile(" t "));
  desktopProjectFile f = loadProjectsFile();
  EXPECT_EQ(f.GlobalTopics, (Strings{"g"}));
  EXPECT_TRUE(f.GlobalPinnedTopics.empty());
  // The removed id ends up at the front of the deleted list even though it was already there: "x",
  // "t" becomes "t", "x".
  EXPECT_EQ(f.DeletedTopics, (Strings{"t", "x"}));
  EXPECT_EQ(f.Projects[0].Topics, (Strings{"a"}));
  EXPECT_EQ(f.Projects[0].PinnedTopics, (Strings{"a"}));
  // Removing it again changes nothing: no write.
  const std::string before = readRaw();
  // By now "t" is first among the deleted ids and in no other list, so the edit leaves the data as
  // it is. If a repeat were reordered or added again, the bytes would differ.
  ASSERT_FALSE(removeTopicFromProjectsFile("t"));
  EXPECT_EQ(readRaw(), before);
  // A blank id is accepted without an error, unlike the blank root that addProject refuses.
  ASSERT_FALSE(removeTopicFromProjectsFile("  "));
}

TEST_F(ProjectsFileTest, ProjectEdits) {
  // addProject refuses a blank root before it touches the file. Renaming and colouring take a
  // blank root as the global folder instead, as shown further down.
  EXPECT_EQ(addProject("  ", "T").Message(), "project root is required");
  EXPECT_FALSE(fileExists());

  // Renaming and colouring an unlisted project creates it.
  ASSERT_FALSE(renameProject("/p/a/", " Alpha "));
  ASSERT_FALSE(setProjectColor("/p/b", " PURPLE "));
  ASSERT_FALSE(setProjectColor("/p/a", "violet"));  // unknown: no colour
  // The root given as "/p/a/" is stored without its slash, so the later call for "/p/a" finds the
  // same project and the count stays at two.
  desktopProjectFile f = loadProjectsFile();
  ASSERT_EQ(f.Projects.size(), 2u);
  EXPECT_EQ(f.Projects[0].Root, "/p/a");
  EXPECT_EQ(f.Projects[0].Title, "Alpha");
  EXPECT_EQ(f.Projects[0].Color, "");
  EXPECT_EQ(f.Projects[1].Color, "purple");
  EXPECT_EQ(projectColor("/p/b/"), "purple");
  EXPECT_EQ(projectColor("/p/none"), "");
  EXPECT_EQ(projectDisplayName(f.Projects[0]), "Alpha");
  // Without a title the display name is the last part of the root: "/p/b" gives "b".
  EXPECT_EQ(projectDisplayName(f.Projects[1]), "b");

  // The global folder: an empty root.
  EXPECT_EQ(globalProjectTitle(), "Global");
  ASSERT_FALSE(renameProject("", " Home "));
  ASSERT_FALSE(setProjectColor(" ", "Amber"));
  EXPECT_EQ(globalProjectTitle(), "Home");
  EXPECT_EQ(globalProjectColor(), "amber");
  EXPECT_EQ(projectColor(""), "amber");

  // addProject keeps the title unless a new one is given; the same value writes nothing.
  ASSERT_FALSE(addProject("/p/a", ""));
  EXPECT_EQ(loadProjectsFile().Projects[0].Title, "Alpha");
  const std::string before = readRaw();
  ASSERT_FALSE(renameProject("/p/a", "Alpha"));
  ASSERT_FALSE(addProject("/p/a", "Alpha"));
  EXPECT_EQ(readRaw(), before);

  // Removing a project drops its pin and sidebar entry at the save.
  ASSERT_FALSE(updateProjectsFile([](desktopProjectFile& file) -> base::Result<bool> {
    file.PinnedProjects = {"/p/b", "/p/a"};
    file.SidebarOrder = {"/p/b", "__global__"};
    return true;
  }));
  ASSERT_FALSE(removeProject("/p/b/"));
  // A blank root is no error here and removes nothing more: /p/a is still listed afterwards.
  ASSERT_FALSE(removeProject(""));
  f = loadProjectsFile();
  ASSERT_EQ(f.Projects.size(), 1u);
  EXPECT_EQ(f.PinnedProjects, (Strings{"/p/a"}));
  EXPECT_EQ(f.SidebarOrder, (Strings{"__global__"}));
}

// Eight threads add five different ids each, 40 in all. If two edits read the same state and both
// saved, the later save would lose the other's id and the count would fall short.
TEST_F(ProjectsFileTest, ConcurrentEditsAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while earlier threads still run; shared,
    // it could give two threads the same ids.
    threads.emplace_back([i] {
      for (int j = 0; j < 5; ++j) {
        const std::string id = "t" + std::to_string(i) + "_" + std::to_string(j);
        // addMissing is true because there is no file at the start: whichever edit comes first
        // creates the project.
        EXPECT_FALSE(prependTopicsInProjectsFileOpts("/p/x", {id}, true, false));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loadProjectsFile().Projects.at(0).Topics.size(), 40u);
}

TEST(ProjectListHelpers, Lists) {
  // Values are trimmed before they are compared, blanks are dropped and letter case counts, so "a"
  // and "A" both stay.
  EXPECT_EQ(uniqueStrings({" a", "b", "a", "", "A"}), (Strings{"a", "b", "A"}));
  EXPECT_TRUE(uniqueStrings({" "}).empty());
  EXPECT_EQ(prependUniqueString({"a", "b"}, " b "), (Strings{"b", "a"}));
  // A blank value adds nothing, but the list is still cleared of repeats.
  EXPECT_EQ(prependUniqueString({"a", "a"}, " "), (Strings{"a"}));
  EXPECT_EQ(removeString({"a", "b", "a"}, " a"), (Strings{"b"}));
  EXPECT_TRUE(containsDesktopString({" a "}, "a"));
  EXPECT_FALSE(containsDesktopString({"a"}, "A"));
  // A blank never matches, not even a blank element of the list.
  EXPECT_FALSE(containsDesktopString({""}, " "));
  // Pins come first in pin order: "c", then "a". The unknown "x" and the second "c" are skipped,
  // and the unpinned "b" follows.
  EXPECT_EQ(pinnedTopicIDs({"a", "b", "c"}, {"c", "x", "c", "a"}), (Strings{"c", "a", "b"}));
  EXPECT_EQ(pinnedTopicIDs({"a", "b"}, {}), (Strings{"a", "b"}));
  // Listed ids keep their order after trimming. Ids known just from the titles follow, as topic_1
  // and topic_2 although they are given the other way round.
  EXPECT_EQ(orderedTopicIDs({" b ", "b", "", "a"}, {{"a", "A"}, {"topic_2", ""}, {"topic_1", ""}}),
            (Strings{"b", "a", "topic_1", "topic_2"}));
}

TEST(ProjectPaths, Comparison) {
  // Two empty paths do not count as the same folder, so an unset root cannot match another unset
  // root.
  EXPECT_FALSE(sameDesktopPath("", ""));
  EXPECT_TRUE(sameDesktopPath("/p/x/", "/p/a/../x"));
  EXPECT_FALSE(sameDesktopPath("/p/Proj", "/p/proj"));
  EXPECT_EQ(projectRootKey(" /p/x/ "), "/p/x");
  EXPECT_EQ(normalizeProjectRoot(" /p//x/. "), "/p/x");
  // A blank root stays empty instead of being cleaned to ".", which would name a real folder.
  EXPECT_EQ(normalizeProjectRoot("  "), "");
  EXPECT_TRUE(projectRootInList({"/p/x/"}, "/p/x"));
  EXPECT_FALSE(projectRootInList({""}, ""));
  EXPECT_EQ(normalizeProjectColor(" ReD "), "red");
  EXPECT_EQ(normalizeProjectColor("violet"), "");
}

class LegacyRecoveryTest : public ProjectsFileTest {
 protected:
  std::string marker() const { return env_.Home() + "/desktop-projects-legacy-recovered"; }
};

TEST_F(LegacyRecoveryTest, AddsExistingFoldersOnce) {
  const std::string a = env_.Path("a"), b = env_.Path("b"), c = env_.Path("c");
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  std::filesystem::create_directories(c);
  // a is named twice, here and by a tab that spells it with a trailing slash, and must still be
  // added just once.
  saveWorkspace(a);
  ASSERT_FALSE(addProject(c, "Listed"));
  desktopTabsFile tabs;
  // The tabs cover the cases apart: another spelling of a, a global tab whose folder is no
  // project, a folder that is not on disk, one already listed, and a new one.
  tabs.Tabs = {desktopTabEntry{.Scope = "project", .WorkspaceRoot = a + "/"},
               desktopTabEntry{.Scope = "global", .WorkspaceRoot = env_.Path("g")},
               desktopTabEntry{.Scope = "project", .WorkspaceRoot = env_.Path("missing")},
               desktopTabEntry{.Scope = "project", .WorkspaceRoot = c},
               desktopTabEntry{.Scope = "project", .WorkspaceRoot = b}};
  // This list does not ask whether a folder exists, so "missing" stays in it. The recovery below
  // leaves that one out.
  EXPECT_EQ(desktopMCPMigrationRoots(tabs), (Strings{a, env_.Path("missing"), c, b}));

  // The outer result tells whether the recovery worked, the inner value whether it added a
  // project.
  auto added = recoverLegacyProjectSidebarRoots(tabs);
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);
  Strings roots;
  for (const auto& p : loadProjectsFile().Projects) roots.push_back(p.Root);
  // The listed c keeps its place at the front, and the recovered folders follow it.
  EXPECT_EQ(roots, (Strings{c, a, b}));
  std::ifstream in(marker(), std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "ok\n");

  // With the marker present nothing is read or added, even after the file is gone.
  std::filesystem::remove(filePath());
  added = recoverLegacyProjectSidebarRoots(tabs);
  ASSERT_TRUE(added);
  EXPECT_FALSE(*added);
  EXPECT_FALSE(fileExists());
}

TEST_F(LegacyRecoveryTest, NothingToAddStillWritesTheMarker) {
  auto added = recoverLegacyProjectSidebarRoots(desktopTabsFile{});
  ASSERT_TRUE(added);
  // Success without additions must leave the marker too, or the recovery would run again at the
  // next start. No empty projects file is created for it.
  EXPECT_FALSE(*added);
  EXPECT_FALSE(fileExists());
  EXPECT_TRUE(std::filesystem::exists(marker()));
}

}  // namespace
}  // namespace kestovan::desktop
