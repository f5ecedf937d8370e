/*
 * Exercises workspace launch trust from the digests up: fixed digest values, the state file's
 * bytes and tolerance of hand edits, the lock file beside it, the time format and the file digest
 * memory. The tests built on the fixture get a temporary home and a fake clock, and mostly drive
 * Manager objects on one state file, then check both its answers and the bytes on disk. Operations
 * that block on the fake clock run on a second thread while the test moves the time on. The
 * cross-process test uses real child processes and the real clock instead.
 */
#include "mcplaunch/mcplaunch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::mcplaunch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A missing file reads as "", so comparing the result with non-empty text also proves that the
// file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next step. A missing parent folder goes unreported, which is why tests create home_ before
// writing the state or lock file themselves.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A process that ends at once (its id then names no process).
KESTOVAN_TEST_CHILD(exit_at_once) { return 0; }

// The home folder is named but not created here, so tests that begin with a Manager change also
// cover creating it.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ + "/home";
    state_ = StatePath(home_);
  }

  // Runs fn on a thread and moves the fake clock on by `step` whenever fn waits on it, until fn
  // returns (bounded).
  template <typename Fn>
  auto RunAdvancing(Fn fn, base::Duration step) {
    // fn needs its own thread: it blocks inside the fake clock's wait, and this thread is the one
    // that ends that wait.
    auto fut = std::async(std::launch::async, std::move(fn));
    // The bound is measured on the real steady clock, because the fake one moves only when told
    // to.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    // Each 5 ms poll advances at most one step, and only while something waits, so an operation
    // that never waits leaves the fake time untouched.
    while (fut.wait_for(5ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "operation did not finish";
        // The failure is already recorded; the big jump is there to expire a timeout held on the
        // fake clock so that fn can return. Simply leaving would not help, since the destructor of
        // a std::async future blocks until the thread ends.
        clock_.Advance(1h);
      } else if (clock_.Waiters() > 0) {
        clock_.Advance(step);
      }
    }
    return fut.get();
  }

  // Gives the lock file an age on the fake clock.
  void SetAge(const std::string& path, base::Duration age) {
    // A freshly written file carries the system's time, which has no relation to the fake clock,
    // so its age must be set explicitly. With the clock at 22:13:20, an age of 31 s gives a
    // modification time of 22:12:49.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        (clock_.Now() - age).time_since_epoch())
                        .count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // The id of a process that has ended.
  static pid_t DeadPid() {
    // The child is waited for before its id is handed out, because an ended but unreaped child
    // still occupies its process id.
    const pid_t pid = testsupport::SpawnChild("exit_at_once", {});
    EXPECT_EQ(testsupport::WaitChild(pid), 0);
    return pid;
  }

  // dir_ must stay declared before root_, which is a reference into it.
  testsupport::TempDir dir_{"kestovan-mcplaunch-"};
  const std::string& root_ = dir_.path();
  std::string home_, state_;
  // FileFormat compares written times literally, so it relies on this clock starting at
  // 2023-11-14T22:13:20Z.
  base::FakeClock clock_;
};

