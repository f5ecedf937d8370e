#include "workspacelease/workspacelease.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::workspacelease {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::TempDir;

// The other runtime, run in a second process: takes the write lease of a workspace inside one
// run, writes "held" (or "error: ...") as a line, and keeps the lease until its input reaches end
// of file.
KESTOVAN_TEST_CHILD(hold_lease) {
  if (args.size() != 2) return 2;
  auto owner = New(args[0], args[1]);
  if (!owner) {
    std::printf("error: %s\n", owner.error().Message().c_str());
    return 2;
  }
  owner->BeginRun();
  if (auto err = owner->AcquireWrite(base::Background())) {
    std::printf("error: %s\n", err.Message().c_str());
    return 2;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  owner->EndRun();
  return 0;
}

// The hold_lease child, until Release or Kill (or the end of this object).
class HolderProcess {
 public:
  HolderProcess(const std::string& workspace, const std::string& lease_dir) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ =
        testsupport::SpawnChild("hold_lease", {workspace, lease_dir}, {.in = in[0], .out = out[1]});
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    status_ = readLine();
  }
  ~HolderProcess() { Kill(); }

  // "held" once the holder has the lease, else what it reported.
  const std::string& status() const { return status_; }
  int pid() const { return pid_; }

  // Lets the holder end its run and exit normally; returns its exit status.
  int Release() {
    closeFd(stdin_);
    return reap();
  }
  // Ends the holder abruptly, as a crash would.
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  std::string readLine() {
    std::string line;
    char c;
    for (;;) {
      pollfd pfd{stdout_, POLLIN, 0};
      if (::poll(&pfd, 1, 60'000) <= 0) return "timeout waiting for the holder";
      if (::read(stdout_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int reap() {
    closeFd(stdin_);
    closeFd(stdout_);
    if (pid_ <= 0) return -1;
    const int status = testsupport::WaitChild(pid_);
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string status_;
};

// A workspace inside a git repository, with a lease folder beside it.
struct Workspace {
  TempDir tmp;
  std::string root = tmp / "Repo";
  std::string lease_dir = tmp / "leases";

  Workspace() {
    fs::create_directories(root + "/.git");
    fs::create_directories(root + "/Src/Deep");
  }
};

// Counts wait notices and lets a test wait for the first one.
struct NoticeCounter {
  std::atomic<int> count{0};
  std::promise<void> first;

  WaitNotice notice() {
    return [this] {
      if (count.fetch_add(1) == 0) first.set_value();
    };
  }
  bool WaitFirst() { return first.get_future().wait_for(60s) == std::future_status::ready; }
};

TEST(CanonicalWorkspace, FindsTheRepositoryRootAndKeepsLetterCase) {
  TempDir tmp;
  fs::create_directories(tmp / "Repo/.git");
  fs::create_directories(tmp / "Repo/Sub/Deep");
  std::ofstream(tmp / "Repo/Sub/notes.txt") << "x";
  fs::create_directories(tmp / "Worktree/a");
  std::ofstream(tmp / "Worktree/.git") << "gitdir: elsewhere\n";
  fs::create_directories(tmp / "Plain/Dir");
  std::ofstream(tmp / "Plain/file") << "x";
  fs::create_directory_symlink(tmp / "Repo/Sub", tmp / "link");

  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {tmp / "Repo/Sub/Deep", tmp / "Repo"},
      {tmp / "Repo/Sub/./Deep/../Deep/", tmp / "Repo"},
      {"  " + tmp / "Repo" + "\t", tmp / "Repo"},
      {tmp / "Repo/Sub/notes.txt", tmp / "Repo"},
      {tmp / "Repo/Sub/not/yet/made", tmp / "Repo"},  // missing, inside a repository
      {tmp / "Worktree/a", tmp / "Worktree"},         // ".git" file of a worktree
      {tmp / "link", tmp / "Repo"},                   // link resolved first
      {tmp / "Plain/Dir", tmp / "Plain/Dir"},
      {tmp / "Plain/Missing", tmp / "Plain/Missing"},  // missing, outside any repository
      {tmp / "Plain/file", tmp / "Plain/file"},
  };
  for (const Case& c : cases) {
    auto got = CanonicalWorkspace(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }

  for (const char* blank : {"", "  \t"}) {
    auto err = CanonicalWorkspace(blank);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), "workspace root is empty");
  }
  // A path through a regular file cannot be resolved at all.
  auto through_file = CanonicalWorkspace(tmp / "Plain/file/below");
  ASSERT_FALSE(through_file);
  EXPECT_THAT(through_file.error().Message(), StartsWith("canonicalize workspace root: "));
}

TEST(LeaseKey, OneKeyForEverySpellingOfAWorkspace) {
  std::string key = LeaseKey("/Work/My Repo");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(LeaseKey("/work/my repo"), key);
  EXPECT_EQ(LeaseKey("\\Work\\My Repo"), key);
  EXPECT_NE(LeaseKey("/work/other"), key);
}

TEST(New, LockFileIsSharedByEverySpellingOfOneWorkspace) {
  Workspace ws;
  auto by_root = New(ws.root, ws.lease_dir);
  auto by_sub = New(" " + ws.root + "/Src/./Deep/../Deep/ ", ws.lease_dir);
  ASSERT_TRUE(by_root) << by_root.error().Message();
  ASSERT_TRUE(by_sub) << by_sub.error().Message();
  EXPECT_EQ(by_root->LockPath(), by_sub->LockPath());
  EXPECT_EQ(by_root->LockPath(), ws.lease_dir + "/" + LeaseKey(ws.root) + ".lock");

  // The lease folder is private; the lock file appears with the first acquisition and stays.
  struct stat st {};
  ASSERT_EQ(::stat(ws.lease_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(by_root->LockPath()));
  by_root->BeginRun();
  ASSERT_FALSE(by_root->AcquireWrite(base::Background()));
  by_root->EndRun();
  ASSERT_EQ(::stat(by_root->LockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(New, Failures) {
  Workspace ws;
  std::ofstream(ws.tmp / "file") << "x";
  struct Case {
    std::string root;
    std::string lease_dir;
    std::string want_prefix;
  };
  const Case cases[] = {
      {" ", ws.lease_dir, "workspace root is empty"},
      {ws.root, " \t", "workspace lease directory is unavailable"},
      {ws.root, ws.tmp / "file/leases", "create workspace lease directory: mkdir "},
      {ws.tmp / "file/x", ws.lease_dir, "canonicalize workspace root: "},
  };
  for (const Case& c : cases) {
    auto owner = New(c.root, c.lease_dir);
    ASSERT_FALSE(owner) << c.root << " " << c.lease_dir;
    EXPECT_THAT(owner.error().Message(), StartsWith(c.want_prefix));
  }
}

TEST(Owner, AbsentOwnerDoesNothing) {
  Owner none;
  EXPECT_FALSE(none);
  none.BeginRun();
  EXPECT_FALSE(none.AcquireWrite(base::Background()));
  none.RetainUntil(base::MakeChan<std::monostate>());
  none.EndRun();
  EXPECT_EQ(none.State(), State{});
}

TEST(Owner, LeaseIsKeptOnlyWhileARunIsActive) {
  Workspace ws;
  auto owner = New(ws.root, ws.lease_dir);
  ASSERT_TRUE(owner);

  // Outside a run the lease is given back as soon as it is taken.
  EXPECT_FALSE(owner->AcquireWrite(base::Background()));
  EXPECT_EQ(owner->State(), State{});

  // Unmatched EndRuns do not count below zero: one BeginRun still keeps the lease.
  owner->EndRun();
  owner->EndRun();
  owner->BeginRun();
  EXPECT_FALSE(owner->AcquireWrite(base::Background()));
  EXPECT_EQ(owner->State(), (State{true, false}));
  EXPECT_FALSE(owner->AcquireWrite(base::Background()));  // already held: at once
  owner->BeginRun();
  owner->EndRun();
  EXPECT_TRUE(owner->State().Acquired);
  owner->EndRun();
  EXPECT_EQ(owner->State(), State{});

  // Given back for real: another owner of the workspace takes it without waiting.
  NoticeCounter notices;
  auto other = New(ws.root, ws.lease_dir, notices.notice());
  ASSERT_TRUE(other);
  other->BeginRun();
  EXPECT_FALSE(other->AcquireWrite(base::Background()));
  EXPECT_TRUE(other->State().Acquired);
  EXPECT_EQ(notices.count.load(), 0);
  other->EndRun();
}

TEST(Owner, OwnersInOneProcessQueueAndShareOneAcquisition) {
  Workspace ws;
  auto first = New(ws.root, ws.lease_dir);
  NoticeCounter notices;
  auto second = New(ws.root + "/Src", ws.lease_dir, notices.notice());
  ASSERT_TRUE(first && second);
  first->BeginRun();
  ASSERT_FALSE(first->AcquireWrite(base::Background()));

  second->BeginRun();
  std::future<base::Error> a =
      std::async(std::launch::async, [&] { return second->AcquireWrite(base::Background()); });
  ASSERT_TRUE(notices.WaitFirst());
  EXPECT_EQ(second->State(), (State{false, true}));
  // A second tool call of the same runtime waits on the same acquisition.
  std::future<base::Error> b =
      std::async(std::launch::async, [&] { return second->AcquireWrite(base::Background()); });

  first->EndRun();
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  EXPECT_EQ(second->State(), (State{true, false}));
  EXPECT_EQ(notices.count.load(), 1);
  EXPECT_FALSE(first->State().Acquired);
  second->EndRun();
}

TEST(Owner, WaitEndsWithTheContextsOwnError) {
  Workspace ws;
  auto holder = New(ws.root, ws.lease_dir);
  NoticeCounter notices;
  auto waiter = New(ws.root, ws.lease_dir, notices.notice());
  ASSERT_TRUE(holder && waiter);
  holder->BeginRun();
  ASSERT_FALSE(holder->AcquireWrite(base::Background()));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  waiter->BeginRun();
  std::future<base::Error> got =
      std::async(std::launch::async, [&, ctx = ctx] { return waiter->AcquireWrite(ctx); });
  ASSERT_TRUE(notices.WaitFirst());
  cancel();
  base::Error err = got.get();
  EXPECT_EQ(err, base::Canceled);  // unwrapped
  EXPECT_EQ(waiter->State(), State{});

  // Nothing was left behind: once the holder lets go, a later call succeeds afresh.
  holder->EndRun();
  EXPECT_FALSE(waiter->AcquireWrite(base::Background()));
  EXPECT_TRUE(waiter->State().Acquired);
  waiter->EndRun();
}

TEST(Owner, BackgroundJobKeepsTheLeaseAfterTheRun) {
  Workspace ws;
  auto owner = New(ws.root, ws.lease_dir);
  ASSERT_TRUE(owner);

  // A job started while the lease is not held keeps nothing.
  auto early_job = base::MakeChan<std::monostate>();
  owner->RetainUntil(early_job);
  owner->BeginRun();
  ASSERT_FALSE(owner->AcquireWrite(base::Background()));
  owner->EndRun();
  EXPECT_FALSE(owner->State().Acquired);

  owner->BeginRun();
  ASSERT_FALSE(owner->AcquireWrite(base::Background()));
  auto job = base::MakeChan<std::monostate>();
  owner->RetainUntil(job);
  owner->RetainUntil(nullptr);  // ignored
  owner->EndRun();
  EXPECT_TRUE(owner->State().Acquired);

  // Once the job ends the lease goes back: another owner gets it (waiting until then).
  NoticeCounter notices;
  auto other = New(ws.root, ws.lease_dir, notices.notice());
  ASSERT_TRUE(other);
  other->BeginRun();
  std::future<base::Error> got =
      std::async(std::launch::async, [&] { return other->AcquireWrite(base::Background()); });
  ASSERT_TRUE(notices.WaitFirst());
  job->Close();
  EXPECT_FALSE(got.get());
  EXPECT_FALSE(owner->State().Acquired);
  other->EndRun();
  early_job->Close();
}

TEST(Owner, DroppingTheOwnerGivesALeaseKeptByAJobBack) {
  Workspace ws;
  auto job = base::MakeChan<std::monostate>();
  {
    auto owner = New(ws.root, ws.lease_dir);
    ASSERT_TRUE(owner);
    owner->BeginRun();
    ASSERT_FALSE(owner->AcquireWrite(base::Background()));
    owner->RetainUntil(job);
    owner->EndRun();
    EXPECT_TRUE(owner->State().Acquired);
  }
  HolderProcess other(ws.root, ws.lease_dir);
  EXPECT_EQ(other.status(), "held");
  EXPECT_EQ(other.Release(), 0);
}

TEST(Owner, SecondProcessWaitsForTheLeaseAndPollsUntilReleased) {
  Workspace ws;
  HolderProcess holder(ws.root, ws.lease_dir);
  ASSERT_EQ(holder.status(), "held");

  // This runtime is opened on a subfolder, spelled differently.
  base::FakeClock clock;
  NoticeCounter notices;
  auto owner = New(ws.root + "/Src/Deep/../Deep/", ws.lease_dir, notices.notice(), clock);
  ASSERT_TRUE(owner);
  owner->BeginRun();
  std::future<base::Error> got =
      std::async(std::launch::async, [&] { return owner->AcquireWrite(base::Background()); });
  ASSERT_TRUE(notices.WaitFirst());
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    EXPECT_EQ(owner->State(), (State{false, true}));
    clock.Advance(75ms);
  }
  // Each attempt found the lock held and is pausing again; the next one, one poll interval
  // after the holder lets go, finds it free.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(holder.Release(), 0);
  clock.Advance(75ms);
  EXPECT_FALSE(got.get());
  EXPECT_EQ(owner->State(), (State{true, false}));
  EXPECT_EQ(notices.count.load(), 1);
  EXPECT_THAT(clock.Sleeps(), ::testing::Each(::testing::Eq(base::Duration(75ms))));

  // And the other way round: while this runtime holds it, the lease is not free for another
  // process; after the run it is.
  owner->EndRun();
  HolderProcess next(ws.root, ws.lease_dir);
  EXPECT_EQ(next.status(), "held");
  EXPECT_EQ(next.Release(), 0);
}

TEST(Owner, LeaseOfADeadProcessIsTakenOver) {
  Workspace ws;
  HolderProcess holder(ws.root, ws.lease_dir);
  ASSERT_EQ(holder.status(), "held");
  int pid = holder.pid();
  holder.Kill();
  ASSERT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  NoticeCounter notices;
  auto owner = New(ws.root, ws.lease_dir, notices.notice());
  ASSERT_TRUE(owner);
  owner->BeginRun();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  EXPECT_FALSE(owner->AcquireWrite(ctx));
  EXPECT_TRUE(owner->State().Acquired);
  EXPECT_EQ(notices.count.load(), 0);
  owner->EndRun();
}

TEST(Owner, LockFileFailureIsReported) {
  Workspace ws;
  auto owner = New(ws.root, ws.lease_dir);
  ASSERT_TRUE(owner);
  // A folder where the lock file should be cannot be opened for writing.
  fs::create_directory(owner->LockPath());
  owner->BeginRun();
  base::Error err = owner->AcquireWrite(base::Background());
  EXPECT_THAT(err.Message(), StartsWith("acquire workspace write lease: "));
  EXPECT_EQ(owner->State(), State{});
  // The in-process token went back: once the path is usable the lease can be taken.
  fs::remove(owner->LockPath());
  EXPECT_FALSE(owner->AcquireWrite(base::Background()));
  EXPECT_TRUE(owner->State().Acquired);
  owner->EndRun();
}

}  // namespace
}  // namespace kestovan::workspacelease
