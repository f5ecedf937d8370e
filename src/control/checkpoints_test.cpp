#include "control/checkpoints.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "control/sidefiles.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;
using Bounds = std::map<int64_t, int64_t>;

void ckptPut(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

diff::Change ckptChange(const std::string& path, std::string_view kind, std::string_view old_text) {
  diff::Change c;
  c.Path = path;
  c.Kind = std::string(kind);
  c.OldText = std::string(old_text);
  return c;
}

unsigned ckptMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A workspace and a session transcript beside it, bound as the controller binds them.
struct CheckpointsFixture {
  testsupport::TempDir tmp{"kestovan-control-ckpt-"};
  std::string ws = tmp / "ws";
  std::string session = tmp / "sessions/chat.jsonl";
  std::string dir = ckptDir(session);
  base::FakeClock clock;
  checkpointManager m{&clock};

  CheckpointsFixture() { fs::create_directories(ws); }
  void bind() { m.rebind(dir, ws); }
  std::string file(std::string_view name) const { return ws + "/" + std::string(name); }
};

TEST(CheckpointManager, UnboundManagerDoesNothing) {
  checkpointManager m;
  EXPECT_FALSE(m.enabled());
  m.begin("p", 3);
  m.snapshot(ckptChange("/x", "modify", "x"));
  EXPECT_TRUE(m.list().empty());
  EXPECT_FALSE(m.fileState("/x"));
  EXPECT_FALSE(m.boundary(0));
  EXPECT_TRUE(m.turnsByMessageIndex().empty());
  auto r = m.restoreCode(0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(), "checkpoints unavailable");
  m.truncateFrom(0);
  m.clearBounds();
}

TEST(CheckpointManager, TurnsAreNumberedPerBoundFolder) {
  CheckpointsFixture fx;
  EXPECT_EQ(fx.dir, fx.tmp / "sessions/chat.ckpt");
  fx.bind();
  EXPECT_TRUE(fx.m.enabled());
  EXPECT_TRUE(fx.m.turnsByMessageIndex().empty());
  fx.m.begin("first", 0);
  fx.m.begin("second", 2);
  EXPECT_EQ(fx.m.boundary(1), 2);
  // The folder beside the session is private: it holds whole files as they were.
  EXPECT_EQ(ckptMode(fx.dir), 0700u);
  EXPECT_EQ(ckptMode(fx.dir + "/turn-0.json"), 0600u);
  EXPECT_EQ(ckptMode(fx.dir + "/turn-1.json"), 0600u);

  // Another session has its own numbering; back on the first, numbering goes on after it.
  const std::string other = fx.tmp / "sessions/other.jsonl";
  fx.m.rebind(ckptDir(other), fx.ws);
  EXPECT_TRUE(fx.m.list().empty());
  fx.m.begin("elsewhere", 7);
  EXPECT_EQ(fx.m.list().at(0).Turn, 0);
  fx.bind();
  fx.m.begin("third", 4);
  auto list = fx.m.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].Turn, 2);
  EXPECT_EQ(list[2].Prompt, "third");
  EXPECT_EQ(fx.m.turnsByMessageIndex(), (Bounds{{0, 0}, {2, 1}, {4, 2}}));

  // A session without a file keeps its checkpoints in memory.
  fx.m.rebind("", fx.ws);
  EXPECT_TRUE(fx.m.enabled());
  fx.m.begin("memory", 1);
  EXPECT_EQ(fx.m.list().size(), 1u);
  EXPECT_EQ(fx.m.boundary(0), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(fx.tmp / "sessions"), fs::directory_iterator()),
            2);  // chat.ckpt and other.ckpt
}

