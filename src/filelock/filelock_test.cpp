#include "filelock/filelock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::filelock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A second process that takes the flock on a path (blocking), writes "L" (or "E" when it cannot)
// and holds the lock until its input reaches end of file.
KESTOVAN_TEST_CHILD(hold_flock) {
  if (args.size() != 1) return 2;
  int fd = ::open(args[0].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const char status = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'L' : 'E';
  if (::write(1, &status, 1) != 1 || status != 'L') return 1;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// A second process that tries the flock without waiting: exit 0 when it got it, 1 when another
// holder has it, 2 when the file cannot be opened.
KESTOVAN_TEST_CHILD(try_flock) {
  if (args.size() != 1) return 2;
  int fd = ::open(args[0].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 2;
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
}

// The hold_flock child, for as long as this object lives (or until Release or Kill).
class LockHolderProcess {
 public:
  explicit LockHolderProcess(const std::string& path) {
    int ready[2], hold[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_ = testsupport::SpawnChild("hold_flock", {path}, {.in = hold[0], .out = ready[1]});
    EXPECT_GT(pid_, 0);
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char status = 0;
    EXPECT_EQ(::read(ready[0], &status, 1), 1);
    EXPECT_EQ(status, 'L');
    ::close(ready[0]);
  }
  ~LockHolderProcess() {
    Release();
    Kill();
  }
  // Lets the child drop the lock by exiting.
  void Release() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    Reap();
  }
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Reap();
  }

 private:
  void Reap() {
    if (pid_ <= 0) return;
    testsupport::WaitChild(pid_);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int hold_ = -1;
};

// Whether another process could take the lock right now.
bool LockableFromAnotherProcess(const std::string& path) {
  const int status = testsupport::WaitChild(testsupport::SpawnChild("try_flock", {path}));
  EXPECT_TRUE(status == 0 || status == 1) << status;
  return status == 0;
}

base::Context CanceledContext() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  return ctx;
}

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "Sub"); }
  std::string Path(const std::string& rel) const { return dir_ / rel; }

  testsupport::TempDir dir_{"filelock-"};
};

TEST(CanonicalLockPath, PosixKeepsCaseAndBackslashes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  /Home/User/.kestovan/config.lock \n", "/Home/User/.kestovan/config.lock"},
      {"/a//b/./c/../d.lock", "/a/b/d.lock"},
      {"rel/./x.lock", "/Work/Dir/rel/x.lock"},
      {"../x.lock", "/Work/x.lock"},
      {"a\\b.lock", "/Work/Dir/a\\b.lock"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalLockPath(c.in, Platform::kPosix, "/Work/Dir");
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(CanonicalLockPath, WindowsFoldsCaseAndSeparators) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"C:\\Users\\Me\\.kestovan\\Config.LOCK", "c:/users/me/.kestovan/config.lock"},
      {"c:/users/me/./.kestovan/config.lock", "c:/users/me/.kestovan/config.lock"},
      {"x.lock", "d:/work/x.lock"},
      {"..\\x.lock", "d:/x.lock"},
      {"\\Top\\x.lock", "d:/top/x.lock"},
      {"D:x.lock", "d:/work/x.lock"},
      {"E:x.lock", "e:/x.lock"},
      {"\\\\Server\\Share\\a\\..\\b.lock", "//server/share/b.lock"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalLockPath(c.in, Platform::kWindows, "D:\\Work");
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST_F(FileLockTest, BlankPathFails) {
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto got = Acquire(base::Background(), blank);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "file lock path is empty");
  }
}

TEST_F(FileLockTest, CreatesThePrivateLockFileAndReleases) {
  std::string path = Path("Sub/Edit.lock");
  auto release = Acquire(base::Background(), path);
  ASSERT_TRUE(release) << release.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);  // the letter case of the path is kept
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(LockableFromAnotherProcess(path));
  release->Release();
  EXPECT_TRUE(LockableFromAnotherProcess(path));
  EXPECT_TRUE(fs::exists(path));  // never deleted
}

