#include "session/lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "filelock/filelock.h"
#include "session/pathkey.h"
#include "session/savelock.h"
#include "session/session_testing.h"
#include "session/sidefiles.h"
#include "session/writer.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Second processes (testutil::SessionLockHolder runs them; other tests of this package use them
// too): each takes one session lock, reports "L" on its output (or "E" when it could
// not) and holds the lock until its input ends or it is killed.
int holdUntilInputEnds(bool locked) {
  const char status = locked ? 'L' : 'E';
  if (::write(1, &status, 1) != 1 || !locked) return 1;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

KESTOVAN_TEST_CHILD(hold_session_lease) {
  if (args.size() != 1) return 2;
  auto lease = TryAcquireSessionLease(args[0]);
  return holdUntilInputEnds(lease.has_value());
}

KESTOVAN_TEST_CHILD(hold_session_save_lock) {
  if (args.size() != 1) return 2;
  auto held = tryLockSessionFile(args[0]);
  return holdUntilInputEnds(held.has_value());
}

std::string leaseFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeLeaseFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

const SessionLeaseError* leaseErrorOf(const base::Error& err) {
  return base::As<SessionLeaseError>(err);
}

// ---------------------------------------------------------------------------------------------
// The record.

TEST(LeaseRecordTest, GoldenBytes) {
  using std::chrono::nanoseconds;
  const struct {
    SessionLeaseInfo info;
    std::string want;
  } cases[] = {
      {{.SessionPath = "/home/u/.kestovan/sessions/a&b.jsonl",
        .WriterID = "box-12-0011223344556677",
        .PID = 12,
        .Hostname = "box",
        .AcquiredAt = base::Time{nanoseconds(1765000000123400000)}},
       "{\n"
       "  \"session_path\": \"/home/u/.kestovan/sessions/a\\u0026b.jsonl\",\n"
       "  \"writer_id\": \"box-12-0011223344556677\",\n"
       "  \"pid\": 12,\n"
       "  \"hostname\": \"box\",\n"
       "  \"acquired_at\": \"2025-12-06T05:46:40.1234Z\"\n"
       "}\n"},
      {{.SessionPath = "/s.jsonl",
        .WriterID = "",
        .PID = 0,
        .AcquiredAt = base::Time{nanoseconds(1765000000000000001)}},
       "{\n"
       "  \"session_path\": \"/s.jsonl\",\n"
       "  \"writer_id\": \"\",\n"
       "  \"pid\": 0,\n"
       "  \"acquired_at\": \"2025-12-06T05:46:40.000000001Z\"\n"
       "}\n"},
      {{.SessionPath = "/s.jsonl", .WriterID = "w", .PID = 1},
       "{\n"
       "  \"session_path\": \"/s.jsonl\",\n"
       "  \"writer_id\": \"w\",\n"
       "  \"pid\": 1,\n"
       "  \"acquired_at\": \"0001-01-01T00:00:00Z\"\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeSessionLeaseInfo(c.info), c.want);
    auto back = DecodeSessionLeaseInfo(c.want);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.info);
  }
}

TEST(LeaseRecordTest, Decoding) {
  auto lenient = DecodeSessionLeaseInfo(
      R"({"PID": 9, "pid": 7, "writer_id": null, "extra": [1], "hostname": "h"})");
  ASSERT_TRUE(lenient) << lenient.error().Message();
  EXPECT_EQ(lenient->PID, 7);  // keys match exactly: "PID" is another key, ignored
  EXPECT_EQ(lenient->WriterID, "");
  EXPECT_EQ(lenient->Hostname, "h");
  EXPECT_EQ(lenient->AcquiredAt, base::Time{});

  for (const char* bad :
       {"", "null", "[]", "\"x\"", "{", R"({"pid": "7"})", R"({"pid": 1.5})", R"({"writer_id": 3})",
        R"({"acquired_at": "yesterday"})", R"({"acquired_at": 5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeSessionLeaseInfo(bad));
  }
}

TEST(LeaseRecordTest, LoadAcceptsByteOrderMarksAndUtf16) {
  testsupport::TempDir tmp;
  const std::string session = tmp / "s.jsonl";
  const std::string record = R"({"session_path":"/s.jsonl","writer_id":"w","pid":3})";
  writeLeaseFile(session + ".lease.json", "\xEF\xBB\xBF" + record);
  auto bom = LoadSessionLeaseInfo(session);
  ASSERT_TRUE(bom) << bom.error().Message();
  EXPECT_EQ(bom->PID, 3);
  std::string utf16 = "\xFF\xFE";
  for (char c : record) utf16 += std::string{c, '\0'};
  writeLeaseFile(session + ".lease.json", utf16);
  auto wide = LoadSessionLeaseInfo(session);
  ASSERT_TRUE(wide) << wide.error().Message();
  EXPECT_EQ(wide->WriterID, "w");
  fs::remove(session + ".lease.json");
  EXPECT_EQ(base::ErrnoOf(LoadSessionLeaseInfo(session).error()), ENOENT);
}

// ---------------------------------------------------------------------------------------------
// Acquire and release in one process.

TEST(LeaseTest, SecondAcquisitionIsRefusedUntilRelease) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "new/folder/s.jsonl";
  auto first = TryAcquireSessionLease(path);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->Path(), path);
  EXPECT_TRUE(fs::is_directory(tmp / "new/folder"));
  EXPECT_TRUE(SessionLeaseHeldByCurrentRuntime(path));
  EXPECT_TRUE(sessionLeaseHeldLocally(path));
  EXPECT_TRUE(SessionLeaseHeld(path));
  EXPECT_FALSE(SessionLeaseHeldByOtherRuntime(path));

  auto record = LoadSessionLeaseInfo(path);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->SessionPath, path);
  EXPECT_EQ(record->WriterID, sessionWriterID());
  EXPECT_EQ(record->PID, ::getpid());
  EXPECT_LT(base::RealClock().Now() - record->AcquiredAt, 1min);
  EXPECT_EQ(leaseFileText(path + ".lease.json"), EncodeSessionLeaseInfo(*record));

  auto second = TryAcquireSessionLease(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrSessionLeaseHeld));
  const SessionLeaseError* refusal = leaseErrorOf(second.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Path, path);
  ASSERT_TRUE(refusal->Info.has_value());
  EXPECT_EQ(*refusal->Info, *record);
  EXPECT_EQ(second.error().Message(),
            "session lease held by another runtime: " + path + " is held by " + sessionWriterID());

  (*first)->Release();
  EXPECT_FALSE(SessionLeaseHeldByCurrentRuntime(path));
  EXPECT_FALSE(SessionLeaseHeld(path));
  auto third = TryAcquireSessionLease(path);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_NE((*third)->ownerID(), (*first)->ownerID());
}