TEST(CheckpointManager, RebindingResumesAfterTheHighestTurnFile) {
  CheckpointsFixture fx;
  ckptPut(fx.dir + "/turn-0.json", R"({"turn":0,"prompt":"a","msgIndex":0,"files":null})");
  ckptPut(fx.dir + "/turn-3.json", R"({"turn":3,"prompt":"b","msgIndex":6,"files":null})");
  ckptPut(fx.dir + "/turn-1.json", R"({"turn":1,)");  // damaged: skipped
  fx.bind();
  EXPECT_EQ(fx.m.turnsByMessageIndex(), (Bounds{{0, 0}, {6, 3}}));
  EXPECT_FALSE(fx.m.boundary(1));
  EXPECT_FALSE(fx.m.boundary(2));
  EXPECT_EQ(fx.m.boundary(3), 6);
  fx.m.begin("next", 8);
  EXPECT_EQ(fx.m.list().back().Turn, 4);
  EXPECT_TRUE(fs::exists(fx.dir + "/turn-4.json"));
}

TEST(CheckpointManager, SharedBoundaryMapsToTheSmallerTurn) {
  CheckpointsFixture fx;
  fx.bind();
  fx.m.begin("a", 4);
  fx.m.begin("b", 4);  // a turn that added no message, as after a refused prompt
  fx.m.begin("c", 5);
  EXPECT_EQ(fx.m.turnsByMessageIndex(), (Bounds{{4, 0}, {5, 2}}));
  fx.bind();  // the same from the turn files
  EXPECT_EQ(fx.m.turnsByMessageIndex(), (Bounds{{4, 0}, {5, 2}}));
}

TEST(CheckpointManager, FileEditedTwiceKeepsItsFirstContent) {
  CheckpointsFixture fx;
  const std::string a = fx.file("a.txt");
  ckptPut(a, "v0");
  fx.bind();
  fx.m.snapshot(ckptChange(a, "modify", "v0"));  // before any turn: not recorded
  EXPECT_FALSE(fx.m.fileState(a));
  fx.m.begin("edit", 0);
  fx.m.snapshot(ckptChange(a, "modify", "v0"));
  ckptPut(a, "v1");
  fx.m.snapshot(ckptChange(a, "modify", "v1"));
  ckptPut(a, "v2");
  fx.m.begin("again", 2);
  fx.m.snapshot(ckptChange(a, "modify", "v2"));
  auto list = fx.m.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Paths, (std::vector<std::string>{a}));
  EXPECT_EQ(list[1].Paths, (std::vector<std::string>{a}));
  // The earliest state over every turn, found by the path as the workspace resolves it.
  auto st = fx.m.fileState(fx.ws + "/./a.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Content, "v0");
  fx.bind();
  st = fx.m.fileState("a.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Content, "v0");
}

TEST(CheckpointManager, RestoreAndTruncate) {
  CheckpointsFixture fx;
  const std::string a = fx.file("a.txt"), made = fx.file("sub/new.txt");
  ckptPut(a, "a0");
  fx.bind();
  fx.m.begin("one", 0);
  fx.m.snapshot(ckptChange(a, "modify", "a0"));
  ckptPut(a, "a1");
  fx.m.begin("two", 2);
  fx.m.snapshot(ckptChange(a, "modify", "a1"));
  ckptPut(a, "a2");
  fx.m.snapshot(ckptChange(made, "create", ""));
  ckptPut(made, "new");

  auto r = fx.m.restoreCode(1);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Restored, (std::vector<std::string>{a}));
  EXPECT_EQ(r.Removed, (std::vector<std::string>{made}));
  EXPECT_EQ(testsupport::FileText(a), "a1");
  EXPECT_FALSE(fs::exists(made));

  // Truncating at the next turn number removes nothing and keeps the numbering.
  fx.m.truncateFrom(2);
  EXPECT_EQ(fx.m.list().size(), 2u);
  EXPECT_EQ(fx.m.turnsByMessageIndex(), (Bounds{{0, 0}, {2, 1}}));

  fx.m.truncateFrom(1);
  EXPECT_EQ(fx.m.list().size(), 1u);
  EXPECT_FALSE(fx.m.boundary(1));
  EXPECT_FALSE(fs::exists(fx.dir + "/turn-1.json"));
  fx.m.begin("two again", 2);
  EXPECT_EQ(fx.m.list().back().Turn, 1);
  EXPECT_EQ(fx.m.boundary(1), 2);

  // After a summarise no turn has a boundary; checkpoints and numbering stay.
  fx.m.clearBounds();
  EXPECT_TRUE(fx.m.turnsByMessageIndex().empty());
  EXPECT_FALSE(fx.m.boundary(0));
  fx.m.begin("three", 1);
  EXPECT_EQ(fx.m.list().size(), 3u);
  EXPECT_EQ(fx.m.turnsByMessageIndex(), (Bounds{{1, 2}}));

  r = fx.m.restoreCode(0);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(testsupport::FileText(a), "a0");
}

