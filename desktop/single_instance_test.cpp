#include "desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "unixsock/unixsock.h"

namespace kestovan::desktop {
namespace {

// A second process: args = {dir, id, extra args...}. Exit 0 when it handed over, 2 when it took
// the lock itself (it releases it at once), 1 on an error.
KESTOVAN_TEST_CHILD(single_instance_second) {
  SingleInstanceLock lock{args.at(1), nullptr};
  auto r = AcquireSingleInstance(lock, std::vector<std::string>(args.begin() + 2, args.end()),
                                 args.at(0));
  if (!r) return 1;
  return r->handedOver ? 0 : 2;
}

// The hand-overs a holder received.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls;

  SingleInstanceLock lock(std::string id) {
    return {std::move(id), [this](std::vector<std::string> args, std::string cwd) {
              std::lock_guard l(mu);
              calls.emplace_back(std::move(args), std::move(cwd));
              cv.notify_all();
            }};
  }
  // The calls once there are n (the bound keeps a lost hand-over from hanging the test).
  std::vector<std::pair<std::vector<std::string>, std::string>> await(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return calls.size() >= n; });
    return calls;
  }
};

std::string cwd() { return std::filesystem::current_path().string(); }

TEST(SingleInstanceTest, ASecondProcessHandsItsArgumentsToTheHolder) {
  testsupport::TempDir tmp;
  const std::string dir = tmp / "lock";
  Received got;
  auto first = AcquireSingleInstance(got.lock("dev.kestovan.desktop.test"), {}, dir);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->held);
  EXPECT_FALSE(first->handedOver);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->held->SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  pid_t child = testsupport::SpawnChild("single_instance_second",
                                        {dir, "dev.kestovan.desktop.test", "launch", "a b\n\"c\""});
  ASSERT_GT(child, 0);
  EXPECT_EQ(testsupport::WaitChild(child), 0);
  child = testsupport::SpawnChild("single_instance_second", {dir, "dev.kestovan.desktop.test"});
  EXPECT_EQ(testsupport::WaitChild(child), 0);
  const auto calls = got.await(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, (std::vector<std::string>{"launch", "a b\n\"c\""}));
  EXPECT_EQ(calls[0].second, cwd());
  EXPECT_TRUE(calls[1].first.empty());

  // Another id is another lock.
  child = testsupport::SpawnChild("single_instance_second", {dir, "dev.kestovan.desktop.other"});
  EXPECT_EQ(testsupport::WaitChild(child), 2);

  // Released: the next process takes the lock itself and nothing more reaches this one.
  ReleaseHeldSingleInstance();
  EXPECT_NE(::access(first->held->SocketPath().c_str(), F_OK), 0);
  child = testsupport::SpawnChild("single_instance_second", {dir, "dev.kestovan.desktop.test"});
  EXPECT_EQ(testsupport::WaitChild(child), 2);
  first->held.reset();
  std::lock_guard l(got.mu);
  EXPECT_EQ(got.calls.size(), 2u);
}

// Release gives the lock up at once: it neither waits for a callback (which here waits for the
// thread calling Release, as one waiting for the main loop would) nor for a peer that keeps a
// hand-over line trickling in.
TEST(SingleInstanceTest, ReleaseWaitsNeitherForTheCallbackNorForASlowPeer) {
  testsupport::TempDir tmp;
  const std::string dir = tmp / "lock";
  const std::string id = "dev.kestovan.desktop.test";
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  bool saw_release = false;
  bool finished = false;
  SingleInstanceLock lock{id, [&](std::vector<std::string>, std::string) {
                            std::unique_lock l(mu);
                            entered = true;
                            cv.notify_all();
                            // The bound only keeps a Release that waits for this from hanging.
                            saw_release =
                                cv.wait_for(l, std::chrono::seconds(20), [&] { return released; });
                            finished = true;
                            cv.notify_all();
                          }};
  auto first = AcquireSingleInstance(lock, {}, dir);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  pid_t child = testsupport::SpawnChild("single_instance_second", {dir, id, "x"});
  EXPECT_EQ(testsupport::WaitChild(child), 0);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return entered; }));
  }

  // A peer of this user that sends its line a byte at a time and never ends it.
  auto peer = unixsock::Dial(base::Background(), first->held->SocketPath(), {});
  ASSERT_TRUE(peer.has_value()) << peer.error().Message();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread trickle([&] {
    while (!stop && ::send((*peer)->Fd(), " ", 1, MSG_NOSIGNAL) == 1) {
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  while (sent < 10 && !stop) std::this_thread::yield();

  first->held->Release();
  EXPECT_NE(::access(first->held->SocketPath().c_str(), F_OK), 0);
  {
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  stop = true;
  trickle.join();
  // The next process takes the lock itself.
  child = testsupport::SpawnChild("single_instance_second", {dir, id});
  EXPECT_EQ(testsupport::WaitChild(child), 2);
  first->held.reset();
  // The callback went on once Release had returned.
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return finished; }));
  EXPECT_TRUE(saw_release);
}

TEST(SingleInstanceTest, AStaleSocketWithNoHolderIsReplaced) {
  testsupport::TempDir tmp;
  const std::string dir = tmp / "lock";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A socket file whose process is gone: bound, never listened on, left behind.
  const std::string sock = dir + "/dev.kestovan.desktop.test.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  sock.copy(addr.sun_path, sock.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);

  Received got;
  auto first = AcquireSingleInstance(got.lock("dev.kestovan.desktop.test"), {}, dir);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->held);
  const pid_t child =
      testsupport::SpawnChild("single_instance_second", {dir, "dev.kestovan.desktop.test", "x"});
  EXPECT_EQ(testsupport::WaitChild(child), 0);
  EXPECT_EQ(got.await(1).size(), 1u);
}

TEST(SingleInstanceTest, RefusesAFolderOthersCanEnterOrABadId) {
  testsupport::TempDir tmp;
  const std::string open_dir = tmp / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  SingleInstanceLock lock{"dev.kestovan.desktop.test", nullptr};
  auto r = AcquireSingleInstance(lock, {}, open_dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "single instance: folder " + open_dir + " is open to other users (mode 0755)");

  // A link to a private folder is not the folder.
  const std::string real = tmp / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), (tmp / "link").c_str()), 0);
  EXPECT_FALSE(AcquireSingleInstance(lock, {}, tmp / "link").has_value());

  if (::geteuid() == 0) {
    // Root can make a folder that belongs to someone else.
    const std::string theirs = tmp / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    r = AcquireSingleInstance(lock, {}, theirs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "single instance: folder " + theirs + " belongs to user 65534, not to this user");
  }

  for (std::string_view id : {"", "../x", ".hidden", "a/b", "a b"}) {
    r = AcquireSingleInstance({std::string(id), nullptr}, {}, real);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_TRUE(r.error().Message().starts_with("single instance: invalid lock id")) << id;
  }
}

}  // namespace
}  // namespace kestovan::desktop
