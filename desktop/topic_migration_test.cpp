/*
 * Runs the index repair, the migration and the one-session restore on real files and checks what
 * they leave behind. The fixture tests write transcripts and metadata through the session library,
 * call a pass, then read back the places that have to agree: the session's metadata, the projects
 * file and the topic title files. Markers carry state from one call to the next, so where a test
 * depends on file times it shifts them by hand instead of sleeping. The id test needs no folder
 * and stands outside the fixture.
 */
#include "desktop/topic_migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "config/load_testenv.h"
#include "desktop/projects.h"
#include "desktop/session_dirs.h"
#include "desktop/session_titles.h"
#include "desktop/tab_identity.h"
#include "desktop/topic_files.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "provider/types.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// Writes a transcript with one message per (role, text) pair.
void writeTranscript(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& msgs) {
  // A failed ASSERT returns from this helper only, and the calling test runs on. The parent folder
  // is made first so that a test can name one that does not exist yet.
  ASSERT_FALSE(fileutil::MkdirAll(paths::Dir(path), 0755));
  session::Session s;
  std::vector<provider::Message> list;
  for (const auto& [role, text] : msgs) list.push_back({.Role = role, .Content = text});
  s.Replace(std::move(list));
  // An error object converts to true when it holds a failure, so ASSERT_FALSE around such a call
  // means that it succeeded.
  ASSERT_FALSE(session::Save(s, path));
}

// Where a session's metadata files it.
struct filing {
  // Fields a test leaves out stay empty strings. An empty topic makes a session for the migration,
  // a set one a session for the repair.
  std::string scope, root, topic, title;
};

// A transcript with one user turn, filed in its metadata (its update time kept).
void writeFiledSession(const std::string& path, const std::string& text, const filing& f) {
  writeTranscript(path, {{"user", text}});
  auto meta = session::EnsureBranchMeta(path);
  ASSERT_TRUE(meta);
  meta->Scope = f.scope;
  meta->WorkspaceRoot = f.root;
  meta->TopicID = f.topic;
  meta->TopicTitle = f.title;
  ASSERT_FALSE(session::SaveBranchMetaPreserveUpdated(path, *meta));
}

// A failed load and absent metadata both come back as nullopt, so use -> directly only where the
// session must have metadata by then.
std::optional<session::BranchMeta> metaOf(const std::string& path) {
  auto m = session::LoadBranchMeta(path);
  if (!m || !*m) return std::nullopt;
  return **m;
}

// Sets the file's modification time to now + offset.
void touch(const std::string& path, std::chrono::seconds offset) {
  // The time comes from the clock of file_time_type because last_write_time takes no system_clock
  // time.
  fs::last_write_time(path, fs::file_time_type::clock::now() + offset);
}

class MigrationTest : public config::testenv::LoadEnvTest {
 protected:
  void SetUp() override {
    LoadEnvTest::SetUp();
    userDir_ = paths::SessionDir();
    ASSERT_FALSE(fileutil::MkdirAll(userDir_, 0755));
  }
  std::string inUserDir(const std::string& name) const { return userDir_ + "/" + name; }
  bool marker(const std::string& dir, std::string_view name) const {
    return fs::exists(dir + "/" + std::string(name));
  }

  std::string userDir_;
};

// ---- ids ----