TEST(LeaseTest, SpellingsOfOnePathShareOneLease) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp / "real/sub");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  auto lease = TryAcquireSessionLease(tmp / "real/s.jsonl");
  ASSERT_TRUE(lease);
  for (const std::string& other :
       {tmp / "link/s.jsonl", tmp / "real/sub/../s.jsonl", " " + (tmp / "real/./s.jsonl")}) {
    SCOPED_TRACE(other);
    auto refused = TryAcquireSessionLease(other);
    ASSERT_FALSE(refused);
    ASSERT_NE(leaseErrorOf(refused.error()), nullptr);
    EXPECT_EQ(leaseErrorOf(refused.error())->Path, tmp / "real/s.jsonl");
  }
  // Files are named after the key, never after the spelling.
  EXPECT_TRUE(fs::exists(tmp / "real/s.jsonl.lease.lock"));
  EXPECT_FALSE(fs::exists(tmp / "link/s.jsonl.lease.lock.x"));
  // Another letter case is another file, with a lease of its own.
  auto upper = TryAcquireSessionLease(tmp / "real/S.jsonl");
  EXPECT_TRUE(upper) << upper.error().Message();
}

TEST(LeaseTest, ConcurrentAcquisitionsEndWithOneLease) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  for (int round = 0; round < 20; ++round) {
    std::vector<base::Result<std::shared_ptr<SessionLease>>> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r, &path] { r = TryAcquireSessionLease(path); });
    for (auto& t : threads) t.join();
    int won = 0;
    for (auto& r : results) {
      if (r) {
        ++won;
      } else {
        EXPECT_TRUE(base::Is(r.error(), ErrSessionLeaseHeld)) << r.error().Message();
      }
    }
    ASSERT_EQ(won, 1);
    for (auto& r : results) {
      if (r) (*r)->Release();
    }
    ASSERT_FALSE(SessionLeaseHeld(path));
  }
}

