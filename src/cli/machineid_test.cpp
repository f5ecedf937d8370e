/*
 * Checks that one state folder ends up with one key and that session ids depend only on that key
 * and the trimmed branch id. The key tests work on real files in a temporary folder, comparing the
 * bytes returned with those on disk. Sharing is tested with real child processes, each of which
 * runs the loader and hands its key back through a pipe. The lock timeout runs on a fake clock, so
 * five seconds pass without being waited for.
 */
#include "cli/machineid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "base/context.h"
#include "filelock/filelock.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

// Loads the key of args[0] and writes it on standard output.
KESTOVAN_TEST_CHILD(machine_key_load) {
  auto key = loadMachineIdentityKeyIn(args.at(0));
  // The exit code is the child's only report of a failure: 1 for a load error or a short write, 0
  // once the whole key is out.
  if (!key) return 1;
  return ::write(1, key->data(), key->size()) == static_cast<ssize_t>(key->size()) ? 0 : 1;
}

TEST(MachineIdentityKeyTest, CreatedOnceRawAndPrivate) {
  testsupport::TempDir dir;
  const std::string state = dir / "state/nested";
  auto first = loadMachineIdentityKeyIn(state);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), kMachineKeySize);
  const std::string path = state + "/machine-id.key";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::FileText(path), *first);
  auto again = loadMachineIdentityKeyIn(state);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  // A directory of nothing but blanks counts as no directory, so the call fails instead of
  // creating a folder with a blank name.
  EXPECT_EQ(loadMachineIdentityKeyIn(" \t").error().Message(),
            "machine identity: Kestovan state directory is unavailable");
}

TEST(MachineIdentityKeyTest, AKeyOfTheWrongSizeIsRefusedAndKept) {
  // The sizes sit on both sides of 32, and 0 shows that an empty file is a damaged key, not a
  // missing one.
  for (const size_t size : {0u, 31u, 33u}) {
    testsupport::TempDir dir;
    const std::string path = dir / "machine-id.key";
    const std::string bytes(size, 'k');
    std::ofstream(path, std::ios::binary) << bytes;
    auto key = loadMachineIdentityKeyIn(dir.path());
    ASSERT_FALSE(key) << size;
    EXPECT_EQ(key.error().Message(),
              "machine identity: invalid key length " + std::to_string(size));
    EXPECT_EQ(testsupport::FileText(path), bytes);
  }
}

TEST(MachineIdentityKeyTest, ProcessesStartingTogetherShareOneKey) {
  testsupport::TempDir dir;
  const std::string state = dir / "state";
  constexpr int kChildren = 4;
  int outs[kChildren];
  pid_t pids[kChildren];
  for (int i = 0; i < kChildren; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pids[i] = testsupport::SpawnChild("machine_key_load", {state}, {.out = fds[1]});
    ::close(fds[1]);
    // The parent's write end is closed by now, so the read loop below sees the end of the data
    // once the child exits.
    outs[i] = fds[0];
  }
  std::string keys[kChildren];
  for (int i = 0; i < kChildren; ++i) {
    char buf[64];
    ssize_t n;
    while ((n = ::read(outs[i], buf, sizeof buf)) > 0) keys[i].append(buf, n);
    ::close(outs[i]);
    EXPECT_EQ(testsupport::WaitChild(pids[i]), 0);
  }
  // Checked first, since four empty outputs would also be equal to each other.
  ASSERT_EQ(keys[0].size(), kMachineKeySize);
  for (const std::string& key : keys) EXPECT_EQ(key, keys[0]);
  EXPECT_EQ(testsupport::FileText(state + "/machine-id.key"), keys[0]);
}

TEST(MachineIdentityKeyTest, GivesUpWhenTheCreationLockStaysTakenForFiveSeconds) {
  testsupport::TempDir dir;
  auto held = filelock::Acquire(base::Background(), dir / "machine-id.key.lock");
  ASSERT_TRUE(held);
  base::FakeClock clock;
  auto loading =
      std::async(std::launch::async, [&] { return loadMachineIdentityKeyIn(dir.path(), clock); });
  // The clock may move only once the loader is waiting on it; advancing earlier would not count
  // towards its five seconds.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::milliseconds(4999));
  // At 4999 ms the loader must still be waiting; the 50 ms here are real time.
  EXPECT_EQ(loading.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  auto key = loading.get();
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Message().starts_with("machine identity: initialize key: "))
      << key.error().Message();
  EXPECT_TRUE(base::Is(key.error(), base::DeadlineExceeded)) << key.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir / "machine-id.key"));
}

TEST(MachineSessionIDTest, DerivedFromTheKeyAndTheTrimmedBranchID) {
  std::string key;
  for (char c = 1; c <= 32; ++c) key.push_back(c);
  // HMAC-SHA-256 of "kestovan machine session v1\0abc" under the bytes 1..32, first 16 bytes.
  EXPECT_EQ(machineSessionIDWithKey("abc", key), "session_57728e9c1aeda1f0a0bbb41f111e771a");
  EXPECT_EQ(machineSessionIDWithKey("  abc\n", key), machineSessionIDWithKey("abc", key));
  EXPECT_NE(machineSessionIDWithKey("abd", key), machineSessionIDWithKey("abc", key));
  std::string other = key;
  other[0] = 'x';
  EXPECT_NE(machineSessionIDWithKey("abc", other), machineSessionIDWithKey("abc", key));
  EXPECT_EQ(machineSessionIDWithKey(" \t", key), "");
  // Dropping the first byte leaves 31, one short of a valid key.
  EXPECT_EQ(machineSessionIDWithKey("abc", key.substr(1)), "");
}

}  // namespace
}  // namespace kestovan::cli