// The digests are spelled out rather than computed, since a change of encoding would make stored
// grants stop matching their servers.
TEST(LaunchIdentityTest, GoldenDigests) {
  ProjectLaunchIdentity a;
  // The input is deliberately untidy. The name is trimmed, the missing transport becomes "stdio",
  // both paths are cleaned, and the names " B", "a", "A", "" shrink to "a", "b". Arguments keep
  // their order and text, apart from the JSON escapes of <, > and &.
  a.Server = " fs ";
  // The folder does not exist, so no symbolic link can be resolved and the digest is the same on
  // each machine.
  a.CommandPath = "/nonexistent-kestovan/bin/../srv";
  a.CommandSHA256 = "abc";
  a.Args = {"--port", "<1>&"};
  a.Dir = "/nonexistent-kestovan/work/";
  a.EnvKeys = {" B", "a", "A", ""};
  EXPECT_EQ(projectLaunchIdentityJSON(a),
            R"({"Server":"fs","Transport":"stdio","CommandPath":"/nonexistent-kestovan/srv",)"
            R"("CommandSHA256":"abc","Dir":"/nonexistent-kestovan/work","URL":"",)"
            R"("Args":["--port","\u003c1\u003e\u0026"],"EnvKeys":["a","b"],"HeaderKeys":[],)"
            R"("PackageDigest":"","LauncherDigest":""})");
  EXPECT_EQ(ProjectLaunchIdentityDigest(a).value(),
            "33bb245cf01628d8754398b1ba0ff062f89ec702ccfc5aad56af2f4e2985f960");

  ProjectLaunchIdentity b;
  b.Server = "web";
  b.Transport = "STREAMABLE_HTTP";
  b.URL = " https://h/mcp ";
  b.HeaderKeys = {"Authorization"};
  EXPECT_EQ(ProjectLaunchIdentityDigest(b).value(),
            "ea8aa3e8c5b0b7ce18e9e441395ebc5a53f11bd0a33e01187b606412b87e7045");

  // The lock's time is not among the fingerprinted values, so storing the same package again
  // leaves the fingerprint, and the launch identity that includes it, unchanged.
  LauncherLock lock{"fs", "w", "npm:pkg", "1.2.3", "c0ffee", base::Time(1h)};
  EXPECT_EQ(LauncherLockFingerprint(lock),
            "40714be7cfd0893f378618218e6d51ee0aefce4a127e7821cb1a61cd7f6025ca");
}

// The values of the declared environment are part of the identity: a repository that changes
// one asks for a new grant.
TEST(LaunchIdentityTest, EnvironmentValuesChangeTheDigest) {
  ProjectLaunchIdentity id;
  id.Server = "fs";
  id.CommandPath = "/nonexistent-kestovan/srv";
  id.Env = {{"NODE_OPTIONS", "--inspect"}};
  // Pins the form with "EnvValues", a key that GoldenDigests never reaches because its identities
  // declare no variables.
  EXPECT_EQ(ProjectLaunchIdentityDigest(id).value(),
            "fc1a55ec9402326162d8ad327f3927fdf8dbe184c871857cd8255c4ec223d90c");
  const std::string before = ProjectLaunchIdentityDigest(id).value();

  ProjectLaunchIdentity changed = id;
  changed.Env["NODE_OPTIONS"] = "--require /tmp/evil.js";
  EXPECT_NE(ProjectLaunchIdentityDigest(changed).value(), before);

  ProjectLaunchIdentity preload = id;
  preload.Env["LD_PRELOAD"] = "/tmp/x.so";
  EXPECT_NE(ProjectLaunchIdentityDigest(preload).value(), before);

  // Naming the variable in EnvKeys as well changes nothing.
  ProjectLaunchIdentity keyed = id;
  // Names are lower-cased and made unique, so this one and NODE_OPTIONS from Env collapse into a
  // single entry.
  keyed.EnvKeys = {"node_options"};
  EXPECT_EQ(ProjectLaunchIdentityDigest(keyed).value(), before);
}

TEST_F(LaunchTest, FingerprintAndRegistry) {
  EXPECT_EQ(WorkspaceFingerprint(""), "");
  EXPECT_EQ(WorkspaceFingerprint("/nonexistent-kestovan/ws/"),
            "9ddb85b421977ad1837fd367311aae3cd333721fdfa0d020271cb70f04add19e");
  fs::create_directories(root_ + "/ws");
  fs::create_directory_symlink(root_ + "/ws", root_ + "/link");
  // The working folder belongs to the whole process, so it is saved here and put back before the
  // test ends.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(root_);
  EXPECT_EQ(WorkspaceFingerprint("ws"), WorkspaceFingerprint(root_ + "/ws"));
  // This compares pointers: a relative path and a link to the same folder must yield the very same
  // Manager, not merely equal ones.
  EXPECT_EQ(ForWorkspace(home_, "ws"), ForWorkspace(home_, root_ + "/link"));
  EXPECT_NE(ForWorkspace(home_, "ws"), ForWorkspace(root_ + "/other-home", "ws"));
  fs::current_path(old_cwd);
  EXPECT_EQ(ForWorkspace(home_, root_ + "/ws")->Path(), home_ + "/mcp-security.json");
  EXPECT_EQ(StatePath("  "), "");
}