TEST(LeaseTest, ReleaseRemovesTheFilesNobodyHoldsAndActsOnce) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  auto first = TryAcquireSessionLease(path);
  ASSERT_TRUE(first);
  {
    auto save = tryLockSessionFile(path);  // a save made ".lock" and is done with it
    ASSERT_TRUE(save);
  }
  (*first)->Release();
  for (const char* suffix : {".lease.json", ".lease.lock", ".lock"}) {
    EXPECT_FALSE(fs::exists(path + suffix)) << suffix;
  }

  // A later lease of the path is untouched by another release of the first one.
  auto second = TryAcquireSessionLease(path);
  ASSERT_TRUE(second);
  (*first)->Release();
  first->reset();
  EXPECT_TRUE(SessionLeaseHeldByCurrentRuntime(path));
  EXPECT_TRUE(fs::exists(path + ".lease.json"));
  EXPECT_FALSE(tryLockSessionLeaseFile(path));

  // A ".lock" held by a save in progress stays.
  auto save = tryLockSessionFile(path);
  ASSERT_TRUE(save);
  (*second)->Release();
  (*second)->Release();
  EXPECT_TRUE(fs::exists(path + ".lock"));
  EXPECT_FALSE(fs::exists(path + ".lease.json"));
  EXPECT_FALSE(fs::exists(path + ".lease.lock"));
  ReleaseSessionLease(nullptr);
  EXPECT_EQ(SessionLeasePath(nullptr), "");
  EXPECT_EQ(SessionLeasePath(*second), path);
}

TEST(LeaseTest, DroppedLeaseIsReleased) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  ASSERT_TRUE(TryAcquireSessionLease(path));  // the result goes out of scope at once
  EXPECT_FALSE(SessionLeaseHeld(path));
  EXPECT_TRUE(TryAcquireSessionLease(path));
}

TEST(LeaseTest, RefusalWithoutAWriterHasTheShortText) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  auto lease = TryAcquireSessionLease(path);
  ASSERT_TRUE(lease);
  const std::string short_text = "session lease held by another runtime: " + path;
  fs::remove(path + ".lease.json");
  auto missing = TryAcquireSessionLease(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), short_text);
  EXPECT_FALSE(leaseErrorOf(missing.error())->Info.has_value());

  writeLeaseFile(path + ".lease.json", R"({"pid": 4, "writer_id": ""})");
  auto unnamed = TryAcquireSessionLease(path);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), short_text);
  ASSERT_TRUE(leaseErrorOf(unnamed.error())->Info.has_value());
  EXPECT_EQ(leaseErrorOf(unnamed.error())->Info->PID, 4);
}

