#include "rpcwire/framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "base/error.h"
#include "rpcwire/errors.h"

namespace kestovan::rpcwire {
namespace {

// Both ends of a stream socket; the test writes to peer and the reader reads from local.
struct streamPair {
  int local = -1;
  int peer = -1;
  streamPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    local = fds[0];
    peer = fds[1];
  }
  ~streamPair() {
    closePeer();
    ::close(local);
  }
  void write(const std::string& s) const {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::write(peer, s.data() + done, s.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  void closePeer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
};

// Whether the thread tid of this process is asleep in the kernel (state S in its stat line).
bool sleeping(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string stat = ss.str();
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

TEST(BufferedReaderTest, LinesKeepTheirEndingsAndTheRestStaysBuffered) {
  streamPair s;
  s.write("one\r\ntwo\n\nlast");
  s.closePeer();
  BufferedReader r(s.local);
  std::string line;
  bool eof = false;
  for (const char* want : {"one\r\n", "two\n", "\n"}) {
    ASSERT_FALSE(r.ReadLine(line, 0, eof));
    EXPECT_EQ(line, want);
    EXPECT_FALSE(eof);
  }
  ASSERT_FALSE(r.ReadLine(line, 0, eof));
  EXPECT_EQ(line, "last");
  EXPECT_TRUE(eof);
  ASSERT_FALSE(r.ReadLine(line, 0, eof));
  EXPECT_EQ(line, "");
  EXPECT_TRUE(eof);
}

// What was read ahead behind a line leaves the reader whole; reading goes on from the descriptor.
TEST(BufferedReaderTest, TakeBufferedHandsOverWhatWasReadAhead) {
  streamPair s;
  s.write("first\nsecond\nthi");
  BufferedReader r(s.local);
  std::string line;
  bool eof = false;
  ASSERT_FALSE(r.ReadLine(line, 0, eof));
  EXPECT_EQ(line, "first\n");
  EXPECT_EQ(r.TakeBuffered(), "second\nthi");
  EXPECT_EQ(r.TakeBuffered(), "");
  s.write("rd\n");
  ASSERT_FALSE(r.ReadLine(line, 0, eof));
  EXPECT_EQ(line, "rd\n");
}

// The limit counts the line feed; a line over it stops at a piece boundary with what was read.
TEST(BufferedReaderTest, LimitCountsTheLineFeed) {
  constexpr int64_t kLimit = 200000;  // over three pieces of the buffer
  streamPair s;
  const std::string exact(kLimit - 1, 'a');
  const std::string over(kLimit, 'b');
  std::thread writer([&] {
    s.write(exact + "\n" + over + "\n");
    s.closePeer();
  });
  BufferedReader r(s.local);
  std::string line;
  bool eof = false;
  ASSERT_FALSE(r.ReadLine(line, kLimit, eof));
  EXPECT_EQ(line, exact + "\n");
  base::Error err = r.ReadLine(line, kLimit, eof);
  const auto* big = base::As<FrameTooLargeError>(err);
  ASSERT_NE(big, nullptr) << err.Message();
  EXPECT_EQ(big->Direction, "inbound");
  EXPECT_EQ(big->Limit, kLimit);
  EXPECT_GT(big->Size, kLimit);
  EXPECT_LE(big->Size, kLimit + static_cast<int64_t>(kReadBufferBytes));
  EXPECT_EQ(static_cast<int64_t>(line.size()), big->Size);
  EXPECT_EQ(line.substr(0, 10), "bbbbbbbbbb");
  EXPECT_EQ(err.Message(),
            "rpcwire: inbound frame is " + std::to_string(big->Size) + " bytes; limit is 200000");
  writer.join();
}

TEST(BufferedReaderTest, CloseEndsAWaitingReadAndEveryLaterOne) {
  streamPair s;
  s.write("ready\npartial");
  BufferedReader r(s.local);
  std::string line;
  bool eof = false;
  ASSERT_FALSE(r.ReadLine(line, 0, eof));
  std::atomic<pid_t> tid{0};
  auto waiting = std::async(std::launch::async, [&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::string l;
    bool e = false;
    return r.ReadLine(l, 0, e);
  });
  // The read waits for the rest of "partial"; nothing but Close can end it before the peer
  // writes. A reader that missed the wake is freed by closing the peer, and the test fails.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((tid == 0 || !sleeping(tid)) && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  r.Close();
  if (waiting.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    s.closePeer();
    ADD_FAILURE() << "Close did not end the waiting read";
  }
  EXPECT_TRUE(base::Is(waiting.get(), ErrReaderClosed));
  EXPECT_TRUE(base::Is(r.ReadLine(line, 0, eof), ErrReaderClosed));
  r.Close();  // idempotent
}

}  // namespace
}  // namespace kestovan::rpcwire