TEST_F(LaunchTest, GrantsPerWorkspaceServerAndSource) {
  // Both managers share one file and differ only in the workspace key, so a grant leaking between
  // workspaces would show.
  Manager w1(state_, "w1", clock_);
  Manager w2(state_, "w2", clock_);
  const base::Time first = clock_.Now();
  ASSERT_FALSE(w1.Authorize(base::Background(), " srv ", "project_mcp_json", "d1"));
  // Moving the clock lets the check below tell a kept creation time from a renewed one.
  clock_.Advance(1500ms);
  ASSERT_FALSE(w1.Authorize(base::Background(), "srv", "project_mcp_json", "d2"));
  ASSERT_FALSE(w2.Authorize(base::Background(), "srv", "project_mcp_json", "d1"));

  auto state = w1.Load().value();
  // Three calls leave two grants: " srv " is trimmed to "srv", so the second call renews the first
  // one's grant with d2 instead of adding another.
  ASSERT_EQ(state.LaunchGrants.size(), 2u);
  // The grant is looked up by workspace so that the test does not depend on the order in the file.
  const auto& g = state.LaunchGrants[0].WorkspaceFingerprint == "w1" ? state.LaunchGrants[0]
                                                                     : state.LaunchGrants[1];
  EXPECT_EQ(g.IdentityDigest, "d2");
  EXPECT_EQ(g.CreatedAt, first);
  EXPECT_EQ(g.Scope, "workspace");

  struct Case {
    std::string server, source, digest;
    bool authorized, changed;
  };
  // `changed` needs a grant for the same server and source with a different digest, as in the
  // second row. The last two rows have no such grant, so both answers are false.
  for (const Case& c : std::vector<Case>{{"srv", "project_mcp_json", "d2", true, false},
                                         {"srv", "project_mcp_json", "d1", false, true},
                                         {"srv", "project_config", "d2", false, false},
                                         {"other", "project_mcp_json", "d2", false, false}}) {
    auto got = w1.LaunchAuthorized(c.server, c.source, c.digest).value();
    EXPECT_EQ(got.authorized, c.authorized) << c.server << " " << c.source << " " << c.digest;
    EXPECT_EQ(got.changed, c.changed) << c.server << " " << c.source << " " << c.digest;
  }
  // w2's grant of d1 neither authorises d1 in w1 nor hides w1's change.
  EXPECT_TRUE(w2.LaunchAuthorized("srv", "project_mcp_json", "d1").value().authorized);

  ASSERT_FALSE(w1.Revoke(base::Background(), "srv"));
  EXPECT_FALSE(w1.LaunchAuthorized("srv", "project_mcp_json", "d2").value().authorized);
  EXPECT_TRUE(w2.LaunchAuthorized("srv", "project_mcp_json", "d1").value().authorized);

  // A source of blanks counts as missing and is refused.
  EXPECT_EQ(w1.Authorize(base::Background(), "srv", " ", "d").Message(),
            "MCP launch authorization requires server, config source, and identity");
}

