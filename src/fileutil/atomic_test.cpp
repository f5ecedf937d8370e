/*
 * Exercises the atomic writers on real files in a temporary folder, checking content, permission
 * bits, error texts and that no ".atomic-" file remains. The retry tests call
 * detail::ReplaceFileWith with a scripted rename and a fake clock; the replacement runs on a
 * worker thread while the test thread advances the time. Other tests provoke real failures through
 * file size limits, a regular file in place of a folder, or a second file system. The last one
 * runs writers and readers side by side to look for torn content.
 */
#include "fileutil/atomic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "testsupport/temp_dir.h"

namespace kestovan::fileutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The umask belongs to the whole process, so it is fixed to 022 for each test and put back
// afterwards. Mode checks then do not depend on the shell that started the tests, and a test may
// change the umask freely.
class AtomicTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }

  // Renames that always fail with EBUSY, counted, pausing on clock.
  static detail::ReplaceOps BusyRenames(std::atomic<int>& renames, base::FakeClock& clock) {
    // The returned operations hold references to the counter and the clock, so both must outlive
    // every call made with them.
    return {[&renames](const std::string&, const std::string&) {
              ++renames;
              return EBUSY;
            },
            &clock};
  }

  // Gives an empty string for a file that cannot be opened, so a comparison with expected content
  // also fails when the file is missing.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sets up files without using the code under test. The chmod is needed because the stream
  // creates the file with a mode filtered by the umask and leaves the mode of an existing file
  // alone.
  static void WriteRaw(const std::string& path, const std::string& data, mode_t mode) {
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    // A failed stat is reported but does not stop the test; the zeroed struct then makes the
    // result 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Names of leftover temporary files anywhere under the test folder.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    // Searches subfolders too, since a temporary file is created beside its target, for example in
    // "repair/" or "p1/p2/".
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      auto name = e.path().filename().string();
      if (name.starts_with(".atomic-")) out.push_back(name);
    }
    return out;
  }

  testsupport::TempDir tmp_{"atomic-"};
  // Initialized from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  mode_t old_umask_ = 022;
};

TEST_F(AtomicTest, ReadRegularFileRefusesWhatIsNotARegularFileWithoutWaiting) {
  const std::string file = Path("a.txt");
  std::ofstream(file) << "content";
  fs::create_symlink(file, Path("link"));
  // The pipe has no writer, so a plain blocking open for reading would hang the test here.
  // /dev/zero covers the other case: it opens at once but never reaches an end.
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", Path("zero"));
  EXPECT_EQ(ReadRegularFile(file).value(), "content");
  EXPECT_EQ(ReadRegularFile(Path("link")).value(), "content");  // a final link is followed
  for (const char* name : {"pipe", "zero"}) {
    auto read = ReadRegularFile(Path(name));
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().Message(), "read " + Path(name) + ": not a regular file");
    EXPECT_TRUE(base::Is(read.error(), ErrNotRegularFile));
  }
  auto missing = ReadRegularFile(Path("missing"));
  ASSERT_FALSE(missing);
  // A missing file fails in open, before the type check, so callers can tell it from a refused
  // node.
  EXPECT_FALSE(base::Is(missing.error(), ErrNotRegularFile));
}

TEST_F(AtomicTest, CreatesFolderChainWithModeFollowingTheFile) {
  std::string priv = Path("p1/p2/state.json");
  ASSERT_FALSE(AtomicWriteFile(base::Background(), priv, "{}", 0600));
  EXPECT_EQ(Read(priv), "{}");
  EXPECT_EQ(Mode(priv), 0600u);
  // 0600 has no group or other bits, so both new folders get 0700. The 0644 file below leads to
  // 0755, which the umask of 022 leaves unchanged.
  EXPECT_EQ(Mode(Path("p1")), 0700u);
  EXPECT_EQ(Mode(Path("p1/p2")), 0700u);

  std::string shared = Path("s1/s2/report.txt");
  ASSERT_FALSE(AtomicWriteFile(base::Background(), shared, "r", 0644));
  EXPECT_EQ(Mode(shared), 0644u);
  EXPECT_EQ(Mode(Path("s1")), 0755u);
  EXPECT_EQ(Mode(Path("s1/s2")), 0755u);
  EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
}

TEST_F(AtomicTest, ReplaceSetsRequestedModeWhateverTheUmask) {
  std::string path = Path("config.toml");
  // The old content is longer than the new, so writing over it in place without truncating would
  // leave a tail and fail the comparison.
  WriteRaw(path, "old contents that are longer", 0600);
  ::umask(077);
  // With the umask at 077, a file created with mode 0644 would end up as 0600. The expected 0644
  // shows that the mode is set after creation.
  ASSERT_FALSE(AtomicWriteFile(base::Background(), path, "new", 0644));
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(Mode(path), 0644u);
  ASSERT_FALSE(AtomicWriteFileStrict(base::Background(), path, "newer", 0600));
  EXPECT_EQ(Read(path), "newer");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
}

