// The record of started code-graph servers and the start-up sweep that ends the ones an ended
// desktop left behind, against real processes this test starts.
#include "desktop/codegraph_reaper.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "desktop/app_fixture_test.h"
#include "fileutil/fd.h"
#include "mcp/stdio.h"
#include "testsupport/child.h"
#include "testsupport/log_file.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A process that looks like a code-graph server (its command line holds "codegraph.js serve
// --mcp"): reports "up" once running, ends when its input ends.
KESTOVAN_TEST_CHILD(codegraph_lookalike) {
  (void)!::write(1, "up\n", 3);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// One look-alike child; closing `in` ends it.
struct lookalike {
  pid_t pid = -1;
  fileutil::Fd in;

  processIdentity identity() const {
    auto view = readCodeGraphProcessView(pid);
    return {pid, view ? view->startTime : 0};
  }
  // Ends it the polite way and returns its status.
  int finish() {
    in.Reset();
    return testsupport::WaitChild(std::exchange(pid, -1));
  }
  ~lookalike() {
    if (pid > 0) finish();
  }
};

std::unique_ptr<lookalike> startLookalike() {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  auto l = std::make_unique<lookalike>();
  l->pid = testsupport::SpawnChild("codegraph_lookalike", {"codegraph.js", "serve", "--mcp"},
                                   {in[0], out[1]});
  ::close(in[0]);
  ::close(out[1]);
  l->in.Reset(in[1]);
  fileutil::Fd reader(out[0]);
  // Running its own program by now, so its command line is the one it keeps.
  char buf[3];
  if (l->pid <= 0 || ::read(reader.get(), buf, sizeof buf) != 3) return nullptr;
  return l;
}

codeGraphServerEntry sampleEntry() {
  return {.server = {.pid = 4242, .startTime = 9001},
          .uid = 1000,
          .cmdline = {"node", "/opt/codegraph/codegraph.js", "serve", "--mcp"},
          .desktop = {.pid = 4200, .startTime = 8000}};
}

TEST(CodeGraphStateTest, RoundTripIsPrivateAndAtomicAndADamagedFileReadsAsEmpty) {
  testsupport::TempDir dir("kestovan-codegraph-");
  const std::string path = dir / "state/servers.json";
  EXPECT_TRUE(readCodeGraphState(path).empty());

  codeGraphServerEntry second = sampleEntry();
  second.server = {.pid = 77, .startTime = 1};
  second.cmdline = {"with space", "quote\"d", "ü"};
  ASSERT_FALSE(writeCodeGraphState(path, {sampleEntry(), second}));
  EXPECT_EQ(readCodeGraphState(path), (std::vector{sampleEntry(), second}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Replaced whole, with no temporary file left beside it.
  ASSERT_FALSE(writeCodeGraphState(path, {second}));
  EXPECT_EQ(readCodeGraphState(path), std::vector{second});
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "state")) ++files;
  EXPECT_EQ(files, 1u);

  for (const std::string damaged : {"", "{\"servers\": [", "[]", "{\"servers\": {}}", "\x01\x02"}) {
    testsupport::LogFile ignored;
    std::ofstream(path, std::ios::trunc) << damaged;
    EXPECT_TRUE(readCodeGraphState(path).empty()) << damaged;
  }
  // An entry with a member missing or mistyped is left out, the others stay.
  std::ofstream(path, std::ios::trunc)
      << R"({"servers": [{"pid": "12"}, {"pid": 77, "start_time": 1, "uid": 1000,)"
      << R"( "cmdline": ["a"], "desktop_pid": 4200, "desktop_start_time": 8000}]})";
  auto partial = readCodeGraphState(path);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].server.pid, 77);
}

