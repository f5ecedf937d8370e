// The topic files of a scope on a home folder of its own, the topic id's time, and the desktop
// language of default and fork titles.
#include "desktop/topic_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/tabs_file.h"
#include "desktop/tabs_testing.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

// Drives the topic-file functions against real files and checks both what the loaders return and
// the exact text on disk. Each fixture test has its own environment and a project folder made
// before its body runs, so a root of "" reaches the environment's home and root_ reaches the
// project. Where a test needs damaged or wrongly typed content, it writes raw text past the
// savers. The tests at the end stand apart from the fixture: one takes the home folder away, the
// others check topic id times and localized titles.
class TopicFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = env_.Path("proj");
    std::filesystem::create_directories(root_);
  }
  // A missing file reads as "", since the failed stream yields no characters, so a before/after
  // comparison also notices a file that has newly appeared.
  static std::string readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void writeRaw(const std::string& path, const std::string& text) {
    // The scope folder may not exist yet, because a test can write raw text before a saver has
    // run.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the next loader reads it.
    std::ofstream(path, std::ios::binary) << text;
  }

  testutil::TabsEnv env_;
  std::string root_;
};

TEST_F(TopicFilesTest, PathsOfTheScopes) {
  EXPECT_EQ(topicTitlesPath(root_), root_ + "/.kestovan/desktop-topic-titles.json");
  EXPECT_EQ(topicTitleSourcesPath(""), env_.Home() + "/global/desktop-topic-title-sources.json");
  EXPECT_EQ(topicCreatedAtsPath(root_), root_ + "/.kestovan/desktop-topic-created-at.json");
  EXPECT_EQ(topicAutoTitleMetaPath(""), env_.Home() + "/global/desktop-topic-auto-title-meta.json");
}