TEST_F(AtomicTest, FolderThatIsAFileFailsWithoutLeftovers) {
  WriteRaw(Path("blocker"), "x", 0644);
  std::string path = Path("blocker/sub/file");
  // MkdirAll cannot stat "blocker/sub", recurses to "blocker" and finds a regular file there. The
  // ENOTDIR comes from that check, before any temporary file is created.
  base::Error err = AtomicWriteFile(base::Background(), path, "data", 0600);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("create dir for " + path + ": mkdir "));
  EXPECT_EQ(base::ErrnoOf(err), ENOTDIR);
  EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
}

TEST_F(AtomicTest, FailedWriteRemovesTheTempFileAndKeepsTheTarget) {
  std::string path = Path("big");
  WriteRaw(path, "previous", 0600);
  // A file size limit makes the write of the temporary file fail with EFBIG.
  struct sigaction ignore {
  }, old_action{};
  // Exceeding the limit raises SIGXFSZ, whose default action ends the process. Ignored, it lets
  // write return EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again. Of the 4096 bytes written below,
  // the first 1024 fit and the next write fails, leaving a partial temporary file to clean up.
  // Limit and signal action are restored before the checks, so that a failing check does not leave
  // them changed for later tests.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Error err = AtomicWriteFile(base::Background(), path, std::string(4096, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("write tmp for " + path + ": write "));
  EXPECT_EQ(base::ErrnoOf(err), EFBIG);
  EXPECT_EQ(Read(path), "previous");
  EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
}

TEST_F(AtomicTest, CreateFilePublishesOnlyNewFiles) {
  std::string path = Path("repair/txn.json");
  ASSERT_FALSE(AtomicCreateFile(path, "first", 0600));
  EXPECT_EQ(Read(path), "first");
  EXPECT_EQ(Mode(path), 0600u);

  // The second call prepares its own temporary file in full and fails only at the link, so this
  // also covers the removal of that file after a failed publication.
  base::Error err = AtomicCreateFile(path, "second", 0600);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("publish new file " + path + ": link "));
  EXPECT_THAT(err.Message(), ::testing::EndsWith(path + ": file exists"));
  EXPECT_EQ(base::ErrnoOf(err), EEXIST);
  EXPECT_EQ(Read(path), "first");
  EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
}

TEST_F(AtomicTest, RenameRetriesOnTheScheduleWhileTheSourceExists) {
  std::string src = Path("src"), dst = Path("dst");
  WriteRaw(src, "content", 0600);
  base::FakeClock clock;
  std::atomic<int> renames{0};
  const detail::ReplaceOps ops = BusyRenames(renames, clock);
  base::Error err;
  // Sleeping on the fake clock blocks until the time is advanced, so the replacement needs a
  // thread of its own.
  std::thread worker(
      [&] { err = detail::ReplaceFileWith(base::Background(), src, dst, true, ops); });
  for (int n = 1; n <= 12; ++n) {
    // Waits until the worker is really pausing; advancing earlier would move the time before the
    // pause began, and the worker would then wait for time that never comes.
    ASSERT_TRUE(clock.BlockUntilWaiters(1)) << n;
    clock.Advance(n * 20ms);
  }
  worker.join();
  // One rename comes before each of the 12 pauses and one after the last, which makes 13.
  EXPECT_EQ(renames.load(), 13);
  std::vector<base::Duration> want;
  for (int n = 1; n <= 12; ++n) want.push_back(n * 20ms);
  EXPECT_EQ(clock.Sleeps(), want);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rename " + src + " " + dst + ": device or resource busy");
  EXPECT_EQ(base::ErrnoOf(err), EBUSY);
}