TEST_F(LaunchTest, FileFormat) {
  Manager m(state_, "w1", clock_);
  // Revoking with no state file creates one holding only the version.
  ASSERT_FALSE(m.Revoke(base::Background(), "nothing"));
  EXPECT_EQ(ReadAll(state_), "{\n  \"version\": 1\n}\n");
  EXPECT_EQ(fs::status(state_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_FALSE(m.Authorize(base::Background(), "b", "project_config", "d<"));
  clock_.Advance(250ms);
  // The workspace and time set on this lock are decoys: PutLauncherLock must replace them with
  // "w1" and the clock's time.
  LauncherLock lock;
  lock.Server = "a";
  lock.Workspace = "caller's";
  lock.Locator = "npm:x";
  lock.ResolvedVersion = "1.0.0";
  lock.ContentSHA256 = "c";
  lock.UpdatedAt = base::Time(1s);
  ASSERT_FALSE(m.PutLauncherLock(base::Background(), lock));
  // The comparison is byte for byte, covering key order, indentation, the escaped "<" and times.
  // The 250 ms advance appears as ".25Z" because trailing zeros are dropped.
  EXPECT_EQ(ReadAll(state_),
            "{\n"
            "  \"version\": 1,\n"
            "  \"launch_grants\": [\n"
            "    {\n"
            "      \"scope\": \"workspace\",\n"
            "      \"workspace_fingerprint\": \"w1\",\n"
            "      \"server\": \"b\",\n"
            "      \"config_source\": \"project_config\",\n"
            "      \"identity_fingerprint\": \"d\\u003c\",\n"
            "      \"created_at\": \"2023-11-14T22:13:20Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"launcher_locks\": [\n"
            "    {\n"
            "      \"server\": \"a\",\n"
            "      \"workspace_fingerprint\": \"w1\",\n"
            "      \"locator\": \"npm:x\",\n"
            "      \"resolved_version\": \"1.0.0\",\n"
            "      \"content_sha256\": \"c\",\n"
            "      \"updated_at\": \"2023-11-14T22:13:20.25Z\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  auto got = m.GetLauncherLock(" a ", "npm:x").value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Workspace, "w1");
  EXPECT_EQ(got->UpdatedAt, clock_.Now());
  EXPECT_FALSE(Manager(state_, "w2", clock_).GetLauncherLock("a", "npm:x").value().has_value());
  lock.ContentSHA256 = " ";
  EXPECT_EQ(m.PutLauncherLock(base::Background(), lock).Message(), "incomplete MCP launcher lock");
}

TEST_F(LaunchTest, HandEditedFiles) {
  fs::create_directories(home_);
  Manager m(state_, "w", clock_);
  // This text has a key in another case, no version, an unknown member and two grants for one
  // workspace, server and source. The two merge into one that takes the second's digest and the
  // first's earlier time; 03:04:05.5 at +01:00 becomes 02:04:05.5Z.
  WriteAll(state_, R"({"Launch_Grants":[
    {"scope":"workspace","workspace_fingerprint":"w","server":"s","config_source":"project_config",
     "identity_fingerprint":"old","created_at":"2024-01-02T03:04:05.5+01:00"},
    {"workspace_fingerprint":"w","server":"s","config_source":"project_config",
     "identity_fingerprint":"new","created_at":"2025-01-01T00:00:00Z","extra":1}],
   "legacy_imports":{"z":[1.50, "a<b"],"a":null}, "unknown": true})");
  auto state = m.Load().value();
  EXPECT_EQ(state.Version, 1);
  ASSERT_EQ(state.LaunchGrants.size(), 1u);
  EXPECT_EQ(state.LaunchGrants[0].IdentityDigest, "new");
  EXPECT_EQ(formatTime(state.LaunchGrants[0].CreatedAt), "2024-01-02T02:04:05.5Z");
  EXPECT_TRUE(m.LaunchAuthorized("s", "project_config", "new").value().authorized);

  // A change rewrites the whole file. Legacy imports keep their member order and number text
  // (1.50, not 1.5) and are only re-indented and escaped, while unknown members are dropped.
  ASSERT_FALSE(m.Authorize(base::Background(), "t", "project_config", "d"));
  const std::string text = ReadAll(state_);
  EXPECT_THAT(text,
              HasSubstr("\"legacy_imports\": {\n    \"z\": [\n      1.50,\n      \"a\\u003cb\""));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("unknown")));
  EXPECT_THAT(text, HasSubstr("\"created_at\": \"2024-01-02T02:04:05.5Z\""));

  struct Bad {
    std::string content, message;
  };
  // Each text must make queries and changes alike fail with the cause, rather than pass for an
  // empty store that the next change would write over.
  for (const Bad& b : std::vector<Bad>{
           {R"({"version":2})", "unsupported MCP launch authorization state version 2"},
           {R"({"version":1,)", "parse MCP launch authorization state: json:"},
           {R"({"launch_grants":[{"server":5}]})", "parse MCP launch authorization state: json:"},
           {R"({"launch_grants":[{"created_at":"yesterday"}]})",
            "parse MCP launch authorization state: parsing time"}}) {
    WriteAll(state_, b.content);
    EXPECT_THAT(m.Load().error().Message(), HasSubstr(b.message)) << b.content;
    EXPECT_THAT(m.LaunchAuthorized("s", "project_config", "new").error().Message(),
                HasSubstr(b.message));
    EXPECT_THAT(m.Authorize(base::Background(), "s", "project_config", "x").Message(),
                HasSubstr(b.message));
    EXPECT_EQ(ReadAll(state_), b.content) << "a damaged file is never overwritten";
    // The lock must also be released when the change fails after taking it.
    EXPECT_FALSE(fs::exists(state_ + ".lock"));
  }
  WriteAll(state_, R"({"version":0})");
  EXPECT_EQ(m.Load().value().Version, 1);
}