TEST(LegacyTopicIDTest, MadeFromTheSessionIDAndItsDigest) {
  struct row {
    std::string path, safe, sessionID;
  };
  // The safe column lacks the digest, which the loop appends. It is taken from the unchanged
  // session id, so ids that become alike stay apart: "!!!" and "__" both give "legacy_session" but
  // end in different hex digits.
  const std::vector<row> rows = {
      // The usual creation stamp: the "." becomes "_".
      {"/s/20240102-030405.123456789-chat.jsonl", "legacy_20240102-030405_123456789-chat",
       "20240102-030405.123456789-chat"},
      // Letters and digits of any script stay; other characters become "_", trailing ones go.
      {"/s/会话 é٣!?.jsonl", "legacy_会话_é٣", "会话 é٣!?"},
      // Nothing left but "legacy".
      {"/s/!!!.jsonl", "legacy_session", "!!!"},
      {"/s/__.jsonl", "legacy_session", "__"},
      {"/s/legacy.jsonl", "legacy_legacy", "legacy"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(legacySessionTopicID(r.path), r.safe + "_" + base::Sha256Hex(r.sessionID, 6))
        << r.path;
  }
  EXPECT_EQ(legacySessionTopicID(""), "");
  EXPECT_EQ(legacySessionTopicID("  "), "");
  // The stamp at its start is the topic's creation time.
  const std::string id = legacySessionTopicID("/s/20240102-030405.123456789-chat.jsonl");
  // 2024-01-02 03:04:05 read as UTC is 1704164645 seconds. The result is in milliseconds and
  // leaves out the fraction .123456789, hence the closing 000.
  EXPECT_EQ(topicIDCreatedAt(id), 1704164645000);
}

// ---- markers ----

TEST_F(MigrationTest, AMarkerCountsWhileNoTranscriptOrMetaIsNewer) {
  const std::string a = inUserDir("a.jsonl");
  writeTranscript(a, {{"user", "hello"}});
  ASSERT_TRUE(session::EnsureBranchMeta(a));
  // Both files are put a minute back so that a marker written now is clearly the newest; otherwise
  // nearly equal times could decide the test.
  touch(a, std::chrono::seconds(-60));
  touch(a + ".meta", std::chrono::seconds(-60));

  EXPECT_FALSE(topicMigrationDone(userDir_));
  markTopicMigrationDone(userDir_);
  EXPECT_TRUE(topicMigrationDone(userDir_));
  EXPECT_FALSE(topicIndexRepairDone(userDir_));
  // The name is spelled out instead of using kTopicMigrationMarker, so a change of the constant,
  // which would make folders already done be scanned again, fails here.
  EXPECT_EQ(fs::file_size(userDir_ + "/.topics-migrated-v2"), 0u);

  // Side logs and folders do not count.
  std::ofstream(userDir_ + "/a.events.jsonl") << "x";
  // This file and the folder below both end in ".jsonl" and are a minute ahead of the marker, so a
  // check by suffix alone would call the folder not done.
  touch(userDir_ + "/a.events.jsonl", std::chrono::seconds(60));
  fs::create_directories(userDir_ + "/later.jsonl");
  touch(userDir_ + "/later.jsonl", std::chrono::seconds(60));
  EXPECT_TRUE(topicMigrationDone(userDir_));

  touch(a + ".meta", std::chrono::seconds(60));
  EXPECT_FALSE(topicMigrationDone(userDir_));
  markTopicMigrationDone(userDir_);
  // The marker just rewritten is still older than the metadata's time, so that time is moved back
  // first. Then the transcript alone is put ahead, which shows that either file is enough to
  // outdate the marker.
  touch(a + ".meta", std::chrono::seconds(-60));
  EXPECT_TRUE(topicMigrationDone(userDir_));
  touch(a, std::chrono::seconds(60));
  EXPECT_FALSE(topicMigrationDone(userDir_));

  EXPECT_FALSE(topicDirMarkerDone("", ".topics-migrated-v2"));
  EXPECT_FALSE(topicDirMarkerDone(userDir_, " "));
}

TEST_F(MigrationTest, InvalidatingRemovesBothMarkers) {
  markTopicIndexRepairDone(userDir_);
  markTopicMigrationDone(userDir_);
  // Both have to count beforehand, or the two false answers after the removal would prove nothing.
  ASSERT_TRUE(topicIndexRepairDone(userDir_) && topicMigrationDone(userDir_));
  EXPECT_FALSE(invalidateTopicDirMarkers(userDir_));
  EXPECT_FALSE(topicIndexRepairDone(userDir_));
  EXPECT_FALSE(topicMigrationDone(userDir_));
  // Missing markers are no failure; a blank folder is nothing to do.
  EXPECT_FALSE(invalidateTopicDirMarkers(userDir_));
  EXPECT_FALSE(invalidateTopicDirMarkers(" "));
  // A marker that cannot be removed is reported.
  fs::create_directories(userDir_ + "/.topics-migrated-v2/inside");
  // The marker's path now holds a non-empty folder, which a plain remove refuses. Unlike a
  // permission change, this also fails for root.
  EXPECT_TRUE(invalidateTopicDirMarkers(userDir_));
  // A marker is written into a folder that does not exist yet.
  const std::string fresh = tmp_ + "/fresh/sessions";
  markTopicIndexRepairDone(fresh);
  EXPECT_TRUE(topicIndexRepairDone(fresh));
}

// ---- targets ----

TEST_F(MigrationTest, ScopeMatchesOfTheMigrationTarget) {
  const std::string proj = work_ + "/proj";
  struct row {
    std::string targetScope, targetRoot, metaScope, metaRoot, topic;
    bool scopeMatch, metaMatch;
  };
  // Blank scope and root in the metadata fit either kind of target, but a root alone is enough to
  // keep a session out of the global one. Roots compare as paths, so proj + "/./" equals proj.
  // metaMatch is scopeMatch plus the demand that the session has no topic.
  const std::vector<row> rows = {
      {"global", "", "", "", "", true, true},
      {"global", "", "global", "", "", true, true},
      {"global", "", " global ", globalWorkspaceRoot() + "/", "", true, true},
      {"global", "", "project", "", "", false, false},
      {"global", "", "", proj, "", false, false},
      {"project", proj, "", "", "", true, true},
      {"project", proj, "project", proj + "/./", "", true, true},
      {"project", proj, "project", work_ + "/other", "", false, false},
      {"project", proj, "global", "", "", false, false},
      // A session with a topic is never a legacy one.
      {"global", "", "global", "", "topic_1", true, false},
      {"project", proj, "project", proj, " t ", true, false},
  };
  for (const row& r : rows) {
    session::BranchMeta m;
    m.Scope = r.metaScope;
    m.WorkspaceRoot = r.metaRoot;
    m.TopicID = r.topic;
    EXPECT_EQ(legacySessionScopeMatchesMigrationTarget(r.targetScope, r.targetRoot, m),
              r.scopeMatch)
        << r.targetScope << " " << r.metaScope << " " << r.metaRoot;
    EXPECT_EQ(legacySessionMetaMatchesMigrationTarget(r.targetScope, r.targetRoot, m), r.metaMatch)
        << r.targetScope << " " << r.metaScope << " " << r.metaRoot << " " << r.topic;
  }
}

TEST_F(MigrationTest, TargetsOfSessionFolders) {
  // The trailing slash shows that folders are compared as paths and not as text. An empty
  // topicFilesRoot is the same "" that loadTopicTitles takes for the global titles.
  const legacyMigrationTarget user = legacyMigrationTargetForDir(userDir_ + "/");
  EXPECT_TRUE(user.ok);
  EXPECT_EQ(user.scope, "global");
  EXPECT_EQ(user.workspaceRoot, "");
  EXPECT_EQ(user.topicFilesRoot, "");
  const legacyMigrationTarget ws =
      legacyMigrationTargetForDir(desktopSessionDir(globalWorkspaceRoot()));
  EXPECT_TRUE(ws.ok);
  EXPECT_EQ(ws.scope, "global");

  EXPECT_FALSE(legacyMigrationTargetForDir(tmp_ + "/elsewhere").ok);
  EXPECT_FALSE(legacyMigrationTargetForDir("").ok);
  // Letter case counts.
  EXPECT_FALSE(legacyMigrationTargetForDir(paths::Dir(userDir_) + "/SESSIONS").ok);
}

// Needs the projects file.
TEST_F(MigrationTest, AProjectSessionFolderTargetsItsProject) {
  // The project wanted is second in the list and given with a trailing slash, while its session
  // folder is derived without one. The search must go past the first project and ignore the
  // spelling.
  const std::string proj = work_ + "/proj";
  desktopProjectFile f;
  f.Projects = {{.Root = work_ + "/first"}, {.Root = proj + "/"}};
  ASSERT_FALSE(saveProjectsFile(f));
  const legacyMigrationTarget t = legacyMigrationTargetForDir(paths::ProjectSessionDir(proj));
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.scope, "project");
  EXPECT_TRUE(sameProjectRoot(t.workspaceRoot, proj));
  EXPECT_EQ(t.topicFilesRoot, t.workspaceRoot);
  EXPECT_FALSE(legacyMigrationTargetForDir(paths::ProjectSessionDir(work_ + "/unknown")).ok);
}

