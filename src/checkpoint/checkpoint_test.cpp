#include "checkpoint/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/clock.h"
#include "fileutil/atomic.h"
#include "testsupport/log_file.h"
#include "testsupport/temp_dir.h"

namespace kestovan::checkpoint {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

void putFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string fileBytes(const std::string& path) {
  auto r = fileutil::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

diff::Change change(const std::string& path, std::string_view kind, std::string_view old_text) {
  diff::Change c;
  c.Path = path;
  c.Kind = std::string(kind);
  c.OldText = std::string(old_text);
  return c;
}

// A workspace with its checkpoint folder beside it, as a session's would be.
struct CkptFixture {
  TempDir tmp{"kestovan-ckpt-"};
  std::string ws = tmp / "ws";
  std::string dir = tmp / "session.ckpt";
  base::FakeClock clock;
  CkptFixture() { fs::create_directories(ws); }
  std::unique_ptr<Store> open() { return Store::New(dir, ws, &clock); }
};

TEST(CheckpointStore, TurnFileIsCompactJsonInKeyOrder) {
  CkptFixture fx;
  putFile(fx.ws + "/a.txt", "old <a>\n");
  auto s = fx.open();
  s->Begin(3, "fix it", 12);
  const std::string file = fx.dir + "/turn-3.json";
  const std::string time = s->List().at(0).Time;
  EXPECT_EQ(fileBytes(file),
            R"({"turn":3,"time":")" + time + R"(","prompt":"fix it","msgIndex":12,"files":null})");
  auto parsed = base::ParseRfc3339(time);
  ASSERT_TRUE(parsed) << time;
  EXPECT_EQ(*parsed, fx.clock.Now());

  s->Snapshot(change(fx.ws + "/a.txt", "modify", "old <a>\n"));
  s->Snapshot(change(fx.ws + "/new.txt", "create", ""));
  EXPECT_EQ(fileBytes(file), R"({"turn":3,"time":")" + time +
                                 R"(","prompt":"fix it","msgIndex":12,"files":[)" + R"({"path":")" +
                                 fx.ws +
                                 R"(/a.txt","content":"old \u003ca\u003e\n","encoding":0},)" +
                                 R"({"path":")" + fx.ws + R"(/new.txt","content":null}]})");
  // Private: the turn files hold whole files as they were.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fx.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A folder left open by an older version is made private on the first write.
TEST(CheckpointStore, OpenFolderIsTightenedOnFirstWrite) {
  CkptFixture fx;
  fs::create_directories(fx.dir);
  fs::permissions(fx.dir, fs::perms(0755));
  putFile(fx.dir + "/turn-0.json", R"({"turn":0,"files":null})");
  fs::permissions(fx.dir + "/turn-0.json", fs::perms(0644));
  auto s = fx.open();
  struct stat st {};
  ASSERT_EQ(stat(fx.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // loading alone writes nothing
  s->Begin(1, "p", 0);
  ASSERT_EQ(stat(fx.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Finished turns are read back from their files on demand: a file that changed since it was
// read fails its paths instead of restoring what it holds now, and the other turns still work.
TEST(CheckpointStore, FinishedTurnsAreReadBackFromTheirFiles) {
  CkptFixture fx;
  const std::string a = fx.ws + "/a.txt", b = fx.ws + "/b.txt";
  putFile(a, "a0");
  putFile(b, "b0");
  auto s = fx.open();
  s->Begin(0, "first", 0);
  s->Snapshot(change(a, "modify", "a0"));
  putFile(a, "a1");
  s->Begin(1, "second", 2);
  s->Snapshot(change(b, "modify", "b0"));
  putFile(b, "b1");
  s->Begin(2, "third", 4);
  // Turn 0 is finished and kept on disk only: its content comes back from the file.
  ASSERT_TRUE(s->FileState(a));
  EXPECT_EQ(s->FileState(a)->Content, "a0");

  // Someone rewrites turn 1's file with other paths.
  putFile(fx.dir + "/turn-1.json",
          R"({"turn":1,"files":[{"path":")" + fx.ws + R"(/other","content":"x"}]})");
  EXPECT_FALSE(s->FileState(b));
  auto r = s->RestoreCode(0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(),
            "checkpoint: read turn 1: " + fx.dir + "/turn-1.json no longer holds that turn");
  EXPECT_EQ(r.Restored, (std::vector<std::string>{a}));
  EXPECT_EQ(fileBytes(a), "a0");
  EXPECT_EQ(fileBytes(b), "b1");
  EXPECT_FALSE(fs::exists(fx.ws + "/other"));

  fs::remove(fx.dir + "/turn-0.json");
  EXPECT_FALSE(s->FileState(a));
  r = s->RestoreCode(0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message().rfind("checkpoint: read turn 1: ", 0), 0u) << r.Err.Message();
  EXPECT_TRUE(r.Restored.empty());
}

// The whole cycle across a restart: two turns recorded, a fresh store reads them back and
// rewinds every file, in its own encoding, to its state before the first turn.
TEST(CheckpointStore, RestoreAfterReloadPutsFilesBackInTheirEncodings) {
  CkptFixture fx;
  const std::string a = fx.ws + "/a.txt", u16 = fx.ws + "/w.txt", bin = fx.ws + "/b.dat",
                    created = fx.ws + "/sub/new.txt";
  const std::string u16_bytes = std::string(
      "\xFF\xFE"
      "h\0i\0\n\0",
      8);
  const std::string bin_bytes = std::string("ok \xFF\xFE\x80 \xC3(\0end", 14);
  putFile(a, "v0\n");
  putFile(u16, u16_bytes);
  putFile(bin, bin_bytes);
  {
    auto s = fx.open();
    EXPECT_EQ(s->NextTurn(), 0);
    s->Begin(0, "first", 0);
    s->Snapshot(change(a, "modify", "v0\n"));
    putFile(a, "v1\n");
    s->Snapshot(change(a, "modify", "v1\n"));  // second change in the turn: ignored
    putFile(a, "v2\n");
    s->Snapshot(change(u16, "modify", "hi\n"));
    putFile(u16, "plain now");
    s->Snapshot(change(bin, "modify", "lossy text the tool saw"));
    putFile(bin, "replaced");
    s->Snapshot(change(created, "create", ""));
    putFile(created, "made");
    s->Begin(1, "second", 4);
    s->Snapshot(change(a, "modify", "v2\n"));
    putFile(a, "v3\n");
  }
  auto s = fx.open();  // as after a restart
  EXPECT_EQ(s->NextTurn(), 2);
  EXPECT_EQ(s->Bounds(), (std::map<int64_t, int64_t>{{0, 0}, {1, 4}}));
  auto list = s->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Prompt, "first");
  EXPECT_EQ(list[0].Paths, (std::vector<std::string>{a, u16, bin, created}));
  EXPECT_EQ(list[1].Paths, (std::vector<std::string>{a}));

  auto st = s->FileState(fx.ws + "/./a.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Content, "v0\n");
  EXPECT_EQ(st->Encoding, Kind::UTF8);
  st = s->FileState(created);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Content);
  EXPECT_FALSE(st->Encoding);
  EXPECT_FALSE(s->FileState(fx.ws + "/never.txt"));

  // Turn 1 alone: a goes back to its state before turn 1.
  auto r = s->RestoreCode(1);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Restored, (std::vector<std::string>{a}));
  EXPECT_EQ(fileBytes(a), "v2\n");

  r = s->RestoreCode(0);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Restored, (std::vector<std::string>{a, u16, bin}));
  EXPECT_EQ(r.Removed, (std::vector<std::string>{created}));
  EXPECT_EQ(fileBytes(a), "v0\n");
  EXPECT_EQ(fileBytes(u16), u16_bytes);
  EXPECT_EQ(fileBytes(bin), bin_bytes);
  EXPECT_FALSE(fs::exists(created));

  // Again, with the created file already gone: neither an error nor listed.
  r = s->RestoreCode(0);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(r.Removed.empty());
}

TEST(CheckpointStore, RawBytesRoundTripThroughJson) {
  Checkpoint c{.Turn = 2, .Time = "t", .Prompt = "p", .MsgIndex = 1, .Files = {}};
  for (std::string raw : {std::string(""), std::string("\x80"), std::string("\xFF\xFE"),
                          std::string("a\0\xC3", 3), std::string("\xC3(\x80\x81")}) {
    c.Files = {FileSnap{.Path = "x", .Content = "x", .Encoding = Kind::UTF8Escaped, .Raw = raw}};
    auto j = base::ParseJson(base::WriteJson(ToJson(c)));
    ASSERT_TRUE(j);
    auto back = CheckpointFromJson(*j);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c);
  }
  // Unknown keys are ignored; wrong types are errors.
  auto j = base::ParseJson(R"({"turn":1,"extra":{"a":1},"files":[{"path":"p","more":2}]})");
  ASSERT_TRUE(j);
  EXPECT_TRUE(CheckpointFromJson(*j));
  for (const char* bad : {R"({"turn":"1"})", R"({"files":{}})", R"({"files":[{"content":3}]})",
                          R"({"files":[{"encoding":"0"}]})", R"({"files":[{"rawBase64":"@@"}]})"}) {
    auto b = base::ParseJson(bad);
    ASSERT_TRUE(b);
    EXPECT_FALSE(CheckpointFromJson(*b)) << bad;
  }
}

// Links planted after the snapshot: neither the last element nor a parent folder is followed out
// of the workspace, and the other files are still restored.
TEST(CheckpointStore, RestoreNeverWritesThroughPlantedLinks) {
  CkptFixture fx;
  const std::string outside = fx.tmp / "outside";
  fs::create_directories(outside);
  putFile(outside + "/target.txt", "precious");
  putFile(outside + "/f.txt", "also precious");
  const std::string leaf = fx.ws + "/leaf.txt", nested = fx.ws + "/sub/f.txt",
                    ok = fx.ws + "/ok.txt", created = fx.ws + "/gone.txt";
  putFile(leaf, "L0");
  putFile(nested, "N0");
  putFile(ok, "K0");
  putFile(created, "x");
  auto s = fx.open();
  s->Begin(0, "", 0);
  s->Snapshot(change(leaf, "modify", "L0"));
  s->Snapshot(change(nested, "modify", "N0"));
  s->Snapshot(change(ok, "modify", "K0"));
  s->Snapshot(change(created, "create", ""));
  s->Snapshot(change("../outside/target.txt", "modify", "whatever"));

  fs::remove(leaf);
  fs::create_symlink(outside + "/target.txt", leaf);
  fs::remove_all(fx.ws + "/sub");
  fs::create_directory_symlink(outside, fx.ws + "/sub");
  fs::remove(created);
  fs::create_symlink(outside + "/target.txt", created);
  putFile(ok, "K1");

  auto r = s->RestoreCode(0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Restored, (std::vector<std::string>{ok}));
  // A created file replaced by a link: the link goes, its target stays.
  EXPECT_EQ(r.Removed, (std::vector<std::string>{created}));
  EXPECT_EQ(r.Err.Message(),
            "checkpoint path \"../outside/target.txt\" escapes workspace \"" + fx.ws + "\"");
  EXPECT_EQ(fileBytes(ok), "K0");
  EXPECT_EQ(fileBytes(outside + "/target.txt"), "precious");
  EXPECT_EQ(fileBytes(outside + "/f.txt"), "also precious");
  EXPECT_TRUE(fs::is_symlink(leaf));
  EXPECT_FALSE(fs::exists(fs::symlink_status(created)));
  // The snapshot outside the root is still listed.
  EXPECT_EQ(s->List().at(0).Paths.back(), "../outside/target.txt");
}

TEST(CheckpointStore, SafePath) {
  struct Case {
    std::string root, path, want;  // want "" = escapes
  };
  for (const Case& c : std::vector<Case>{
           {"/w", "a/b", "/w/a/b"},
           {"/w", "/w", "/w"},
           {"/w/", "/w//x/./y", "/w/x/y"},
           {"/w", "..x", "/w/..x"},
           {"/w", "..", ""},
           {"/w", "a/../../x", ""},
           {"/w", "/wx/a", ""},
           {"/w", "/etc/passwd", ""},
           {"", "rel/../p", "p"},
           {"", "/any//where", "/any/where"},
       }) {
    auto got = safePath(c.root, c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Message(),
                "checkpoint path \"" + c.path + "\" escapes workspace \"" + c.root + "\"");
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CheckpointStore, LoadSkipsDamagedFilesAndTruncateDeletesLaterTurns) {
  CkptFixture fx;
  {
    auto s = fx.open();
    for (int t = 0; t < 4; ++t) s->Begin(t, "p" + std::to_string(t), t * 2);
  }
  putFile(fx.dir + "/turn-2.json", "{\"turn\":2,");
  putFile(fx.dir + "/extra.json", R"({"turn":7,"prompt":"other name","files":null})");
  fs::create_directories(fx.dir + "/folder.json");
  auto s = fx.open();
  EXPECT_EQ(s->Bounds(), (std::map<int64_t, int64_t>{{0, 0}, {1, 2}, {3, 6}, {7, 0}}));
  EXPECT_EQ(s->NextTurn(), 8);

  s->TruncateFrom(100);  // above every turn: nothing changes
  EXPECT_EQ(s->List().size(), 4u);
  EXPECT_TRUE(fs::exists(fx.dir + "/turn-3.json"));

  s->Begin(8, "open", 9);
  s->TruncateFrom(3);
  EXPECT_EQ(s->Bounds(), (std::map<int64_t, int64_t>{{0, 0}, {1, 2}}));
  EXPECT_EQ(s->NextTurn(), 2);
  EXPECT_FALSE(fs::exists(fx.dir + "/turn-3.json"));
  EXPECT_FALSE(fs::exists(fx.dir + "/turn-8.json"));
  EXPECT_TRUE(fs::exists(fx.dir + "/turn-1.json"));
  EXPECT_TRUE(fs::exists(fx.dir + "/turn-2.json"));  // unparsed files stay, unused
  // The open turn was closed without being kept: snapshots wait for the next Begin.
  putFile(fx.ws + "/a", "x");
  s->Snapshot(change(fx.ws + "/a", "modify", "x"));
  EXPECT_EQ(s->List().size(), 2u);
  // Only "turn-%d.json" files are deleted: a turn read from a file of another name comes back.
  EXPECT_EQ(fx.open()->Bounds(), (std::map<int64_t, int64_t>{{0, 0}, {1, 2}, {7, 0}}));
}

TEST(CheckpointStore, MemoryOnlyStoreWritesNothing) {
  TempDir tmp("kestovan-ckpt-mem-");
  putFile(tmp / "f", "before");
  auto s = Store::New("", tmp.path());
  s->Begin(0, "p", 0);
  s->Snapshot(change(tmp / "f", "modify", "before"));
  putFile(tmp / "f", "after");
  s->TruncateFrom(5);
  auto r = s->RestoreCode(0);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(fileBytes(tmp / "f"), "before");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// Writing and deleting turn files never fails the caller: failures are logged and the turns stay
// in memory. Restoring the saved bytes of a file that is not text is logged too.
TEST(CheckpointStore, FileFailuresAreLoggedNotReturned) {
  testsupport::LogFile log;
  TempDir tmp("kestovan-ckpt-fail-");
  putFile(tmp / "blocker", "a file where the folder should be");
  auto s = Store::New(tmp / "blocker/sub.ckpt", tmp.path());
  s->Begin(0, "p", 0);
  EXPECT_EQ(s->NextTurn(), 1);
  EXPECT_NE(log.Text().find(R"("msg":"checkpoint: create dir failed","dir":")"), std::string::npos)
      << log.Text();
  // A finished turn that never reached its file stays whole in memory.
  putFile(tmp / "kept", "k0");
  s->Snapshot(change(tmp / "kept", "modify", "k0"));
  s->Begin(1, "p", 1);
  ASSERT_TRUE(s->FileState(tmp / "kept"));
  EXPECT_EQ(s->FileState(tmp / "kept")->Content, "k0");

  const std::string dir = tmp / "s.ckpt";
  s = Store::New(dir, tmp.path());
  s->Begin(4, "p", 0);
  fs::remove(dir + "/turn-4.json");
  putFile(dir + "/turn-4.json/keep", "x");  // a folder in place of the turn file
  s->TruncateFrom(0);
  EXPECT_TRUE(s->List().empty());
  EXPECT_NE(log.Text().find(R"("msg":"checkpoint: truncate failed","turn":4,"err":"remove )"),
            std::string::npos)
      << log.Text();

  const std::string bin = tmp / "latin1.txt";
  putFile(bin, "caf\xE9");
  s->Begin(5, "p", 0);
  s->Snapshot(change(bin, "modify", "caf\u00e9"));
  putFile(bin, "new");
  auto r = s->RestoreCode(5);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(fileBytes(bin), "caf\xE9");
  EXPECT_NE(log.Text().find("checkpoint: restoring saved bytes of a file that is not text"),
            std::string::npos)
      << log.Text();
}

TEST(CheckpointStore, SessionStoreLivesBesideTheTranscript) {
  TempDir tmp("kestovan-ckpt-session-");
  Store::ForSession(tmp / "chat.jsonl", tmp.path())->Begin(5, "p", 0);
  EXPECT_TRUE(fs::exists(tmp / "chat.ckpt/turn-5.json"));
  EXPECT_EQ(Store::ForSession(tmp / "chat.jsonl", tmp.path())->NextTurn(), 6);
  auto memory = Store::ForSession("", tmp.path());  // a session without a file
  memory->Begin(0, "p", 0);
  EXPECT_EQ(memory->NextTurn(), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// Snapshots from several tasks while listings and restores run: every path is saved exactly once.
TEST(CheckpointStore, ConcurrentSnapshotsKeepOneEntryPerPath) {
  CkptFixture fx;
  constexpr int kFiles = 12, kThreads = 6;
  for (int i = 0; i < kFiles; ++i) putFile(fx.ws + "/f" + std::to_string(i), "c");
  auto s = fx.open();
  s->Begin(0, "p", 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kFiles; ++i) {
          s->Snapshot(change(fx.ws + "/f" + std::to_string((i + t) % kFiles), "modify", "c"));
          (void)s->List();
          (void)s->FileState(fx.ws + "/f0");
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) (void)s->RestoreCode(0);
    });
  }
  auto list = s->List();
  ASSERT_EQ(list.size(), 1u);
  std::set<std::string> paths(list[0].Paths.begin(), list[0].Paths.end());
  EXPECT_EQ(list[0].Paths.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(paths.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(fx.open()->List().at(0).Paths.size(), static_cast<size_t>(kFiles));
}

}  // namespace
}  // namespace kestovan::checkpoint