TEST(LeaseTest, FailuresLeaveNothingClaimed) {
  testsupport::TempDir tmp;
  EXPECT_EQ(TryAcquireSessionLease(" \t").error().Message(), "empty session path");

  // The folder cannot be made: a file stands in its place.
  std::ofstream(tmp / "file") << "";
  const std::string under_file = tmp / "file/s.jsonl";
  auto no_dir = TryAcquireSessionLease(under_file);
  ASSERT_FALSE(no_dir);
  EXPECT_FALSE(base::Is(no_dir.error(), ErrSessionLeaseHeld));
  EXPECT_FALSE(sessionLeaseHeldLocally(under_file));

  // The record cannot be written: a folder stands where it goes. The lease is let go again.
  const std::string path = tmp / "s.jsonl";
  fs::create_directories(path + ".lease.json/x");
  auto no_record = TryAcquireSessionLease(path);
  ASSERT_FALSE(no_record);
  EXPECT_FALSE(base::Is(no_record.error(), ErrSessionLeaseHeld));
  EXPECT_FALSE(sessionLeaseHeldLocally(path));
  EXPECT_FALSE(SessionLeaseHeldByCurrentRuntime(path));
  auto lock = tryLockSessionLeaseFile(path);
  EXPECT_TRUE(lock) << lock.error().Message();
}

// While it lives, a write that would grow a file fails (EFBIG, the signal ignored): a record
// cannot be written even by root, for whom a read-only folder is no obstacle.
class NoFileGrowth {
 public:
  NoFileGrowth() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = old_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileGrowth() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

TEST(LeaseTest, FailedRecordWriteRemovesTheRecordLeftBefore) {
  testsupport::TempDir tmp;
  // An earlier lease object of this process left its record (the lock is free again).
  const struct {
    const char* name;
    std::function<base::Result<std::shared_ptr<SessionLease>>(const std::string&)> take;
  } cases[] = {
      {"acquire", [](const std::string& p) { return TryAcquireSessionLease(p); }},
      {"reclaim", [](const std::string& p) { return TryReclaimCurrentProcessSessionLease(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / (std::string(c.name) + ".jsonl");
    ASSERT_FALSE(SaveSessionLeaseInfo(path, newSessionLeaseInfo(path)));
    base::Result<std::shared_ptr<SessionLease>> taken = base::Fail(base::NewError("not run"));
    {
      NoFileGrowth guard;
      taken = c.take(path);
    }
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().Message().find("lease record"), std::string::npos)
        << taken.error().Message();
    // The half-made lease was let go under its lock: the old record went with it, no claim stays.
    EXPECT_FALSE(fs::exists(path + ".lease.json"));
    EXPECT_FALSE(sessionLeaseHeldLocally(path));
    EXPECT_FALSE(SessionLeaseHeld(path));
    auto again = TryAcquireSessionLease(path);
    ASSERT_TRUE(again) << again.error().Message();
  }
}

TEST(LeaseTest, ProbeOfOtherHolders) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  const std::string record = path + ".lease.json";
  const std::string other = R"({"session_path":"x","writer_id":"elsewhere-1-00","pid":1})";

  EXPECT_FALSE(SessionLeaseHeldByOtherRuntime(""));
  EXPECT_FALSE(SessionLeaseHeld("  "));
  // No record: false, and the lock is not even tried.
  EXPECT_FALSE(SessionLeaseHeldByOtherRuntime(path));
  EXPECT_FALSE(fs::exists(path + ".lease.lock"));

  for (const std::string& content : {std::string("garbage"), other}) {
    SCOPED_TRACE(content);
    // Lock free: the record is stale and goes.
    writeLeaseFile(record, content);
    EXPECT_FALSE(SessionLeaseHeldByOtherRuntime(path));
    EXPECT_FALSE(fs::exists(record));
    // Lock held by another handle: held elsewhere, and the record stays.
    writeLeaseFile(record, content);
    {
      auto holder = tryLockSessionLeaseFile(path);
      ASSERT_TRUE(holder);
      EXPECT_TRUE(SessionLeaseHeldByOtherRuntime(path));
      EXPECT_TRUE(SessionLeaseHeld(path));
      EXPECT_TRUE(fs::exists(record));
    }
    fs::remove(record);
  }

  // A record naming this process is ours, whoever holds the lock.
  SessionLeaseInfo mine = newSessionLeaseInfo(path);
  ASSERT_FALSE(SaveSessionLeaseInfo(path, mine));
  auto holder = tryLockSessionLeaseFile(path);
  ASSERT_TRUE(holder);
  EXPECT_FALSE(SessionLeaseHeldByOtherRuntime(path));
  mine.PID += 1;  // same writer id, another pid: not this process
  ASSERT_FALSE(SaveSessionLeaseInfo(path, mine));
  EXPECT_TRUE(SessionLeaseHeldByOtherRuntime(path));
}

TEST(LeaseTest, SaveRecordLeavesNoTemporaryFile) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "deep/s.jsonl";
  SessionLeaseInfo info{.SessionPath = path, .WriterID = "w", .PID = 5};
  ASSERT_FALSE(SaveSessionLeaseInfo(path, info));
  EXPECT_EQ(leaseFileText(path + ".lease.json"), EncodeSessionLeaseInfo(info));
  int entries = 0;
  for (const auto& e : fs::directory_iterator(tmp / "deep")) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "s.jsonl.lease.json");
  }
  EXPECT_EQ(entries, 1);
}