// ---- the migration ----

TEST_F(MigrationTest, ATopicLessSessionGetsALegacyTopicOfItsOwn) {
  const std::string path = inUserDir("20240102-030405.123456789-chat.jsonl");
  writeTranscript(path, {{"user", "Fix the login page"}, {"assistant", "done"}});
  // A session saved by an older version: its metadata knows nothing of topics.
  auto before = session::EnsureBranchMeta(path);
  ASSERT_TRUE(before);
  const std::string id = legacySessionTopicID(path);

  const std::vector<std::string> ids = migrateLegacySessionsIntoGlobalTopics(userDir_);
  const auto meta = metaOf(path);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->TopicID, id);
  EXPECT_EQ(meta->Scope, "global");
  EXPECT_EQ(meta->WorkspaceRoot, "");
  EXPECT_EQ(meta->TopicTitle, "Fix the login page");
  // Filing is no activity in the session: its update time must stay as captured before, or old
  // sessions would look recently used.
  EXPECT_EQ(meta->UpdatedAt, before->UpdatedAt);
  // One call leaves both markers because the migration runs the index repair as well.
  EXPECT_TRUE(marker(userDir_, kTopicMigrationMarker));
  EXPECT_TRUE(marker(userDir_, kTopicIndexRepairMarker));

  // The sidebar's files (the projects and topic files).
  EXPECT_EQ(ids, std::vector<std::string>{id});
  const desktopProjectFile f = loadProjectsFile();
  ASSERT_FALSE(f.GlobalTopics.empty());
  EXPECT_EQ(f.GlobalTopics.front(), id);
  EXPECT_EQ(loadTopicTitles("")[id], "Fix the login page");
  EXPECT_EQ(loadTopicTitleSources("")[id], "manual");

  // Done: the next call finds the marker.
  EXPECT_TRUE(migrateLegacySessionsIntoGlobalTopics(userDir_).empty());
}