TEST(CodeGraphStateTest, MatchingRules) {
  const codeGraphServerEntry e = sampleEntry();
  const codeGraphProcessView desktopNow{.startTime = 8000, .uid = 1000, .cmdline = {"desktop"}};
  const codeGraphProcessView serverNow{.startTime = 9001, .uid = 1000, .cmdline = e.cmdline};
  auto with = [](codeGraphProcessView v, auto change) {
    change(v);
    return std::optional(v);
  };
  using V = codeGraphVerdict;
  struct Case {
    const char* what;
    std::optional<codeGraphProcessView> desktop, server;
    uid_t ours;
    V want;
  } cases[] = {
      {"desktop gone, server matches", std::nullopt, serverNow, 1000, V::kReap},
      {"desktop alive", desktopNow, serverNow, 1000, V::kKeep},
      {"desktop alive, server gone", desktopNow, std::nullopt, 1000, V::kKeep},
      {"desktop pid taken by another process", with(desktopNow, [](auto& v) { v.startTime = 1; }),
       serverNow, 1000, V::kReap},
      {"desktop a zombie", with(desktopNow, [](auto& v) { v.ended = true; }), serverNow, 1000,
       V::kReap},
      {"server gone", std::nullopt, std::nullopt, 1000, V::kDrop},
      {"server a zombie", std::nullopt, with(serverNow, [](auto& v) { v.ended = true; }), 1000,
       V::kDrop},
      {"server pid reused: start time", std::nullopt,
       with(serverNow, [](auto& v) { v.startTime = 9002; }), 1000, V::kDrop},
      {"server pid reused: command line", std::nullopt,
       with(serverNow,
            [](auto& v) {
              v.cmdline = {"node", "other.js"};
            }),
       1000, V::kDrop},
      {"server of another user", std::nullopt, with(serverNow, [](auto& v) { v.uid = 1001; }), 1000,
       V::kDrop},
      {"recorded for another user", std::nullopt, serverNow, 1001, V::kDrop},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judgeCodeGraphEntry(e, c.desktop, c.server, c.ours), c.want) << c.what;
  }
  codeGraphServerEntry noCmdline = e;
  noCmdline.cmdline.clear();
  codeGraphProcessView kernelThread = serverNow;
  kernelThread.cmdline.clear();
  EXPECT_EQ(judgeCodeGraphEntry(noCmdline, std::nullopt, kernelThread, 1000), V::kDrop);
}

class CodeGraphReaperTest : public testing::AppTest {};

// The sweep at start-up, through the App: the server of a killed desktop is ended; a look-alike
// nobody recorded, and the server of a desktop still running, are left alone; an entry whose pid
// now names another process is forgotten without a signal.
TEST_F(CodeGraphReaperTest, EndsOnlyTheServersOfEndedDesktops) {
  auto deadDesktop = startLookalike();
  auto liveDesktop = startLookalike();
  auto orphan = startLookalike();
  auto unrecorded = startLookalike();
  auto kept = startLookalike();
  auto reused = startLookalike();
  ASSERT_TRUE(deadDesktop && liveDesktop && orphan && unrecorded && kept && reused);

  const std::string path = codeGraphStatePath();
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(state_));
  const processIdentity dead = deadDesktop->identity();
  ASSERT_FALSE(recordCodeGraphServerStart(path, orphan->pid, dead));
  ASSERT_FALSE(recordCodeGraphServerStart(path, kept->pid, liveDesktop->identity()));
  ASSERT_FALSE(recordCodeGraphServerStart(path, reused->pid, dead));
  auto entries = readCodeGraphState(path);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_THAT(fmt::format("{}", fmt::join(entries[0].cmdline, " ")),
              HasSubstr("codegraph.js serve --mcp"));
  EXPECT_EQ(entries[0].uid, ::getuid());
  // The recorded process of that pid ended and another took the number.
  entries[2].server.startTime -= 1;
  ASSERT_FALSE(writeCodeGraphState(path, entries));

  ::kill(deadDesktop->pid, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(std::exchange(deadDesktop->pid, -1)), 128 + SIGKILL);

  base::log::SetLevel(base::log::Level::kDebug);
  testsupport::LogFile log;
  app_->reapOrphanCodeGraph();
  base::log::SetLevel(base::log::Level::kInfo);

  ASSERT_TRUE(testsupport::WaitForExit(orphan->pid, 10000));
  EXPECT_EQ(orphan->finish(), 128 + SIGTERM);
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format(R"("msg":"reaped orphan codegraph","pid":{})",
                                                entries[0].server.pid)));
  EXPECT_THAT(log.Text(), Not(HasSubstr(fmt::format(R"("pid":{})", reused->pid))));
  for (auto* alive : {unrecorded.get(), kept.get(), reused.get(), liveDesktop.get()}) {
    EXPECT_FALSE(testsupport::WaitForExit(alive->pid, 0)) << alive->pid;
  }
  // Only the live desktop's entry is left.
  auto left = readCodeGraphState(path);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].server.pid, kept->pid);
  for (auto* alive : {unrecorded.get(), kept.get(), reused.get(), liveDesktop.get()}) {
    EXPECT_EQ(alive->finish(), 0);
  }
}