// ---------------------------------------------------------------------------------------------
// A second process.

TEST(LeaseProcessTest, KilledHolderFreesTheLease) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  testutil::SessionLockHolder child("hold_session_lease", path);
  ASSERT_TRUE(child.locked());

  auto refused = TryAcquireSessionLease(path);
  ASSERT_FALSE(refused);
  const SessionLeaseError* err = leaseErrorOf(refused.error());
  ASSERT_NE(err, nullptr);
  ASSERT_TRUE(err->Info.has_value());
  EXPECT_EQ(err->Info->PID, child.pid());
  EXPECT_NE(err->Info->WriterID, sessionWriterID());
  EXPECT_EQ(refused.error().Message(), "session lease held by another runtime: " + path +
                                           " is held by " + err->Info->WriterID);
  EXPECT_TRUE(SessionLeaseHeld(path));
  EXPECT_TRUE(SessionLeaseHeldByOtherRuntime(path));
  EXPECT_FALSE(sessionLeaseHeldLocally(path));
  // Its ".lock" is left alone while its lease is held, though nobody locks the file itself.
  std::ofstream(path + ".lock") << "";
  EXPECT_FALSE(removeStaleSessionLockSidecar(path, path + ".lock"));
  EXPECT_TRUE(fs::exists(path + ".lock"));

  EXPECT_EQ(child.Kill(), 128 + SIGKILL);
  // The dead holder's files are still there; the lock is not.
  EXPECT_TRUE(fs::exists(path + ".lease.json"));
  auto lease = TryAcquireSessionLease(path);
  ASSERT_TRUE(lease) << lease.error().Message();
  auto record = LoadSessionLeaseInfo(path);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->PID, ::getpid());
  EXPECT_EQ(record->WriterID, sessionWriterID());
}

TEST(LeaseProcessTest, KilledSaverFreesTheSaveLock) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  testutil::SessionLockHolder child("hold_session_save_lock", path);
  ASSERT_TRUE(child.locked());

  auto once = tryLockSessionFile(path);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error(), ErrSessionFileLockHeld);
  // The whole wait, on the fake clock.
  base::FakeClock clock;
  auto fut = std::async(std::launch::async,
                        [&] { return lockSessionFile(base::Background(), path, clock); });
  while (fut.wait_for(0s) != std::future_status::ready) {
    if (clock.BlockUntilWaiters(1, 50ms)) clock.Advance(25ms);
  }
  auto waited = fut.get();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), ErrSessionFileLockHeld));
  EXPECT_EQ(clock.Sleeps().size(), 200u);
  // Held files are never taken for removal.
  EXPECT_FALSE(removeStaleSessionLockSidecar(path, path + ".lock"));
  EXPECT_TRUE(fs::exists(path + ".lock"));

  EXPECT_EQ(child.Kill(), 128 + SIGKILL);
  auto got = lockSessionFile(base::Background(), path, clock);
  ASSERT_TRUE(got) << got.error().Message();
}