TEST_F(MigrationTest, TitlesOfLegacyTopics) {
  // The stored session title wins; a preview that gives no title falls back to the dated one.
  const std::string titled = inUserDir("titled.jsonl");
  // The key in .titles.json is the bare file name. The stored title loses its outer spaces and
  // each inner run of spaces shrinks to one, giving "My named session".
  writeTranscript(titled, {{"user", "the preview text"}});
  std::ofstream(userDir_ + "/.titles.json") << R"({"titled.jsonl": "  My   named session "})";
  const std::string dated = inUserDir("dated.jsonl");
  writeTranscript(dated, {{"user", "新的会话"}});
  auto meta = session::EnsureBranchMeta(dated);
  ASSERT_TRUE(meta);
  // 1700000000 is 2023-11-14 22:13:20 UTC, which is already the 15th from UTC+2 eastward. The
  // fallback title uses the update time's local date, so the expected text goes through
  // localtime_r too.
  meta->UpdatedAt = std::chrono::system_clock::from_time_t(1'700'000'000);
  ASSERT_FALSE(session::SaveBranchMetaPreserveUpdated(dated, *meta));

  migrateLegacySessionsIntoGlobalTopics(userDir_);
  EXPECT_EQ(metaOf(titled)->TopicTitle, "My named session");
  const std::time_t secs = 1'700'000'000;
  struct tm local {};
  localtime_r(&secs, &local);
  char date[16];
  std::strftime(date, sizeof(date), "%Y-%m-%d", &local);
  EXPECT_EQ(metaOf(dated)->TopicTitle, std::string("历史会话 ") + date);
}

TEST_F(MigrationTest, ASessionWithoutUserTurnsKeepsTheMarkerUnwritten) {
  const std::string quiet = inUserDir("quiet.jsonl");
  writeTranscript(quiet, {{"assistant", "hello?"}});
  const std::string spoken = inUserDir("spoken.jsonl");
  writeTranscript(spoken, {{"user", "something to do"}});

  migrateLegacySessionsIntoGlobalTopics(userDir_);
  // Passes both when the session has no metadata at all and when it has some without a topic.
  EXPECT_FALSE(metaOf(quiet) && !metaOf(quiet)->TopicID.empty());
  EXPECT_EQ(metaOf(spoken)->TopicID, legacySessionTopicID(spoken));
  // The folder must not count as done while one session is still unfiled, so that the next call
  // looks through it again.
  EXPECT_FALSE(topicMigrationDone(userDir_));
  // Once it has a user turn it is filed and the folder is done.
  writeTranscript(quiet, {{"assistant", "hello?"}, {"user", "now I speak"}});
  migrateLegacySessionsIntoGlobalTopics(userDir_);
  EXPECT_EQ(metaOf(quiet)->TopicID, legacySessionTopicID(quiet));
  EXPECT_TRUE(topicMigrationDone(userDir_));
}

TEST_F(MigrationTest, SessionsOfAnotherRootAreLeftAlone) {
  const std::string other = inUserDir("other.jsonl");
  // The user folder's target is global, so a session marked as a project's does not belong to it
  // and gets no topic.
  writeFiledSession(other, "elsewhere", {.scope = "project", .root = work_ + "/other"});
  // With a topic of its own, but filed under another root: not repaired either.
  const std::string topical = inUserDir("topical.jsonl");
  writeFiledSession(topical, "elsewhere too",
                    {.scope = "global",
                     .root = work_ + "/other",
                     .topic = "topic_20240101-000000_0123456789abcdef"});

  EXPECT_TRUE(migrateLegacySessionsIntoGlobalTopics(userDir_).empty());
  EXPECT_EQ(metaOf(other)->TopicID, "");
  EXPECT_TRUE(loadTopicTitles("").empty());
  EXPECT_TRUE(loadProjectsFile().GlobalTopics.empty());
  // Sessions of another root do not hold the marker back, unlike those without a user turn.
  EXPECT_TRUE(topicMigrationDone(userDir_));
}

TEST_F(MigrationTest, AnUnknownFolderIsLeftAlone) {
  const std::string dir = tmp_ + "/elsewhere/sessions";
  const std::string path = dir + "/legacy.jsonl";
  writeTranscript(path, {{"user", "hello"}});
  EXPECT_TRUE(migrateLegacySessionsIntoGlobalTopics(dir).empty());
  EXPECT_FALSE(metaOf(path) && !metaOf(path)->TopicID.empty());
  // Without markers the folder is still open, so it can be migrated once it becomes a listed
  // project's.
  EXPECT_FALSE(marker(dir, kTopicMigrationMarker));
  EXPECT_FALSE(marker(dir, kTopicIndexRepairMarker));
}

TEST_F(MigrationTest, ConcurrentPassesOverOneFolderFileEachSessionOnce) {
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back(inUserDir("s" + std::to_string(i) + ".jsonl"));
    writeTranscript(paths.back(), {{"user", "task " + std::to_string(i)}});
  }
  // One slot per thread, and the vector is not resized while they run, so the captured references
  // stay valid and no lock is needed.
  std::vector<std::vector<std::string>> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&r, this] { r = migrateLegacySessionsIntoGlobalTopics(userDir_); });
  }
  for (auto& t : threads) t.join();
  // One pass filed them all; the others found the folder done.
  size_t filled = 0;
  for (const auto& r : results) {
    if (r.empty()) continue;
    ++filled;
    // The pass that did the work reports all six ids, so the sessions were not split between two
    // passes.
    EXPECT_EQ(r.size(), paths.size());
  }
  EXPECT_EQ(filled, 1u);
  const auto titles = loadTopicTitles("");
  EXPECT_EQ(titles.size(), paths.size());
  // The map of titles cannot show an id entered twice, but this list can: six entries for six
  // sessions.
  EXPECT_EQ(loadProjectsFile().GlobalTopics.size(), paths.size());
  for (const std::string& p : paths) {
    EXPECT_EQ(metaOf(p)->TopicID, legacySessionTopicID(p));
    EXPECT_TRUE(titles.contains(legacySessionTopicID(p)));
  }
}

