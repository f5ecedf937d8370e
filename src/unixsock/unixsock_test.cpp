#include "unixsock/unixsock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "testsupport/temp_dir.h"

namespace kestovan::unixsock {
namespace {

using std::chrono::milliseconds;

// Sends text on one socket and reads it back whole on the other.
void unixsockExpectPasses(Socket& from, Socket& to, const std::string& text) {
  ASSERT_EQ(::write(from.Fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  std::string got(text.size(), '\0');
  size_t done = 0;
  while (done < got.size()) {
    const ssize_t n = ::read(to.Fd(), got.data() + done, got.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, text);
}

// Dials path and accepts the connection on ln: {client, server}.
std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>> unixsockConnect(
    Listener& ln, const std::string& path) {
  auto client = Dial(base::Background(), path, milliseconds(1000));
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  auto server = ln.Accept(base::Background());
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  if (!client || !server) return {};
  return {*client, *server};
}

mode_t unixsockMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
  return st.st_mode & 07777;
}

TEST(UnixSockTest, ListensDialsAndAcceptsWithOurCredentialsAndAPrivateFile) {
  testsupport::TempDir dir("kestovan-unixsock-");
  const std::string path = dir / "r.sock";
  // A umask that would leave the file open to everyone: the mode must not depend on it.
  const mode_t saved = ::umask(0);
  auto ln = Listen(path);
  ::umask(saved);
  ASSERT_TRUE(ln.has_value()) << ln.error().Message();
  EXPECT_EQ((*ln)->Path(), path);
  EXPECT_EQ(unixsockMode(path), 0600);

  auto [client, server] = unixsockConnect(**ln, path);
  ASSERT_TRUE(client && server);
  unixsockExpectPasses(*client, *server, "ping\n");
  unixsockExpectPasses(*server, *client, "pong\n");
  for (const auto& s : {client, server}) {
    auto uid = s->PeerUID();
    ASSERT_TRUE(uid.has_value()) << uid.error().Message();
    EXPECT_EQ(*uid, ::geteuid());
    auto cred = s->PeerCred();
    ASSERT_TRUE(cred.has_value()) << cred.error().Message();
    EXPECT_EQ(cred->UID, ::geteuid());
    EXPECT_EQ(cred->PID, ::getpid());
    const int flags = ::fcntl(s->Fd(), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(s->Fd(), F_GETFL) & O_NONBLOCK, 0) << "callers read and write blocking";
  }

  // A second listener on a live path is refused, and the first keeps serving.
  auto again = Listen(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(base::ErrnoOf(again.error()), EADDRINUSE);
  auto [c2, s2] = unixsockConnect(**ln, path);
  ASSERT_TRUE(c2 && s2);
}

TEST(UnixSockTest, LongPathsAreBoundAndDialledThroughTheirFolder) {
  testsupport::TempDir dir("kestovan-unixsock-");
  std::string folder = dir.path();
  while (folder.size() < 150) folder += "/" + std::string(20, 'd');
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/r.sock";
  ASSERT_GT(path.size(), sizeof(sockaddr_un{}.sun_path));
  const std::filesystem::path cwd = std::filesystem::current_path();

  auto addr = Address::Of(path);
  ASSERT_TRUE(addr.has_value()) << addr.error().Message();
  EXPECT_TRUE(addr->via_folder());
  EXPECT_TRUE(std::string(addr->sun_path()).starts_with("/proc/self/fd/"));
  auto short_addr = Address::Of(dir / "r.sock");
  ASSERT_TRUE(short_addr.has_value());
  EXPECT_FALSE(short_addr->via_folder());
  EXPECT_EQ(short_addr->sun_path(), dir / "r.sock");

  auto ln = Listen(path);
  ASSERT_TRUE(ln.has_value()) << ln.error().Message();
  EXPECT_EQ(unixsockMode(path), 0600) << "the file is made in the long folder itself";
  auto [client, server] = unixsockConnect(**ln, path);
  ASSERT_TRUE(client && server);
  unixsockExpectPasses(*client, *server, "through the folder");
  EXPECT_EQ(std::filesystem::current_path(), cwd);

  const std::pair<std::string, int> bad[] = {
      {"", EINVAL},
      {std::string("a\0b", 3), EINVAL},
      {folder + "/missing/r.sock", ENOENT},
      {folder + "/", EINVAL},
      {folder + "/" + std::string(120, 'n'), ENAMETOOLONG},
  };
  for (const auto& [p, code] : bad) {
    SCOPED_TRACE(p);
    auto a = Address::Of(p);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(base::ErrnoOf(a.error()), code) << a.error().Message();
    EXPECT_FALSE(Listen(p).has_value());
  }
}

TEST(UnixSockTest, DialToNothingFailsAtOnce) {
  testsupport::TempDir dir("kestovan-unixsock-");
  const std::string stale = dir / "stale.sock";
  {
    auto ln = Listen(stale);
    ASSERT_TRUE(ln.has_value());
    (*ln)->Close();  // the file stays, nothing listens behind it
  }
  // A long time-out: failing with the cause rather than ETIMEDOUT shows no wait happened.
  const std::pair<std::string, int> cases[] = {{dir / "missing.sock", ENOENT},
                                               {stale, ECONNREFUSED}};
  for (const auto& [p, code] : cases) {
    SCOPED_TRACE(p);
    auto s = Dial(base::Background(), p, milliseconds(60000));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(base::ErrnoOf(s.error()), code) << s.error().Message();
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto s = Dial(ctx, stale, milliseconds(0));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), base::Canceled));
}

// A listener that answers nothing (its queue full, never accepting): a dial waits no longer than
// its time-out, or than its context, rather than hanging.
TEST(UnixSockTest, DialToAStuckListenerEndsWithItsTimeOutOrContext) {
  testsupport::TempDir dir("kestovan-unixsock-");
  const std::string path = dir / "stuck.sock";
  const int stuck = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stuck, 0);
  const Socket owner(stuck);  // closes it on every way out
  auto addr = Address::Of(path);
  ASSERT_TRUE(addr.has_value());
  ASSERT_EQ(::bind(stuck, addr->get(), addr->len()), 0);
  ASSERT_EQ(::listen(stuck, 0), 0);
  // The queue takes one connection more than its length; fill it.
  std::vector<std::shared_ptr<Socket>> queued;
  for (int i = 0; i < 4; ++i) {
    auto c = Dial(base::Background(), path, milliseconds(50));
    if (!c) {
      ASSERT_EQ(base::ErrnoOf(c.error()), ETIMEDOUT) << c.error().Message();
      break;
    }
    queued.push_back(*c);
  }
  ASSERT_LT(queued.size(), 4u) << "the queue never filled";

  auto timed = Dial(base::Background(), path, milliseconds(150));
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(base::ErrnoOf(timed.error()), ETIMEDOUT) << timed.error().Message();

  auto [ctx, cancel] = base::WithTimeout(base::Background(), milliseconds(100));
  auto by_ctx = Dial(ctx, path, milliseconds(0));
  ASSERT_FALSE(by_ctx.has_value());
  EXPECT_TRUE(base::Is(by_ctx.error(), base::DeadlineExceeded)) << by_ctx.error().Message();
  cancel();
}

// Waiting Accepts on several threads: each returns when its context ends or the listener closes.
TEST(UnixSockTest, WaitingAcceptsEndWithTheirContextOrTheListenersClose) {
  testsupport::TempDir dir("kestovan-unixsock-");
  const std::string path = dir / "r.sock";
  auto ln = Listen(path);
  ASSERT_TRUE(ln.has_value());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error by_ctx;
  std::thread waiter([&, c = ctx] {
    auto got = (*ln)->Accept(c);
    by_ctx = got ? base::Error() : got.error();
  });
  cancel();
  waiter.join();
  EXPECT_TRUE(base::Is(by_ctx, base::Canceled)) << by_ctx.Message();
  // A deadline ends an Accept that is already waiting (the cancel above may come before the wait).
  {
    auto [late, stop] = base::WithTimeout(base::Background(), milliseconds(50));
    auto got = (*ln)->Accept(late);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded)) << got.error().Message();
    stop();
  }