TEST_F(AtomicTest, RenameRetriesEndWithTheCallersContext) {
  std::string src = Path("src"), dst = Path("dst");
  WriteRaw(src, "content", 0600);
  base::FakeClock clock;
  std::atomic<int> renames{0};
  const detail::ReplaceOps ops = BusyRenames(renames, clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread worker([&, ctx = ctx] { err = detail::ReplaceFileWith(ctx, src, dst, true, ops); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(20ms);
  // The worker has now renamed twice and waits in its 40 ms pause. Cancelling here, without
  // advancing the clock, shows that the context alone ends the wait and that no third rename
  // follows.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the second pause
  cancel();
  worker.join();
  EXPECT_EQ(renames.load(), 2);
  EXPECT_EQ(base::ErrnoOf(err), EBUSY);  // the rename's own error
  EXPECT_EQ(Read(src), "content");
}

TEST_F(AtomicTest, RenameStopsAtOnceWhenTheSourceIsGoneAndSucceedsAfterRetries) {
  base::FakeClock clock;
  int calls = 0;
  detail::ReplaceOps gone{[&](const std::string&, const std::string&) {
                            ++calls;
                            return EACCES;
                          },
                          &clock};
  // The source does not exist, so after the first failure lstat gives ENOENT and the procedure
  // returns without a pause, even though EACCES would otherwise be retried.
  base::Error err =
      detail::ReplaceFileWith(base::Background(), Path("missing"), Path("dst"), true, gone);
  EXPECT_EQ(base::ErrnoOf(err), EACCES);
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(clock.Sleeps(), ::testing::IsEmpty());

  std::string src = Path("src"), dst = Path("dst");
  WriteRaw(src, "content", 0600);
  detail::ReplaceOps flaky{[&](const std::string& from, const std::string& to) {
                             // calls is already 1 from the first half, so this rename fails at
                             // counts 2 and 3 and goes through at 4. That makes two pauses, 20 and
                             // 40 ms, which the loop below advances; changing the first half's
                             // count would change this number too.
                             if (++calls <= 3) return EBUSY;
                             return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
                           },
                           &clock};
  base::Error result;
  std::thread worker(
      [&] { result = detail::ReplaceFileWith(base::Background(), src, dst, true, flaky); });
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(n * 20ms);
  }
  worker.join();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(Read(dst), "content");
  EXPECT_FALSE(fs::exists(src));
}

TEST_F(AtomicTest, CrossDeviceCopiesOnlyWithTheFallbackAndNeverRetries) {
  std::string src = Path("src"), dst = Path("dst");
  WriteRaw(src, "moved bytes", 0640);
  WriteRaw(dst, "old", 0600);
  int calls = 0;
  // Pretends that src and dst are on different file systems, although both are in the test folder.
  // The clock can be null because EXDEV never leads to a pause.
  detail::ReplaceOps exdev{[&](const std::string&, const std::string&) {
                             ++calls;
                             return EXDEV;
                           },
                           nullptr};
  base::Error err = detail::ReplaceFileWith(base::Background(), src, dst, false, exdev);
  EXPECT_EQ(base::ErrnoOf(err), EXDEV);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Read(dst), "old");
  EXPECT_TRUE(fs::exists(src));

  ASSERT_FALSE(detail::ReplaceFileWith(base::Background(), src, dst, true, exdev));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Read(dst), "moved bytes");
  // dst existed with 0600, and open applies its mode only to new files, so 0640 shows that the
  // copy sets the bits itself.
  EXPECT_EQ(Mode(dst), 0640u);
  EXPECT_FALSE(fs::exists(src));

  // A copy that cannot read its source reports the rename's error.
  err = detail::ReplaceFileWith(base::Background(), Path("absent"), dst, true, exdev);
  EXPECT_EQ(base::ErrnoOf(err), EXDEV);
  // The copy gives up when it cannot stat its source, before dst is opened for truncation.
  EXPECT_EQ(Read(dst), "moved bytes");
}

TEST_F(AtomicTest, ReplaceFileAcrossRealFileSystems) {
  struct stat shm {
  }, here{};
  // The test needs a real EXDEV from rename, which requires two different devices; elsewhere it is
  // skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The process id keeps test runs that share /dev/shm from using each other's file.
  std::string src = "/dev/shm/atomic_test_src_" + std::to_string(::getpid());
  WriteRaw(src, "across", 0644);
  std::string dst = Path("dst");
  ASSERT_FALSE(ReplaceFile(base::Background(), src, dst));
  EXPECT_EQ(Read(dst), "across");
  EXPECT_EQ(Mode(dst), 0644u);
  EXPECT_FALSE(fs::exists(src));
}

TEST_F(AtomicTest, ConcurrentWritersNeverProduceATornFile) {
  std::string path = Path("shared.json");
  constexpr size_t kSize = 256 * 1024;
  // The file exists before any thread starts, so a reader that finds it missing or short has seen
  // a real fault.
  ASSERT_FALSE(AtomicWriteFile(base::Background(), path, std::string(kSize, 'a'), 0600));
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, reads{0};
  std::vector<std::thread> writers, readers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        // Every version is a single repeated letter, so a mix of two versions shows up as a second
        // letter. Writer 1 starts at (40 + 0) % 26 = 14, which is 'o', while writer 0 starts at
        // 'a'.
        char fill = static_cast<char>('a' + (w * 40 + i) % 26);
        EXPECT_FALSE(AtomicWriteFile(base::Background(), path, std::string(kSize, fill), 0600));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::string got = Read(path);
        ++reads;
        // The size check comes first, so got[0] is looked at only when there is content. A short
        // read or a second letter counts as torn.
        bool whole = got.size() == kSize && got.find_first_not_of(got[0]) == std::string::npos;
        if (!whole) ++bad_reads;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after all writers have finished, so the readers keep checking through all 160
  // replacements.
  done = true;
  for (auto& t : readers) t.join();
  // Without at least one read, the zero count of bad reads would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kestovan::fileutil