// The agent's tool tasks record while a front end queries and the session is rebound: every
// snapshot lands in exactly one store, once per path, and the queries never see a torn binding.
TEST(CheckpointManager, ConcurrentSnapshotsQueriesAndRebinding) {
  CheckpointsFixture fx;
  constexpr int kFiles = 16, kWriters = 4;
  for (int i = 0; i < kFiles; ++i) ckptPut(fx.file("f" + std::to_string(i)), "c");
  fx.bind();
  fx.m.begin("turn", 0);
  std::atomic<bool> stop{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kFiles; ++i) {
          fx.m.snapshot(ckptChange(fx.file("f" + std::to_string((i + t) % kFiles)), "modify", "c"));
        }
      });
    }
    // Last: it runs until the others are done.
    std::jthread queries([&] {
      while (!stop.load()) {
        for (const auto& meta : fx.m.list()) {
          std::set<std::string> unique(meta.Paths.begin(), meta.Paths.end());
          EXPECT_EQ(unique.size(), meta.Paths.size());
        }
        (void)fx.m.fileState(fx.file("f0"));
        (void)fx.m.turnsByMessageIndex();
        (void)fx.m.boundary(0);
        (void)fx.m.enabled();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        fx.m.rebind(fx.dir, fx.ws);
        (void)fx.m.restoreCode(5);
      }
    });
    for (std::jthread& t : threads) t.join();
    stop.store(true);
  }
  // Rebinding loads the turn file: it holds every path once, whichever store recorded it.
  fx.bind();
  auto list = fx.m.list();
  ASSERT_EQ(list.size(), 1u);
  std::set<std::string> unique(list[0].Paths.begin(), list[0].Paths.end());
  EXPECT_EQ(unique.size(), list[0].Paths.size());
  EXPECT_EQ(fx.m.turnsByMessageIndex(), (Bounds{{0, 0}}));
}

TEST(SessionSideFiles, NamedFromTheStem) {
  EXPECT_EQ(sessionSideFiles(""), SessionSideFiles{});
  EXPECT_EQ(ckptDir(""), "");
  EXPECT_EQ(goalStatePath(""), "");
  const SessionSideFiles want{.Stem = "d/s",
                              .Meta = "d/s.jsonl.meta",
                              .Guardian = "d/s.guardian.jsonl",
                              .GoalState = "d/s.goal-state.json",
                              .Conflicts = "d/s.conflicts.jsonl",
                              .Recovery = "d/s.recovery.json",
                              .CleanupPending = "d/s.cleanup-pending.json",
                              .CheckpointDir = "d/s.ckpt",
                              .JobsDir = "d/s.jobs"};
  EXPECT_EQ(sessionSideFiles("d/s.jsonl"), want);
  EXPECT_EQ(goalStatePath("d/s.jsonl"), "d/s.goal-state.json");
  // Only the exact ".jsonl" suffix is removed.
  EXPECT_EQ(sessionSideFiles("d/s.JSONL").Guardian, "d/s.JSONL.guardian.jsonl");
  EXPECT_EQ(sessionSideFiles("d/s.json").CheckpointDir, "d/s.json.ckpt");
  EXPECT_EQ(sessionSideFiles("d/s.jsonl.jsonl").Stem, "d/s.jsonl");
  EXPECT_EQ(sessionSideFiles("d/s").Meta, "d/s.meta");
}

}  // namespace
}  // namespace kestovan::control