// ---------------------------------------------------------------------------------------------
// Reclaiming a lease this process left behind.

TEST(LeaseReclaimTest, RecordOfThisProcessUnderAFreeLock) {
  testsupport::TempDir tmp;
  EXPECT_EQ(TryReclaimCurrentProcessSessionLease(" ").error().Message(), "empty session path");

  const struct {
    const char* name;
    std::function<void(const std::string&)> leave;  // what the earlier holder left behind
  } cases[] = {
      {"no record", [](const std::string&) {}},
      {"own record",
       [](const std::string& p) { ASSERT_FALSE(SaveSessionLeaseInfo(p, newSessionLeaseInfo(p))); }},
      {"undecodable record", [](const std::string& p) { writeLeaseFile(p + ".lease.json", "{"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / (std::string(c.name) + ".jsonl");
    c.leave(path);
    auto lease = TryReclaimCurrentProcessSessionLease(path);
    ASSERT_TRUE(lease) << lease.error().Message();
    EXPECT_EQ((*lease)->Path(), path);
    EXPECT_TRUE(SessionLeaseHeldByCurrentRuntime(path));
    auto record = LoadSessionLeaseInfo(path);
    ASSERT_TRUE(record) << record.error().Message();
    EXPECT_EQ(record->PID, ::getpid());
    EXPECT_EQ(record->WriterID, sessionWriterID());
    EXPECT_EQ(record->SessionPath, path);
    // It is a lease like any other: acquisitions are refused until it is released.
    EXPECT_FALSE(TryAcquireSessionLease(path));
    (*lease)->Release();
    EXPECT_FALSE(SessionLeaseHeld(path));
    EXPECT_FALSE(fs::exists(path + ".lease.json"));
  }
}

TEST(LeaseReclaimTest, RecordOfAnotherProcessOrWriterIsRefused) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  SessionLeaseInfo other_writer = newSessionLeaseInfo(path);
  other_writer.WriterID = "elsewhere-1-00";
  SessionLeaseInfo other_pid = newSessionLeaseInfo(path);
  other_pid.PID = ::getpid() + 1;
  for (const SessionLeaseInfo& info : {other_writer, other_pid}) {
    ASSERT_FALSE(SaveSessionLeaseInfo(path, info));
    auto refused = TryReclaimCurrentProcessSessionLease(path);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrSessionLeaseHeld));
    const SessionLeaseError* err = leaseErrorOf(refused.error());
    ASSERT_NE(err, nullptr);
    ASSERT_TRUE(err->Info.has_value());
    EXPECT_EQ(*err->Info, info);
    // Refused before the lock is touched: the record and the free lock stay as they were.
    EXPECT_EQ(*LoadSessionLeaseInfo(path), info);
    EXPECT_FALSE(sessionLeaseHeldLocally(path));
  }
}

TEST(LeaseReclaimTest, LockStillHeldByAnOlderLeaseObject) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  auto older = TryAcquireSessionLease(path);
  ASSERT_TRUE(older);

  // Its record names this process, but its lock is still taken.
  auto refused = TryReclaimCurrentProcessSessionLease(path);
  ASSERT_FALSE(refused);
  ASSERT_NE(leaseErrorOf(refused.error()), nullptr);
  ASSERT_TRUE(leaseErrorOf(refused.error())->Info.has_value());
  EXPECT_EQ(leaseErrorOf(refused.error())->Info->PID, ::getpid());

  // Without a readable record the refusal carries none.
  fs::remove(path + ".lease.json");
  refused = TryReclaimCurrentProcessSessionLease(path);
  ASSERT_FALSE(refused);
  ASSERT_NE(leaseErrorOf(refused.error()), nullptr);
  EXPECT_FALSE(leaseErrorOf(refused.error())->Info.has_value());
  EXPECT_EQ(refused.error().Message(), "session lease held by another runtime: " + path);
  // The older lease is untouched by the refusals.
  EXPECT_TRUE(SessionLeaseHeldByCurrentRuntime(path));
  (*older)->Release();
  EXPECT_FALSE(SessionLeaseHeld(path));
}

