/*
 * Exercises the artifact functions on real files in temporary folders and checks contents, modes
 * and errors after each step. An Error counts as true when it holds a failure, so EXPECT_FALSE on
 * a call means that it succeeded, while a Result counts as true when it holds a value. The move
 * tests also use /dev/shm when it is a different file system, since the copying path can't be
 * reached within a single one.
 */
#include "jobs/artifacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kestovan::jobs {
namespace {

// The stream is a temporary, so it is flushed and closed by the end of the statement and the next
// call sees the full text.
void writeArtifactText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ArtifactDirTest, NamesTheFolderBesideTheSession) {
  EXPECT_EQ(ArtifactDir("/s/abc.jsonl"), "/s/abc.jobs");
  // A session path with or without its extension leads to the same folder.
  EXPECT_EQ(ArtifactDir("/s/abc"), "/s/abc.jobs");
  EXPECT_EQ(ArtifactDir(""), "");
  EXPECT_EQ(ArtifactDir("   "), "");
  // A blank path must succeed without touching the disk, both here and in the listing below.
  EXPECT_FALSE(RemoveArtifacts(" "));
  auto views = ListArtifactViews("");
  ASSERT_TRUE(views);
  EXPECT_TRUE(views->empty());
}

// Compares whole strings, so key order, indentation and the missing final line feed are all
// pinned. The session and owner ids stay empty and must not appear.
TEST(ArtifactMetaTest, EncodesKeysInOrderWithEscapes) {
  ArtifactMeta m;
  m.ID = "task-3";
  m.Kind = "task";
  m.Label = "a<b>&c";
  m.Status = "done";
  m.StartedAt = 10;
  m.FinishedAt = 20;
  m.ArtifactComplete = true;
  m.LogPath = "task-3.log";
  m.MutationEvidenceVersion = 1;
  m.HasMutationEvidence = true;
  m.MutationRisk = "low";
  m.MutationPaths = {"a.go"};
  EXPECT_EQ(EncodeMeta(m),
            "{\n  \"id\": \"task-3\",\n  \"kind\": \"task\",\n  \"label\": "
            "\"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"status\": \"done\",\n  \"startedAt\": 10,\n  \"finishedAt\": 20,\n"
            "  \"artifactComplete\": true,\n  \"logPath\": \"task-3.log\",\n"
            "  \"mutationEvidenceVersion\": 1,\n  \"mutationEvidence\": {\n    \"risk\": \"low\",\n"
            "    \"paths\": [\n      \"a.go\"\n    ]\n  }\n}");
  // A job still running has no finish time, log path or evidence, and those keys vanish. The
  // completeness flag is written even when false.
  ArtifactMeta running;
  running.ID = "bash-1";
  running.Kind = "bash";
  running.Status = "running";
  running.StartedAt = 5;
  EXPECT_EQ(EncodeMeta(running),
            "{\n  \"id\": \"bash-1\",\n  \"kind\": \"bash\",\n  \"status\": \"running\",\n"
            "  \"startedAt\": 5,\n  \"artifactComplete\": false\n}");
}