TEST_F(TopicFilesTest, WritersSortKeysAndOmitZeroMembers) {
  ASSERT_FALSE(saveTopicTitles(root_, {{"b", "B"}, {"a", "A"}, {"Z", "z"}}));
  // Keys are in byte order, so "Z" (0x5A) comes before "a" (0x61). The text is indented by two
  // spaces and has no final newline.
  EXPECT_EQ(readRaw(topicTitlesPath(root_)),
            "{\n  \"Z\": \"z\",\n  \"a\": \"A\",\n  \"b\": \"B\"\n}");
  ASSERT_FALSE(
      saveTopicAutoTitleMeta("", {{"t", topicAutoTitleMeta{.Stage = 2, .BasisHash = "h"}}}));
  // UserTurns and UpdatedAt are 0 here and so leave no member behind; the two that remain are
  // sorted by name, not by their order in the struct.
  EXPECT_EQ(readRaw(topicAutoTitleMetaPath("")),
            "{\n  \"t\": {\n    \"basisHash\": \"h\",\n    \"stage\": 2\n  }\n}");
  ASSERT_FALSE(saveTopicCreatedAts(root_, {}));
  // An empty map is still written, as an empty object, and does not remove the file.
  EXPECT_EQ(readRaw(topicCreatedAtsPath(root_)), "{}");
  namespace fs = std::filesystem;
  // The mask keeps just the owner, group and other permission bits, so special mode bits play no
  // part in the comparison.
  EXPECT_EQ(fs::status(topicTitlesPath(root_)).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(root_ + "/.kestovan").permissions() & fs::perms::all, fs::perms(0755));
  // Two files were saved into this folder, the titles and the creation times; neither save may
  // leave a temporary file beside its result.
  for (const auto& e : fs::directory_iterator(root_ + "/.kestovan")) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(TopicFilesTest, DisplayAndUpdateLoaders) {
  // Display: values of the wrong type are skipped; damaged or missing files read empty.
  writeRaw(topicTitlesPath(root_), R"({"a": "A", "b": 3, "c": null})");
  // 1.5 is a number but not an integer and "7" is a string, so just "a" can survive the display
  // loader.
  writeRaw(topicCreatedAtsPath(root_), R"({"a": 5, "b": 1.5, "c": "7"})");
  // The entry "a" has no userTurns, which then reads as 0; "b" is a string where an object is
  // needed.
  writeRaw(topicAutoTitleMetaPath(root_),
           R"({"a": {"stage": 1, "basisHash": "h", "updatedAt": 9}, "b": "x"})");
  writeRaw(topicTitleSourcesPath(root_), "{damaged");
  EXPECT_EQ(loadTopicTitles(root_), (std::map<std::string, std::string>{{"a", "A"}}));
  EXPECT_EQ(loadTopicCreatedAts(root_), (std::map<std::string, int64_t>{{"a", 5}}));
  EXPECT_EQ(loadTopicAutoTitleMeta(root_),
            (std::map<std::string, topicAutoTitleMeta>{
                {"a", topicAutoTitleMeta{.Stage = 1, .BasisHash = "h", .UpdatedAt = 9}}}));
  EXPECT_TRUE(loadTopicTitleSources(root_).empty());
  EXPECT_TRUE(loadTopicTitles(env_.Path("nowhere")).empty());

  // Update: one wrong value, damaged text or null replaces the whole map; a missing file is
  // empty; other read errors are reported.
  auto titles = loadTopicTitlesForUpdate(root_);
  ASSERT_TRUE(titles);
  // The same file gave {"a": "A"} to the display loader. Here the number under "b" costs the good
  // entry as well.
  EXPECT_TRUE(titles->empty());
  auto sources = loadTopicTitleSourcesForUpdate(root_);
  ASSERT_TRUE(sources);
  EXPECT_TRUE(sources->empty());
  writeRaw(topicCreatedAtsPath(root_), "null");
  auto times = loadTopicCreatedAtsForUpdate(root_);
  ASSERT_TRUE(times);
  EXPECT_TRUE(times->empty());
  auto meta = loadTopicAutoTitleMetaForUpdate(root_);
  ASSERT_TRUE(meta);
  // The file still holds the good entry "a" next to the string under "b", and both are dropped.
  EXPECT_TRUE(meta->empty());
  auto missing = loadStringMapForUpdate(env_.Path("nowhere/x.json"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // A folder in the file's place makes the read fail for a reason other than a missing file, which
  // the update loader must not turn into an empty map.
  std::filesystem::create_directories(env_.Path("dir.json"));
  EXPECT_FALSE(loadInt64MapForUpdate(env_.Path("dir.json")));
}

TEST_F(TopicFilesTest, TitlesSourcesAndAutoTitleState) {
  const topicAutoTitleRecord proposal{
      .title = "Fix it", .stage = 2, .userTurns = 3, .basisHash = "h"};
  struct Case {
    std::string name, title, source;
    bool wantState;  // the auto-title state survives the retitle
    std::string wantTitle, wantSource;
  };
  // The record goes when the source is "manual", or when it is "auto" and the title is a default
  // in either spelling. A blank title removes title and source together. In the last row the
  // source is blank, so its entry goes, but it is neither "manual" nor "auto" and the record
  // stays.
  const std::vector<Case> cases = {
      {"default auto title", " 新的会话 ", "auto", false, "新的会话", "auto"},
      {"other default spelling", "New session", " auto ", false, "New session", "auto"},
      {"manual", "Mine", "manual", false, "Mine", "manual"},
      {"manual default", "新的会话", "manual", false, "新的会话", "manual"},
      {"generated", "Fix the parser", "auto", true, "Fix the parser", "auto"},
      {"blank title", "  ", "manual", false, "", ""},
      {"blank source", "Kept", "", true, "Kept", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from a non-default automatic title and a fresh record, so a row does not
    // depend on what the one before it removed.
    ASSERT_FALSE(setTopicTitleWithSource(root_, "t", "Before", "auto"));
    ASSERT_FALSE(recordTopicAutoTitleMeta(root_, " t ", proposal));
    ASSERT_EQ(loadTopicAutoTitleMeta(root_).count("t"), 1u);
    ASSERT_FALSE(setTopicTitleWithSource(root_, "t", c.title, c.source));
    auto titles = loadTopicTitles(root_);
    auto sources = loadTopicTitleSources(root_);
    EXPECT_EQ(titles.count("t") ? titles["t"] : "", c.wantTitle);
    EXPECT_EQ(sources.count("t") ? sources["t"] : "", c.wantSource);
    EXPECT_EQ(loadTopicAutoTitleMeta(root_).count("t"), c.wantState ? 1u : 0u);
  }

  // This relies on the last row of the table keeping its record; at() would throw if the table
  // ended with a row that drops it.
  const auto state = loadTopicAutoTitleMeta(root_).at("t");
  EXPECT_EQ(state.Stage, 2);
  EXPECT_EQ(state.UserTurns, 3);
  EXPECT_EQ(state.BasisHash, "h");
  // The proposal carries no time, so a value above 0 shows that recording stamped it.
  EXPECT_GT(state.UpdatedAt, 0);

  // Records without an id, a stage or a hash write nothing.
  const std::string before = readRaw(topicAutoTitleMetaPath(root_));
  ASSERT_FALSE(recordTopicAutoTitleMeta(root_, "u", {.title = "x", .stage = 0, .basisHash = "h"}));
  ASSERT_FALSE(recordTopicAutoTitleMeta(root_, "u", {.title = "x", .stage = 1}));
  ASSERT_FALSE(recordTopicAutoTitleMeta(root_, " ", {.title = "x", .stage = 1, .basisHash = "h"}));
  // Deleting an unknown id is no error and must leave the text unchanged too.
  ASSERT_FALSE(deleteTopicAutoTitleMeta(root_, "absent"));
  EXPECT_EQ(readRaw(topicAutoTitleMetaPath(root_)), before);
  ASSERT_FALSE(deleteTopicAutoTitleMeta(root_, " t "));
  EXPECT_TRUE(loadTopicAutoTitleMeta(root_).empty());
}

TEST_F(TopicFilesTest, AddingMissingEntriesKeepsWhatTheFileHolds) {
  // A title of one space counts as blank, so "blank" gets filled below, while "kept" wins over the
  // offered "Other".
  ASSERT_FALSE(saveTopicTitles(root_, {{"kept", "Mine"}, {"blank", " "}, {"dead", "Gone"}}));
  ASSERT_FALSE(addMissingTopicTitles(
      root_, {{"kept", "Other"}, {"blank", "Filled"}, {"new", "New one"}}, {"dead"}));
  EXPECT_EQ(loadTopicTitles(root_),
            (std::map<std::string, std::string>{
                {"blank", "Filled"}, {"kept", "Mine"}, {"new", "New one"}}));

  // A file that cannot be read is neither merged into nor replaced.
  const std::string sources = topicTitleSourcesPath(root_);
  std::filesystem::create_directories(sources);
  // An Error that is true holds a failure: the folder standing in for the file must be reported.
  EXPECT_TRUE(addMissingTopicTitleSources(root_, {{"new", "manual"}}, {}));
  EXPECT_TRUE(std::filesystem::is_directory(sources));
}

TEST_F(TopicFilesTest, CreationTimes) {
  ASSERT_FALSE(setTopicCreatedAt(root_, " a ", 10));
  ASSERT_FALSE(setTopicCreatedAt(root_, "b", 20));
  ASSERT_FALSE(setTopicCreatedAt(root_, "b", 0));  // not above 0: removed
  ASSERT_FALSE(setTopicCreatedAt(root_, "c", -5));
  // "b" was stored and then removed, "c" never got an entry, and " a " was stored under its
  // trimmed id.
  EXPECT_EQ(loadTopicCreatedAts(root_), (std::map<std::string, int64_t>{{"a", 10}}));
  const std::string before = readRaw(topicCreatedAtsPath(root_));
  ASSERT_FALSE(deleteTopicCreatedAt(root_, " a "));  // used as given: no such id
  EXPECT_EQ(readRaw(topicCreatedAtsPath(root_)), before);
  ASSERT_FALSE(deleteTopicCreatedAt(root_, "a"));
  EXPECT_TRUE(loadTopicCreatedAts(root_).empty());
}

TEST_F(TopicFilesTest, EnsureTopicIndexed) {
  EXPECT_EQ(ensureTopicIndexed("project", root_, " ", "", "").Message(), "topicID is required");
  ASSERT_FALSE(updateProjectsFile([](desktopProjectFile& f) -> base::Result<bool> {
    // "t1" must leave this list once it is indexed again, while "x" must stay.
    f.DeletedTopics = {"t1", "x"};
    return true;
  }));
  // An unlisted project is created; a deleted topic comes back; title and source default.
  ASSERT_FALSE(ensureTopicIndexed("project", root_ + "/", " t1 ", "", ""));
  desktopProjectFile f = loadProjectsFile();
  ASSERT_EQ(f.Projects.size(), 1u);
  // The root went in with a trailing slash and is stored without it, so both spellings mean one
  // project.
  EXPECT_EQ(f.Projects[0].Root, root_);
  EXPECT_EQ(f.Projects[0].Topics, (std::vector<std::string>{"t1"}));
  EXPECT_EQ(f.DeletedTopics, (std::vector<std::string>{"x"}));
  EXPECT_EQ(loadTopicTitles(root_).at("t1"), "新的会话");
  EXPECT_EQ(loadTopicTitleSources(root_).at("t1"), "manual");
  EXPECT_EQ(topicTitleForTab("project", root_, "t1"), "新的会话");

  // The global scope ignores the root.
  ASSERT_FALSE(ensureTopicIndexed(" global ", root_, "g1", "Chat", "auto"));
  EXPECT_EQ(loadProjectsFile().GlobalTopics, (std::vector<std::string>{"g1"}));
  EXPECT_EQ(topicTitleForTab("global", root_, "g1"), "Chat");
  // With no stored title the fallback depends on the scope alone.
  EXPECT_EQ(topicTitleForTab("global", "", "none"), "Global");
  EXPECT_EQ(topicTitleForTab("project", root_, "none"), "新的会话");
}

TEST_F(TopicFilesTest, ConcurrentTitlesOnOneScopeAreAllKept) {
  std::vector<std::thread> threads;
  // Eight threads with five titles each give 40 distinct ids in one scope. Each call rewrites
  // whole files, so a read-modify-write that overlapped another would lose entries and bring a
  // count below 40.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      for (int j = 0; j < 5; ++j) {
        const std::string id = "t" + std::to_string(i) + "_" + std::to_string(j);
        EXPECT_FALSE(setTopicTitleWithSource(root_, id, "Title " + id, "manual"));
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto titles = loadTopicTitles(root_);
  const auto sources = loadTopicTitleSources(root_);
  EXPECT_EQ(titles.size(), 40u);
  EXPECT_EQ(sources.size(), 40u);
  EXPECT_EQ(titles.at("t7_4"), "Title t7_4");
}

// Without a known home folder nothing of the global scope or the projects file lands in the
// working folder.
TEST(UnknownHomeFolder, NothingIsWrittenToTheWorkingFolder) {
  testsupport::TempDir cwd;
  const auto before = std::filesystem::current_path();
  // A path built from an empty home folder would be relative and land here, where the final
  // emptiness check finds it.
  std::filesystem::current_path(cwd.path());
  {
    base::env::ScopedOverride env(std::map<std::string, std::string>{{"KESTOVAN_HOME", ""}});
    paths::ScopedOSFolders none(paths::OSFolders{});
    // The test means nothing unless both sources of a home folder, the variable and the system
    // folders, are gone.
    ASSERT_EQ(paths::KestovanHomeDir(), "");
    EXPECT_TRUE(setTopicTitleWithSource("", "t", "Title", "manual"));
    EXPECT_TRUE(loadTopicTitles("").empty());
    EXPECT_TRUE(addProject("/p/x", ""));
    EXPECT_TRUE(loadProjectsFile().Projects.empty());
    EXPECT_FALSE(recoverLegacyProjectSidebarRoots(desktopTabsFile{}));
  }
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(TopicIDCreatedAt, Stamps) {
  struct Case {
    std::string id;
    int64_t want;
  };
  // The stamp is read as UTC: 2024-01-02 03:04:05 is 1704164645 seconds, times 1000 for
  // milliseconds. Text after the six time digits is ignored. A short time, month 13, February 30,
  // hour 24, second 60, a wrong separator or an unknown prefix gives 0.
  const std::vector<Case> cases = {
      {"topic_20240102-030405abc", 1704164645000},
      {" legacy_20240102-030405 ", 1704164645000},
      {"topic_20240102-03040", 0},
      {"topic_20241302-030405", 0},
      {"topic_20240230-030405", 0},
      {"topic_20240102-240405", 0},
      {"topic_20240102-030460", 0},
      {"topic_20240102_030405", 0},
      {"other_20240102-030405", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(topicIDCreatedAt(c.id), c.want) << c.id;
}

TEST(DesktopLanguage, CodesAndTitles) {
  auto app = NewApp();
  struct Lang {
    std::string code;
    int want;
  };
  // Matching ignores case and outer spaces and accepts "_" as separator. TW or Hant gives 3, the
  // other zh codes here give 2, and the rest, the empty code included, give 1.
  for (const auto& c : std::vector<Lang>{{"zh-TW", 3},
                                         {" zh-hant-HK ", 3},
                                         {"zh-HANT", 3},
                                         {"zh-CN", 2},
                                         {"zh_SG", 2},
                                         {"zh", 2},
                                         {"en-US", 1},
                                         {"ja", 1},
                                         {"", 1}}) {
    app->setDesktopLocale(c.code);
    EXPECT_EQ(app->desktopLocale.load(), c.want) << c.code;
  }

  struct Title {
    int locale;
    std::string in, fork, localized;
  };
  // A default or empty title is replaced by the plain fork title of the language; others get a
  // suffix unless they already end in one. " Plan " is trimmed for the fork but comes back
  // untouched from localizing.
  const std::vector<Title> titles = {
      {0, "", "分叉会话", ""},
      {1, "Global", "Forked session", "Global"},
      {3, "新的会话", "分叉會話", "新的會話"},
      {1, "New session", "Forked session", "New session"},
      {2, " New session ", "分叉会话", "新的会话"},
      {1, "Plan · fork", "Plan · fork", "Plan · fork"},
      {3, "Plan · 分叉", "Plan · 分叉", "Plan · 分叉"},
      {3, "Plan", "Plan · 分叉", "Plan"},
      {1, " Plan ", "Plan · fork", " Plan "},
  };
  for (const auto& t : titles) {
    SCOPED_TRACE(t.in + " in " + std::to_string(t.locale));
    app->desktopLocale.store(t.locale);
    EXPECT_EQ(app->forkTopicTitle(t.in), t.fork);
    EXPECT_EQ(app->localizedTopicTitle(t.in, " auto "), t.localized);
    // A title set by hand stays as typed, even when it equals a default one.
    EXPECT_EQ(app->localizedTopicTitle("新的会话", "manual"), "新的会话");
  }
  app->desktopLocale.store(0);
  EXPECT_EQ(app->localizedDefaultTopicTitle(), "新的会话");
}

}  // namespace
}  // namespace kestovan::desktop