TEST(LeaseReclaimTest, ReplacesTheClaimOfAnEarlierLeaseObject) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  // An earlier lease object whose lock was lost (its lock file was replaced under it) still has
  // its claim in this process: a fresh acquisition is refused, the reclaim takes over.
  auto earlier = TryAcquireSessionLease(path);
  ASSERT_TRUE(earlier);
  fs::remove(path + ".lease.lock");
  EXPECT_FALSE(TryAcquireSessionLease(path));
  auto reclaimed = TryReclaimCurrentProcessSessionLease(path);
  ASSERT_TRUE(reclaimed) << reclaimed.error().Message();
  EXPECT_NE((*reclaimed)->ownerID(), (*earlier)->ownerID());
  // Releasing the earlier object leaves the new lease's claim and record in place.
  (*earlier)->Release();
  EXPECT_TRUE(sessionLeaseHeldLocally(path));
  EXPECT_TRUE(SessionLeaseHeldByCurrentRuntime(path));
  EXPECT_TRUE(fs::exists(path + ".lease.json"));
  (*reclaimed)->Release();
  EXPECT_FALSE(sessionLeaseHeldLocally(path));
}

TEST(LeaseReclaimProcessTest, LeaseOfASecondProcessIsNeverReclaimed) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  testutil::SessionLockHolder child("hold_session_lease", path);
  ASSERT_TRUE(child.locked());

  auto refused = TryReclaimCurrentProcessSessionLease(path);
  ASSERT_FALSE(refused);
  ASSERT_NE(leaseErrorOf(refused.error()), nullptr);
  ASSERT_TRUE(leaseErrorOf(refused.error())->Info.has_value());
  EXPECT_EQ(leaseErrorOf(refused.error())->Info->PID, child.pid());

  // Even a record forged to name this process does not get past the child's lock.
  ASSERT_FALSE(SaveSessionLeaseInfo(path, newSessionLeaseInfo(path)));
  refused = TryReclaimCurrentProcessSessionLease(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrSessionLeaseHeld));
  EXPECT_FALSE(sessionLeaseHeldLocally(path));

  EXPECT_EQ(child.Kill(), 128 + SIGKILL);
  auto reclaimed = TryReclaimCurrentProcessSessionLease(path);
  ASSERT_TRUE(reclaimed) << reclaimed.error().Message();
}

// ---------------------------------------------------------------------------------------------
// Lock files.

TEST(LockFileTest, FileRemovedOrReplacedBeforeTheLockIsOpenedAgain) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl.lock";
  const std::string spare = tmp / "spare";
  const std::function<void()> races[] = {
      [&] { ::unlink(path.c_str()); },
      [&] {
        std::ofstream(spare) << "";
        ::rename(spare.c_str(), path.c_str());
      },
  };
  for (const auto& race : races) {
    int opens = 0;
    auto fd = filelock::LockFileDescriptor(path, ErrSessionFileLockHeld, [&] {
      if (++opens == 1) race();
    });
    ASSERT_TRUE(fd) << fd.error().Message();
    EXPECT_EQ(opens, 2);
    struct stat held {};
    struct stat named {};
    ASSERT_EQ(::fstat(fd->get(), &held), 0);
    ASSERT_EQ(::stat(path.c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_GT(held.st_nlink, 0u);
  }
}

TEST(LockFileTest, TakeForRemoval) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl.lock";
  auto taken = tryTakeSessionLockFile(path);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_TRUE(fs::exists(path));
  // Any other handle, in this process too, is refused.
  auto again = tryTakeSessionLockFile(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrSessionFileLockHeld);
  EXPECT_EQ(tryLockSessionFile(tmp / "s.jsonl").error(), ErrSessionFileLockHeld);
  EXPECT_FALSE(taken->RemoveAndUnlock());
  EXPECT_FALSE(fs::exists(path));

  // A file someone else already deleted is no error.
  auto gone = tryTakeSessionLockFile(path);
  ASSERT_TRUE(gone);
  fs::remove(path);
  EXPECT_FALSE(gone->RemoveAndUnlock());

  // Unlock keeps the file and frees it.
  auto kept = tryTakeSessionLockFile(path);
  ASSERT_TRUE(kept);
  kept->Unlock();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(tryLockSessionFile(tmp / "s.jsonl"));

  auto no_dir = tryTakeSessionLockFile(tmp / "none/x.lock");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(base::ErrnoOf(no_dir.error()), ENOENT);
}

