#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/env.h"
#include "filelock/filelock.h"
#include "paths/locations.h"
#include "repair/repair.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::repair {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tries the flock of a lock file without waiting: exit 0 when it got it, 1 when another holder
// has it, 2 when the file cannot be opened.
KESTOVAN_TEST_CHILD(repair_try_flock) {
  if (args.size() != 1) return 2;
  int fd = ::open(args[0].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 2;
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
}

// Takes the repair locks of args[3..] `rounds` (args[2]) times; each round appends "<tag> in" and
// "<tag> out" lines to the log args[0] while it holds them. Exit 3 when a lock set times out.
KESTOVAN_TEST_CHILD(repair_lock_rounds) {
  if (args.size() < 4) return 2;
  const std::string& log = args[0];
  const std::string& tag = args[1];
  const int rounds = std::stoi(args[2]);
  const std::vector<std::string> targets(args.begin() + 3, args.end());
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 2;
  for (int i = 0; i < rounds; ++i) {
    auto release = lockRepairMutationsTimeout(20s, targets);
    if (!release) return 3;
    const std::string in = tag + " in\n";
    const std::string out = tag + " out\n";
    if (::write(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size())) return 4;
    ::usleep(1000);  // holds the set long enough for the other process to run into it
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 4;
    release->Release();
  }
  return 0;
}

base::Context CanceledContext() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  return ctx;
}

// The OS cache folder points into a temporary folder (children inherit it through the
// environment facade).
class RepairLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cache_ = base::env::Lookup("XDG_CACHE_HOME");
    base::env::Set("XDG_CACHE_HOME", dir_ / "cache");
    fs::create_directories(dir_ / "targets");
  }
  void TearDown() override {
    if (saved_cache_) {
      base::env::Set("XDG_CACHE_HOME", *saved_cache_);
    } else {
      base::env::Unset("XDG_CACHE_HOME");
    }
  }
  std::string LockDir() const { return dir_ / "cache/kestovan/repair-mutation-locks"; }
  // The lock file of a canonical target path, named independently of the code under test.
  std::string LockFile(const std::string& canonical) const {
    return LockDir() + "/" + base::Sha256Hex(canonical) + ".lock";
  }
  std::string Target(const std::string& name) const { return dir_ / ("targets/" + name); }

  static bool LockableFromAnotherProcess(const std::string& lock_file) {
    const int status =
        testsupport::WaitChild(testsupport::SpawnChild("repair_try_flock", {lock_file}));
    EXPECT_TRUE(status == 0 || status == 1) << status;
    return status == 0;
  }
  // Whether this process could take the lock now (the in-process token and the file).
  static bool LockableHere(const std::string& lock_file) {
    auto got = filelock::Acquire(CanceledContext(), lock_file);
    return got.has_value();
  }

  testsupport::TempDir dir_{"repair-locks-"};
  std::optional<std::string> saved_cache_;
};

TEST_F(RepairLocksTest, EmptyListStillNeedsTheLockFolder) {
  for (const std::vector<std::string>& list :
       {std::vector<std::string>{}, std::vector<std::string>{"", "  \t"}}) {
    fs::remove_all(dir_ / "cache");
    auto release = lockRepairMutationsTimeout(1s, list);
    ASSERT_TRUE(release) << release.error().Message();
    struct stat st {};
    ASSERT_EQ(::stat(LockDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(LockDir()));
    release->Release();
  }
}

TEST_F(RepairLocksTest, LockFolderFailures) {
  {
    paths::ScopedOSFolders no_folders(paths::OSFolders{});
    auto got = lockRepairMutationsTimeout(1s, {Target("a")});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "lock repair mutations: OS user cache directory is unavailable");
  }
  testsupport::WriteFile(dir_ / "cache", "not a folder");
  auto got = lockRepairMutationsTimeout(1s, {Target("a")});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("lock repair mutations: create lock directory: "))
      << got.error().Message();
  EXPECT_EQ(base::ErrnoOf(got.error()), ENOTDIR);
}

