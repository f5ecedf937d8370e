// Timed reads against named pipes that have no writer, so open(2) blocks in the kernel as on a
// drive that does not answer.
#include "desktop/file_reads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;

TEST(ReadFileWithTimeout, ReadsAndReportsErrors) {
  testsupport::TempDir dir;
  const std::string path = dir / "f.json";
  std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF{}";
  for (auto limit : {0ms, 200ms}) {
    auto text = readFileWithTimeout(path, limit);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, "{}");  // the byte-order mark is dropped
    EXPECT_FALSE(readFileWithTimeout(dir / "missing", limit));
  }
}

TEST(ReadFileWithTimeout, BlockedReadsHoldTheirSlots) {
  testsupport::TempDir dir;
  std::vector<std::string> fifos;
  for (int i = 0; i < kPendingFileReads; ++i) {
    fifos.push_back(dir / ("fifo" + std::to_string(i)));
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
  }
  // One blocked read gives up at its limit.
  auto first = readFileWithTimeout(fifos[0], kDisplayReadLimit);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "timed out after 200ms reading fifo0");

  // The other fifteen block too; their slots stay taken after the callers gave up.
  std::vector<std::thread> callers;
  for (int i = 1; i < kPendingFileReads; ++i) {
    callers.emplace_back([&, i] {
      auto r = readFileWithTimeout(fifos[i], kDisplayReadLimit);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "timed out after 200ms reading fifo" + std::to_string(i));
    });
  }
  for (auto& t : callers) t.join();

  // The seventeenth fails at once, whatever its limit.
  const std::string plain = dir / "plain";
  std::ofstream(plain) << "x";
  auto refused = readFileWithTimeout(plain, 60s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "too many pending file reads");

  // Writers release the readers; the slots come back.
  for (const auto& f : fifos) {
    const int fd = ::open(f.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  base::Result<std::string> again = readFileWithTimeout(plain, 5s);
  while (!again && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    again = readFileWithTimeout(plain, 5s);
  }
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, "x");
}

}  // namespace
}  // namespace kestovan::desktop