// ---- the repair ----

TEST_F(MigrationTest, TheRepairPutsBackTopicsTheFilesLost) {
  const std::string path = inUserDir("s.jsonl");
  writeFiledSession(path, "the preview",
                    {.scope = "global", .topic = "topic_lost", .title = "Lost topic"});
  const std::string deletedPath = inUserDir("d.jsonl");
  writeFiledSession(deletedPath, "gone", {.topic = "topic_deleted"});
  desktopProjectFile f;
  f.DeletedTopics = {"topic_deleted"};
  ASSERT_FALSE(saveProjectsFile(f));

  // The repair is reached through the migration. A topic recorded as deleted is left out although
  // a session still names it, so a pass does not undo a deletion.
  EXPECT_EQ(migrateLegacySessionsIntoGlobalTopics(userDir_),
            std::vector<std::string>{"topic_lost"});
  f = loadProjectsFile();
  EXPECT_EQ(f.GlobalTopics, std::vector<std::string>{"topic_lost"});
  EXPECT_EQ(f.DeletedTopics, std::vector<std::string>{"topic_deleted"});
  const auto titles = loadTopicTitles("");
  EXPECT_EQ(titles.at("topic_lost"), "Lost topic");
  EXPECT_FALSE(titles.contains("topic_deleted"));
  EXPECT_EQ(loadTopicTitleSources("").at("topic_lost"), "manual");
  EXPECT_TRUE(topicIndexRepairDone(userDir_));

  // Restoring the deleted topic's session from the trash brings it back.
  EXPECT_FALSE(restoreSessionTopicIndex(userDir_, deletedPath));
  f = loadProjectsFile();
  EXPECT_TRUE(f.DeletedTopics.empty());
  EXPECT_EQ(f.GlobalTopics.front(), "topic_deleted");
  // The session had no stored title, so the first user turn "gone" becomes the topic's title. It
  // is written into the metadata as well, along with the scope that was blank.
  EXPECT_EQ(loadTopicTitles("").at("topic_deleted"), "gone");
  EXPECT_EQ(metaOf(deletedPath)->TopicTitle, "gone");
  EXPECT_EQ(metaOf(deletedPath)->Scope, "global");
}