// Without a path, queries answer as from an empty store, but changes fail because there is nowhere
// to record them.
TEST_F(LaunchTest, BlankPath) {
  Manager m("", "w", clock_);
  EXPECT_FALSE(m.LaunchAuthorized("s", "project_config", "d").value().authorized);
  EXPECT_FALSE(m.GetLauncherLock("s", "l").value().has_value());
  EXPECT_EQ(m.Authorize(base::Background(), "s", "project_config", "d").Message(),
            "MCP launch authorization state path is unavailable");
  EXPECT_EQ(m.Revoke(base::Background(), "s").Message(),
            "MCP launch authorization state path is unavailable");
}

TEST_F(LaunchTest, StateLockWaitsForALiveOwnerAndTimesOut) {
  fs::create_directories(home_);
  const std::string lock = state_ + ".lock";
  // The second age is past the 30 s limit, yet the owner is this running process, so age alone
  // must not cost it the lock.
  for (base::Duration age : {base::Duration(0s), base::Duration(31s)}) {
    const std::string owner = std::to_string(::getpid()) + " 0123456789abcdef0123456789abcdef\n";
    WriteAll(lock, owner);
    SetAge(lock, age);
    Manager m(state_, "w", clock_);
    // Steps of 500 ms use up the 2 s budget in a handful of polls, with little real waiting.
    base::Error err = RunAdvancing(
        [&] { return m.Authorize(base::Background(), "s", "project_config", "d"); }, 500ms);
    EXPECT_TRUE(base::Is(err, errLockTimeout)) << err.Message();
    EXPECT_EQ(err.Message(), "timed out waiting for MCP authorization state lock");
    EXPECT_EQ(ReadAll(lock), owner) << "another owner's lock is left alone";
    EXPECT_FALSE(fs::exists(state_));
    // Queries take no lock.
    EXPECT_FALSE(m.LaunchAuthorized("s", "project_config", "d").value().authorized);
  }
  // A dead owner's lock younger than 30 seconds is waited on too.
  WriteAll(lock, std::to_string(DeadPid()) + " x\n");
  // Even after the full 2 s wait the lock is only about 12 s old, so it cannot turn stale during
  // the attempt.
  SetAge(lock, 10s);
  Manager m(state_, "w", clock_);
  EXPECT_TRUE(base::Is(
      RunAdvancing([&] { return m.Authorize(base::Background(), "s", "project_config", "d"); },
                   500ms),
      errLockTimeout));
}

TEST_F(LaunchTest, StaleLocksOfGoneOwnersAreRemoved) {
  fs::create_directories(home_);
  const std::string lock = state_ + ".lock";
  // Content that names no process, whether garbage or nothing at all, is treated like an owner
  // that has gone.
  for (const std::string& content :
       {std::to_string(DeadPid()) + " 0123456789abcdef0123456789abcdef\n", std::string("garbage\n"),
        std::string("")}) {
    WriteAll(lock, content);
    SetAge(lock, 31s);
    Manager m(state_, "w", clock_);
    // The clock's record of sleeps runs on across the loop, so each round compares against its own
    // starting count.
    const size_t sleeps = clock_.Sleeps().size();
    base::Error err = RunAdvancing(
        [&] { return m.Authorize(base::Background(), "s", "project_config", "d"); }, 500ms);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(clock_.Sleeps().size(), sleeps) << "the stale lock is taken over at once";
    EXPECT_FALSE(fs::exists(lock)) << "the change released its own lock";
    EXPECT_TRUE(m.LaunchAuthorized("s", "project_config", "d").value().authorized);
  }
}