  // The listener still serves after one Accept was cancelled.
  auto [client, server] = unixsockConnect(**ln, path);
  ASSERT_TRUE(client && server);

  std::vector<base::Error> by_close(3);
  std::vector<std::thread> waiters;
  for (auto& e : by_close) {
    waiters.emplace_back([&] {
      auto got = (*ln)->Accept(base::Background());
      e = got ? base::NewError("accepted after close") : got.error();
    });
  }
  (*ln)->Close();
  (*ln)->Close();
  for (auto& t : waiters) t.join();
  for (const auto& e : by_close) EXPECT_TRUE(base::Is(e, ErrListenerClosed)) << e.Message();
  auto after = (*ln)->Accept(base::Background());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(base::Is(after.error(), ErrListenerClosed));
  auto refused = Dial(base::Background(), path, milliseconds(1000));
  ASSERT_FALSE(refused.has_value()) << "a closed listener takes no more connections";
  EXPECT_EQ(base::ErrnoOf(refused.error()), ECONNREFUSED);
}

TEST(UnixSockTest, CloseEndsABlockedReadAndASendTimeOutEndsAStuckWrite) {
  testsupport::TempDir dir("kestovan-unixsock-");
  const std::string path = dir / "r.sock";
  auto ln = Listen(path);
  ASSERT_TRUE(ln.has_value());
  auto [client, server] = unixsockConnect(**ln, path);
  ASSERT_TRUE(client && server);

  ssize_t got = -2;
  std::thread reader([&, s = server] {
    char c;
    got = ::read(s->Fd(), &c, 1);
  });
  server->Close();
  reader.join();
  EXPECT_EQ(got, 0) << "the reader sees the end";
  EXPECT_TRUE(server->Closed());
  server->Close();

  // The client reads nothing: the server's writes fill the buffers and then wait, until the
  // send time-out fails them. Without it this loop would block for good.
  auto [c2, s2] = unixsockConnect(**ln, path);
  ASSERT_TRUE(c2 && s2);
  ASSERT_FALSE(s2->SetSendTimeout(milliseconds(50)));
  const std::string chunk(64 * 1024, 'x');
  int err = 0;
  for (int i = 0; i < 10000 && err == 0; ++i) {
    if (::write(s2->Fd(), chunk.data(), chunk.size()) < 0) err = errno;
  }
  EXPECT_EQ(err, EAGAIN);
}

}  // namespace
}  // namespace kestovan::unixsock