// ---- restoring one session ----

TEST_F(MigrationTest, RestoringAProjectSessionWithABlankRootFilesItAsGlobal) {
  const std::string path = inUserDir("p.jsonl");
  // The root of three spaces is empty once trimmed, so there is no project to file under and the
  // session becomes global. The topic id must be stored trimmed too, or metadata and files would
  // name different topics.
  writeFiledSession(path, "first words", {.scope = "project", .root = "   ", .topic = " topic_x "});
  const auto updated = metaOf(path)->UpdatedAt;

  EXPECT_FALSE(restoreSessionTopicIndex(userDir_, path));
  const auto after = metaOf(path);
  EXPECT_EQ(after->Scope, "global");
  EXPECT_EQ(after->WorkspaceRoot, "");
  EXPECT_EQ(after->TopicID, "topic_x");
  // No stored title: the first user turn's.
  EXPECT_EQ(after->TopicTitle, "first words");
  EXPECT_EQ(after->UpdatedAt, updated);
  EXPECT_EQ(loadTopicTitles("").at("topic_x"), "first words");
  EXPECT_EQ(loadTopicTitleSources("").at("topic_x"), "manual");
  EXPECT_EQ(loadProjectsFile().GlobalTopics, std::vector<std::string>{"topic_x"});
}

TEST_F(MigrationTest, RestoringAProjectSessionCreatesItsProject) {
  const std::string proj = work_ + "/proj";
  const std::string path = paths::ProjectSessionDir(proj) + "/p.jsonl";
  // No projects file lists this project yet. The title in the metadata has to win over the one the
  // first turn "x" would give.
  writeFiledSession(path, "x",
                    {.scope = "project", .root = proj, .topic = "topic_p", .title = "Kept title"});
  EXPECT_FALSE(restoreSessionTopicIndex(paths::Dir(path), path));
  const desktopProjectFile f = loadProjectsFile();
  ASSERT_EQ(f.Projects.size(), 1u);
  EXPECT_TRUE(sameProjectRoot(f.Projects[0].Root, proj));
  EXPECT_EQ(f.Projects[0].Topics, std::vector<std::string>{"topic_p"});
  EXPECT_EQ(loadTopicTitles(proj).at("topic_p"), "Kept title");
}

TEST_F(MigrationTest, RestoringATopicLessSessionRunsTheMigration) {
  EXPECT_FALSE(restoreSessionTopicIndex(userDir_, " "));
  const std::string path = inUserDir("legacy.jsonl");
  writeTranscript(path, {{"user", "old work"}});
  // Without a topic id there is nothing to put back directly, so the session gets its legacy id as
  // in a migration.
  EXPECT_FALSE(restoreSessionTopicIndex(userDir_, path));
  EXPECT_EQ(metaOf(path)->TopicID, legacySessionTopicID(path));
  // A damaged metadata file is an error.
  std::ofstream(path + ".meta", std::ios::trunc) << "{not json";
  // Taking damaged metadata for a session without a topic would lose the filing it had, so the
  // restore has to stop instead.
  EXPECT_TRUE(restoreSessionTopicIndex(userDir_, path));
}

}  // namespace
}  // namespace kestovan::desktop