TEST(ArtifactMetaTest, WritesPrivatelyAndReadsBack) {
  testsupport::TempDir tmp;
  // Neither "deep" nor "s.jobs" exists yet, so the write has to create both levels.
  std::string dir = tmp / "deep/s.jobs";
  ArtifactMeta m;
  m.ID = "bash-1";
  m.Kind = "bash";
  m.Status = "done";
  m.StartedAt = 7;
  ASSERT_FALSE(WriteMeta(dir + "/bash-1.json", m));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/bash-1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadMeta(dir + "/bash-1.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, "bash-1");
  EXPECT_EQ(back->StartedAt, 7);
  EXPECT_EQ(WriteMeta("", m).Message(), "empty metadata path");
}

TEST(ArtifactListTest, SortsSkipsAndJudgesCompleteness) {
  testsupport::TempDir tmp;
  std::string session = tmp / "s.jsonl";
  std::string dir = tmp / "s.jobs";
  // Nothing has been written yet, so this covers a folder that doesn't exist.
  auto missing = ListArtifactViews(session);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  auto put = [&](std::string id, std::string status, int64_t start, bool complete,
                 std::string err = "") {
    ArtifactMeta m;
    m.ID = id;
    m.Kind = "bash";
    m.Status = status;
    m.StartedAt = start;
    m.ArtifactComplete = complete;
    m.ArtifactError = err;
    // A fatal assertion in a lambda leaves only the lambda; the test itself would go on. The
    // record without an id needs a file name of its own, "noid.json".
    ASSERT_FALSE(WriteMeta(dir + "/" + (id.empty() ? "noid" : id) + ".json", m));
  };
  // The two jobs that start at 5 are written in reverse id order, so the expected a-1 before b-2
  // can't come from creation order.
  put("b-2", "done", 5, true);
  put("a-1", "done", 5, true);
  put("c-3", "running", 9, false);
  put("d-4", "done", 1, true, "metadata: x");
  put("", "done", 3, true);
  writeArtifactText(dir + "/a-1.log", "out");
  // With its log present and its flag set, d-4 can be judged incomplete only because of its
  // recorded error.
  writeArtifactText(dir + "/d-4.log", "out");
  // This text isn't valid JSON, so the listing succeeds only if files not ending in ".json" are
  // left unread.
  writeArtifactText(dir + "/.job-meta-1.tmp", "{");
  auto views = ListArtifactViews(session);
  ASSERT_TRUE(views) << views.error().Message();
  // Five records were written and the one without an id is dropped.
  ASSERT_EQ(views->size(), 4u);
  EXPECT_EQ((*views)[0].ID, "c-3");
  EXPECT_FALSE((*views)[0].ArtifactComplete);  // running
  EXPECT_EQ((*views)[1].ID, "a-1");
  EXPECT_TRUE((*views)[1].ArtifactComplete);
  EXPECT_EQ((*views)[2].ID, "b-2");
  EXPECT_FALSE((*views)[2].ArtifactComplete);  // log missing
  EXPECT_EQ((*views)[3].ID, "d-4");
  EXPECT_FALSE((*views)[3].ArtifactComplete);  // error recorded

  // One malformed record makes the whole listing fail rather than shortening it.
  writeArtifactText(dir + "/bad.json", "{not json");
  EXPECT_FALSE(ListArtifactViews(session));
  // The folder still holds records and logs, so the removal has to be recursive.
  EXPECT_FALSE(RemoveArtifacts(session));
  struct stat st;
  EXPECT_NE(::stat(dir.c_str(), &st), 0);
}

TEST(ArtifactMoveTest, MovesWithPrivateMode) {
  testsupport::TempDir tmp;
  writeArtifactText(tmp / "a.log", "data");
  ASSERT_FALSE(MoveArtifactFile(tmp / "a.log", tmp / "b.log"));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "b.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::stat((tmp / "a.log").c_str(), &st), 0);
  // A missing source must give an error, not a silent success.
  EXPECT_TRUE(MoveArtifactFile(tmp / "missing.log", tmp / "c.log"));
}

TEST(ArtifactMoveTest, CopiesOnlyAcrossFileSystems) {
  testsupport::TempDir tmp;
  // Any rename failure other than a cross-device one is the answer: no copy is tried.
  writeArtifactText(tmp / "a.log", "data");
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0700), 0);
  writeArtifactText(tmp / "dir/inside", "x");
  // The target is an existing folder, so the rename fails. The "rename " prefix shows which step
  // answered, because errors from the copy begin with other words such as "open ".
  base::Error err = MoveArtifactFile(tmp / "a.log", tmp / "dir");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("rename ")) << err.Message();

  struct stat shm, here;
  // Device numbers tell whether the two folders are on different file systems. If they are not,
  // the rest can't test the copy and is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  testsupport::TempDir other("/dev/shm/kestovan-test-");
  // The failed move above left a.log in place, so it serves as the source again.
  ASSERT_FALSE(MoveArtifactFile(tmp / "a.log", other / "a.log"));
  std::ifstream in(other / "a.log", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data");
  struct stat st;
  ASSERT_EQ(::stat((other / "a.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::stat((tmp / "a.log").c_str(), &st), 0);
}

TEST(ArtifactMoveTest, NeverReplacesAnExistingFile) {
  testsupport::TempDir tmp;
  struct stat shm, here;
  bool second_fs = ::stat("/dev/shm", &shm) == 0 && ::stat(tmp.path().c_str(), &here) == 0 &&
                   shm.st_dev != here.st_dev;
  // Optional because the folder may be created only when /dev/shm is usable; declared here, it
  // lives until the test ends.
  std::optional<testsupport::TempDir> other;
  if (second_fs) other.emplace("/dev/shm/kestovan-test-");
  // The same folder, and (when there is one) another file system, where the file is copied.
  std::vector<std::string> targets = {tmp / "old.log"};
  if (other) targets.push_back(*other / "old.log");
  for (const auto& to : targets) {
    SCOPED_TRACE(to);
    // Both files are written afresh in each round, so a round doesn't depend on what the one
    // before left.
    writeArtifactText(tmp / "new.log", "new data");
    writeArtifactText(to, "earlier data");
    base::Error err = MoveArtifactFile(tmp / "new.log", to);
    ASSERT_TRUE(err);
    // Both routes must report the same code, though one gets it from the rename and the other from
    // opening the copy's target.
    EXPECT_EQ(base::ErrnoOf(err), EEXIST) << err.Message();
    // Checking both files shows that a refused move neither damages the target nor loses the
    // source.
    std::ifstream kept(to, std::ios::binary), source(tmp / "new.log", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "earlier data");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(source), {}), "new data");
  }
}

}  // namespace
}  // namespace kestovan::jobs