// A server that ignores SIGTERM gets SIGKILL once the grace is over.
KESTOVAN_TEST_CHILD(codegraph_stubborn) {
  ::signal(SIGTERM, SIG_IGN);
  (void)!::write(1, "up\n", 3);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

TEST(CodeGraphStateTest, AServerIgnoringTerminationIsKilled) {
  testsupport::TempDir dir("kestovan-codegraph-");
  const std::string path = dir / "servers.json";
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  lookalike stubborn;
  stubborn.pid = testsupport::SpawnChild("codegraph_stubborn", {"codegraph.js", "serve", "--mcp"},
                                         {in[0], out[1]});
  ::close(in[0]);
  ::close(out[1]);
  stubborn.in.Reset(in[1]);
  fileutil::Fd reader(out[0]);
  char buf[3];
  ASSERT_EQ(::read(reader.get(), buf, sizeof buf), 3);
  // A desktop pid no process has (pid_max is far below it).
  ASSERT_FALSE(recordCodeGraphServerStart(path, stubborn.pid, {.pid = 1 << 30, .startTime = 1}));

  EXPECT_EQ(reapOrphanCodeGraphServers(path, std::chrono::milliseconds(50)),
            std::vector<int>{stubborn.pid});
  ASSERT_TRUE(testsupport::WaitForExit(stubborn.pid, 10000));
  EXPECT_EQ(testsupport::WaitChild(std::exchange(stubborn.pid, -1)), 128 + SIGKILL);
  EXPECT_TRUE(readCodeGraphState(path).empty());
}

// With the recorder installed, a code-graph server started through the stdio transport is in the
// file under this process's identity while it runs, and leaves it when it ends.
TEST_F(CodeGraphReaperTest, TheRecorderFollowsAStdioServer) {
  installCodeGraphServerRecorder();
  struct Unset {
    ~Unset() { mcp::SetCodeGraphServerHook(nullptr); }
  } unset;
  mcp::Spec spec;
  spec.Name = "codegraph";
  spec.Command = "cat";
  auto t = mcp::newStdioTransport(base::Background(), spec);
  ASSERT_TRUE(t) << t.error().Message();
  auto entries = readCodeGraphState(codeGraphStatePath());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].server.pid, (*t)->pid());
  EXPECT_EQ(entries[0].desktop, selfProcessIdentity());
  EXPECT_EQ(entries[0].uid, ::getuid());
  ASSERT_FALSE(entries[0].cmdline.empty());
  EXPECT_TRUE(entries[0].cmdline[0].ends_with("cat")) << entries[0].cmdline[0];
  // This desktop still runs: a sweep now leaves its server alone.
  EXPECT_TRUE(reapOrphanCodeGraphServers(codeGraphStatePath()).empty());
  EXPECT_EQ(readCodeGraphState(codeGraphStatePath()).size(), 1u);

  (*t)->close();
  (*t)->wait();
  EXPECT_TRUE(readCodeGraphState(codeGraphStatePath()).empty());
}

}  // namespace
}  // namespace kestovan::desktop