TEST_F(FileLockTest, TwoSpellingsAreOneLockAndItIsNotReentrant) {
  std::string path = Path("Sub/x.lock");
  auto first = Acquire(base::Background(), path);
  ASSERT_TRUE(first);
  // The same thread asking again waits like anyone else; an ended context ends the wait.
  auto again = Acquire(CanceledContext(), "  " + Path("Sub/./../Sub//x.lock"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "acquire file lock: context canceled");
  EXPECT_TRUE(base::Is(again.error(), base::Canceled));

  base::FakeClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s, clock);
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] {
    return Acquire(ctx, Path("Sub/../Sub/x.lock"), clock);
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the deadline timer
  clock.Advance(4999ms);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);
  auto timed_out = waiter.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Message(), "acquire file lock: context deadline exceeded");
  EXPECT_TRUE(base::Is(timed_out.error(), base::DeadlineExceeded));

  auto second = std::async(std::launch::async, [&] { return Acquire(base::Background(), path); });
  first->Release();
  auto got = second.get();
  ASSERT_TRUE(got);
  got->Release();
}

TEST_F(FileLockTest, FreeLockIsTakenEvenWithAnEndedContext) {
  auto release = Acquire(CanceledContext(), Path("free.lock"));
  ASSERT_TRUE(release);
  release->Release();
}

TEST_F(FileLockTest, SecondReleaseCallHasNoEffect) {
  std::string path = Path("twice.lock");
  auto a = Acquire(base::Background(), path);
  ASSERT_TRUE(a);
  a->Release();
  auto b = Acquire(base::Background(), path);
  ASSERT_TRUE(b);
  // A second release, and the end of a's holder, must neither close b's descriptor nor hand out
  // the token again.
  a->Release();
  a = base::Fail(base::NewError("dropped"));
  EXPECT_FALSE(LockableFromAnotherProcess(path));
  auto c = Acquire(CanceledContext(), path);
  ASSERT_FALSE(c);
  b->Release();
  EXPECT_TRUE(LockableFromAnotherProcess(path));
}

TEST_F(FileLockTest, DroppedHolderReleasesTheLock) {
  std::string path = Path("dropped.lock");
  {
    auto held = Acquire(base::Background(), path);
    ASSERT_TRUE(held);
    EXPECT_FALSE(LockableFromAnotherProcess(path));
  }
  // Nothing leaks: not the descriptor and its flock, not the in-process token.
  EXPECT_TRUE(LockableFromAnotherProcess(path));
  auto again = Acquire(CanceledContext(), path);
  ASSERT_TRUE(again) << again.error().Message();

  auto bare = tryLockFile(path);
  ASSERT_FALSE(bare);  // this process holds it through `again`
  again->Release();
  {
    auto file = tryLockFile(path);
    ASSERT_TRUE(file);
  }
  EXPECT_TRUE(LockableFromAnotherProcess(path));
}

TEST_F(FileLockTest, ExcludedByAnotherProcessUntilTheDeadline) {
  std::string path = Path("Sub/mcp-activation.lock");
  LockHolderProcess holder(path);
  auto held = tryLockFile(path);
  ASSERT_FALSE(held);
  EXPECT_TRUE(base::Is(held.error(), errFileLockHeld));
  EXPECT_EQ(held.error().Message(), "file lock held");

  base::FakeClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s, clock);
  auto waiter =
      std::async(std::launch::async, [&, ctx = ctx] { return Acquire(ctx, path, clock); });
  // Polls every 20 ms while the other process holds the lock.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.BlockUntilWaiters(2));  // deadline timer + poll pause
    clock.Advance(20ms);
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  clock.Advance(5s - 60ms - 1ms);
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);
  auto got = waiter.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "acquire file lock: context deadline exceeded");
  EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded));
  // The held lock stays in the cause (a caller can tell a lock held by someone else).
  EXPECT_TRUE(base::Is(got.error(), errFileLockHeld));
  for (auto d : clock.Sleeps()) EXPECT_EQ(d, 20ms);

  // Nothing stays held in this process: once the other process lets go, the lock is free.
  holder.Release();
  auto after = Acquire(base::Background(), path);
  ASSERT_TRUE(after) << after.error().Message();
  after->Release();
}

TEST_F(FileLockTest, KilledHolderLeavesNoStaleLock) {
  std::string path = Path("machine-id.key.lock");
  LockHolderProcess holder(path);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] { return Acquire(ctx, path); });
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  holder.Kill();
  auto got = waiter.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(LockableFromAnotherProcess(path));
  got->Release();
}

TEST_F(FileLockTest, MissingFolderFailsAndGivesTheTokenBack) {
  std::string path = Path("no-such-dir/x.lock");
  for (int i = 0; i < 2; ++i) {
    // A leaked token would make the second attempt wait for the deadline instead.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto got = Acquire(ctx, path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "acquire file lock: open " + path + ": no such file or directory");
  }
  EXPECT_FALSE(fs::exists(Path("no-such-dir")));
}

}  // namespace
}  // namespace kestovan::filelock