TEST_F(RepairLocksTest, OneLockFilePerCanonicalPathHeldUntilReleasedOnce) {
  const std::string a = Target("a");
  const std::string b = Target("b");
  auto release =
      lockRepairMutationsTimeout(1s, {a, "  " + dir_.path() + "/targets/./x/../a ", b, "", a});
  ASSERT_TRUE(release) << release.error().Message();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(LockDir())) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::vector<std::string> want{LockFile(a), LockFile(b)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
  EXPECT_FALSE(LockableFromAnotherProcess(LockFile(a)));
  EXPECT_FALSE(LockableFromAnotherProcess(LockFile(b)));

  release->Release();
  EXPECT_TRUE(LockableFromAnotherProcess(LockFile(a)));
  // A second set takes the same locks; releasing the first again must not free them.
  auto second = lockRepairMutationsTimeout(1s, {b, a});
  ASSERT_TRUE(second) << second.error().Message();
  release->Release();
  EXPECT_FALSE(LockableFromAnotherProcess(LockFile(a)));
  EXPECT_FALSE(LockableFromAnotherProcess(LockFile(b)));
  second->Release();
  EXPECT_TRUE(fs::exists(LockFile(a)));  // lock files stay
}

TEST_F(RepairLocksTest, ZeroTimeoutWaitsFiveSecondsAndTakesNothing) {
  const std::string a = Target("a");
  const std::string b = Target("b");
  ASSERT_LT(a, b);
  fs::create_directories(LockDir());
  auto b_holder = filelock::Acquire(base::Background(), LockFile(b));
  ASSERT_TRUE(b_holder);

  base::FakeClock clock;
  auto waiter = std::async(std::launch::async, [&] {
    return lockRepairMutationsTimeout(0s, {b, a}, clock);
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the deadline
  // a sorts first, so it is taken while b is waited for, whatever order the list gave.
  bool a_held = false;
  for (int i = 0; i < 500 && !a_held; ++i) {
    a_held = !LockableFromAnotherProcess(LockFile(a));
    if (!a_held) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(a_held);
  clock.Advance(4999ms);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);
  auto got = waiter.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "lock repair mutations: acquire file lock: context deadline exceeded");
  EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded));
  EXPECT_TRUE(LockableHere(LockFile(a)));  // the set is taken whole or not at all
}

TEST_F(RepairLocksTest, OneDeadlineForTheWholeSet) {
  const std::string a = Target("a");
  const std::string b = Target("b");
  const std::string c = Target("c");
  fs::create_directories(LockDir());
  std::string keys[] = {a, b, c};
  std::sort(std::begin(keys), std::end(keys));
  auto first = filelock::Acquire(base::Background(), LockFile(keys[0]));
  auto last = filelock::Acquire(base::Background(), LockFile(keys[2]));
  ASSERT_TRUE(first && last);

  base::FakeClock clock;
  auto waiter = std::async(std::launch::async, [&] {
    return lockRepairMutationsTimeout(1s, {c, b, a}, clock);
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(600ms);
  first->Release();  // the set moves on to its second and third lock
  clock.Advance(399ms);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);  // 1 s after the start, not after the first lock was taken
  auto got = waiter.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded)) << got.error().Message();
  EXPECT_TRUE(LockableHere(LockFile(keys[0])));
  EXPECT_TRUE(LockableHere(LockFile(keys[1])));
}

TEST_F(RepairLocksTest, ProcessesLockingOverlappingSetsInEitherOrderExcludeEachOther) {
  const std::string log = dir_ / "log";
  const std::string a = Target("a");
  const std::string b = Target("b");
  constexpr int kRounds = 25;
  const pid_t x =
      testsupport::SpawnChild("repair_lock_rounds", {log, "x", std::to_string(kRounds), a, b});
  const pid_t y =
      testsupport::SpawnChild("repair_lock_rounds", {log, "y", std::to_string(kRounds), b, a});
  ASSERT_GT(x, 0);
  ASSERT_GT(y, 0);
  EXPECT_TRUE(testsupport::WaitForExit(x, 60'000));
  EXPECT_TRUE(testsupport::WaitForExit(y, 60'000));
  EXPECT_EQ(testsupport::WaitChild(x), 0);
  EXPECT_EQ(testsupport::WaitChild(y), 0);

  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u * kRounds);
  for (size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_TRUE(lines[i].ends_with(" in")) << i << ": " << lines[i];
    // Nothing of the other process between a holder's "in" and its "out".
    EXPECT_EQ(lines[i + 1], lines[i].substr(0, 1) + " out") << i;
  }
}

}  // namespace
}  // namespace kestovan::repair