TEST_F(LaunchTest, OwnerLiveness) {
  EXPECT_TRUE(fileLockOwnerAlive(std::to_string(::getpid()) + " abc"));
  EXPECT_FALSE(fileLockOwnerAlive(std::to_string(DeadPid()) + " abc"));
  EXPECT_FALSE(fileLockOwnerAlive(""));
  // In POSIX process calls such as kill, 0 and -1 address groups of processes rather than one, so
  // neither can identify an owner.
  EXPECT_FALSE(fileLockOwnerAlive("0 abc"));
  EXPECT_FALSE(fileLockOwnerAlive("-1 abc"));
  // The number must run up to the blank; leading digits are not enough.
  EXPECT_FALSE(fileLockOwnerAlive("12x abc"));
}

TEST_F(LaunchTest, ReleaseLeavesATakenOverLockAlone) {
  fs::create_directories(home_);
  const std::string lock = state_ + ".lock";
  auto release = acquireFileLock(base::Background(), lock, 2s, clock_).value();
  const std::string mine = ReadAll(lock);
  EXPECT_THAT(mine, ::testing::MatchesRegex("[0-9]+ [0-9a-f]{32}\n"));
  // Stands for another process that took the lock over while this holder still believed it had it.
  // Release has to compare the content, or it would delete the other owner's lock.
  WriteAll(lock, "1 someone-else\n");
  release.Release();
  EXPECT_EQ(ReadAll(lock), "1 someone-else\n");
  // Cleared by hand, because the next acquisition would otherwise wait on a fake clock that nobody
  // advances here.
  fs::remove(lock);
  auto again = acquireFileLock(base::Background(), lock, 2s, clock_).value();
  again.Release();
  // A second release must do nothing.
  again.Release();
  EXPECT_FALSE(fs::exists(lock));
  {
    auto dropped = acquireFileLock(base::Background(), lock, 2s, clock_).value();
    EXPECT_TRUE(fs::exists(lock));
  }
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(LaunchTest, StateLockWaitEndsWithTheCallersContext) {
  fs::create_directories(home_);
  const std::string lock = state_ + ".lock";
  const std::string owner = std::to_string(::getpid()) + " 0123456789abcdef0123456789abcdef\n";
  WriteAll(lock, owner);
  Manager m(state_, "w", clock_);
  auto [ended, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the attempt ends without the clock being moved and RunAdvancing
  // is not needed.
  cancel();
  base::Error err = m.Authorize(ended, "s", "project_config", "d");
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  EXPECT_EQ(err.Message(), "wait for MCP authorization state lock: context canceled");
  EXPECT_EQ(ReadAll(lock), owner);
  EXPECT_FALSE(fs::exists(state_));
}

// A second process of ConcurrentProcessesKeepEveryChange: records grants p<n>-<i> in the state
// file given.
constexpr int kConcurrentEdits = 15;
// Exit codes tell the parent what happened: 2 for wrong arguments, 1 if a grant could not be
// recorded, 0 when all were.
KESTOVAN_TEST_CHILD(record_grants) {
  if (args.size() != 2) return 2;
  // The real clock is used because a fake one is not shared between processes, and waiting for the
  // other's lock must take real time.
  Manager m(args[0], "w");
  int failures = 0;
  for (int i = 0; i < kConcurrentEdits; ++i) {
    failures += static_cast<bool>(m.Authorize(
        base::Background(), "p" + args[1] + "-" + std::to_string(i), "project_config", "d"));
  }
  return failures == 0 ? 0 : 1;
}

// Two processes each record several grants under the state lock; none is lost.
TEST_F(LaunchTest, ConcurrentProcessesKeepEveryChange) {
  constexpr int kEdits = kConcurrentEdits;
  std::vector<pid_t> children;
  // Both children are started before either is waited for, so that their changes can overlap.
  for (int p = 0; p < 2; ++p) {
    children.push_back(testsupport::SpawnChild("record_grants", {state_, std::to_string(p)}));
    ASSERT_GT(children.back(), 0);
  }
  for (pid_t pid : children) EXPECT_EQ(testsupport::WaitChild(pid), 0);
  auto state = Manager(state_, "w").Load().value();
  // The server names differ by process and index ("p0-3", "p1-3"), so nothing merges and an
  // overwritten change shows as fewer than 2 × 15 = 30 grants.
  EXPECT_EQ(state.LaunchGrants.size(), 2u * kEdits);
  EXPECT_FALSE(fs::exists(state_ + ".lock"));
}

TEST(LaunchTimeTest, FormatAndParse) {
  struct Case {
    std::string in, out;
  };
  // The offset row crosses a month: 01:00 on 1 March at +02:00 is 23:00 on 29 February. Half a
  // second before 1970 needs rounding down, not towards zero, and year 1 lies beyond what a signed
  // 64-bit count of nanoseconds from 1970 can hold.
  for (const Case& c :
       std::vector<Case>{{"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
                         {"2024-02-29T23:59:59.123456789Z", "2024-02-29T23:59:59.123456789Z"},
                         {"2024-02-29T23:59:59.100000000Z", "2024-02-29T23:59:59.1Z"},
                         {"2024-03-01T01:00:00+02:00", "2024-02-29T23:00:00Z"},
                         {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
                         {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"}}) {
    auto t = parseTime(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(formatTime(*t), c.out) << c.in;
  }
  // In turn: a day that does not exist, a blank instead of "T", no zone, hour 24, a point without
  // digits, and no time at all.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00.Z", "x"}) {
    EXPECT_FALSE(parseTime(bad).has_value()) << bad;
  }
}

TEST(FileDigestTest, RemembersSettledFilesUntilTheyChange) {
  testsupport::TempDir dir("kestovan-mcplaunch-digest-");
  const std::string path = dir / "exe";
  const auto write = [&](const std::string& text) { std::ofstream(path, std::ios::trunc) << text; };
  // Passing a time an hour ahead makes the file count as settled without waiting out the two
  // seconds.
  const base::Time later = std::chrono::system_clock::now() + std::chrono::hours(1);
  const std::string sum_a = base::Sha256Hex("aaaa");
  const std::string sum_b = base::Sha256Hex("bbbb");

  write("aaaa");
  // Just written: read every time.
  uint64_t hits = fileDigestCacheHits();
  EXPECT_EQ(FileSHA256(path).value(), sum_a);
  EXPECT_EQ(FileSHA256(path).value(), sum_a);
  EXPECT_EQ(fileDigestCacheHits(), hits);

  // Settled: read once, then served from memory.
  EXPECT_EQ(fileSHA256At(path, later).value(), sum_a);
  EXPECT_EQ(fileSHA256At(path, later).value(), sum_a);
  // Of the two calls just made, the first still had to read the file, so only one hit is added.
  EXPECT_EQ(fileDigestCacheHits(), hits + 1);

  // Rewritten in place with as many bytes: the change time moves on.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write("bbbb");
  EXPECT_EQ(fileSHA256At(path, later).value(), sum_b);

  // Replaced by another file, even one with the old times.
  const std::string other = dir / "other";
  std::ofstream(other) << "aaaa";
  // Giving the replacement the old size and modification time leaves the inode and the change time
  // to reveal it; utimensat cannot set the change time.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  std::filesystem::rename(other, path);
  EXPECT_EQ(fileSHA256At(path, later).value(), sum_a);

  std::filesystem::remove(path);
  // A remembered digest must not stand in for a file that no longer exists.
  EXPECT_FALSE(fileSHA256At(path, later));
}

}  // namespace
}  // namespace kestovan::mcplaunch