// ---------------------------------------------------------------------------------------------
// Side files.

TEST(SideFilesTest, CleanupPendingHidesTheSession) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  EXPECT_FALSE(IsCleanupPending(path));
  EXPECT_TRUE(IsVisibleSession(path));
  EXPECT_FALSE(IsVisibleSession(""));
  EXPECT_FALSE(IsVisibleSession(" \t"));
  EXPECT_FALSE(IsCleanupPending("  "));

  std::ofstream(tmp / "s.cleanup-pending.json") << "";
  for (const std::string& spelling : {path, "  " + path + " ", tmp / "s"}) {
    SCOPED_TRACE(spelling);
    EXPECT_TRUE(IsCleanupPending(spelling));
    EXPECT_FALSE(IsVisibleSession(spelling));
  }
  // Anything at the marker path counts, a folder too.
  fs::remove(tmp / "s.cleanup-pending.json");
  EXPECT_TRUE(IsVisibleSession(path));
  fs::create_directory(tmp / "s.cleanup-pending.json");
  EXPECT_FALSE(IsVisibleSession(path));
}

TEST(SideFilesTest, StaleLockFilesGoHeldOnesStay) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "s.jsonl";
  const std::string lease_lock = path + ".lease.lock";
  const std::string lock = path + ".lock";

  // Free files go; missing ones are no error.
  std::ofstream(lease_lock) << "";
  std::ofstream(lock) << "";
  EXPECT_FALSE(removeStaleSessionLeaseLockSidecar(path, lease_lock));
  EXPECT_FALSE(removeStaleSessionLockSidecar(path, lock));
  EXPECT_FALSE(fs::exists(lease_lock));
  EXPECT_FALSE(fs::exists(lock));

  // Held by another handle: they stay.
  {
    auto lease_holder = tryLockSessionLeaseFile(path);
    auto save_holder = tryLockSessionFile(path);
    ASSERT_TRUE(lease_holder);
    ASSERT_TRUE(save_holder);
    EXPECT_FALSE(removeStaleSessionLeaseLockSidecar(path, lease_lock));
    EXPECT_FALSE(removeStaleSessionLockSidecar(path, lock));
    EXPECT_TRUE(fs::exists(lease_lock));
    EXPECT_TRUE(fs::exists(lock));
  }

  // The lease claimed here: both stay, though neither file is locked by anyone else.
  auto lease = TryAcquireSessionLease(path);
  ASSERT_TRUE(lease);
  EXPECT_FALSE(removeStaleSessionLeaseLockSidecar(path, lease_lock));
  EXPECT_FALSE(removeStaleSessionLockSidecar(path, lock));
  EXPECT_TRUE(fs::exists(lease_lock));
  EXPECT_TRUE(fs::exists(lock));

  // A lock file that cannot be opened is reported.
  EXPECT_TRUE(removeStaleSessionLockSidecar(tmp / "x.jsonl", tmp / "none/x.jsonl.lock"));
}

}  // namespace
}  // namespace kestovan::session
