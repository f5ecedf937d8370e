#include "session/lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/fd.h"
#include "paths/paths.h"
#include "session/pathkey.h"
#include "session/sidefiles.h"
#include "session/writer.h"
#include "store/naming.h"

namespace kestovan::session {

namespace {

// ---------------------------------------------------------------------------------------------
// Lock files.

// A file that keeps being replaced between our open and our lock is given up on after this many
// attempts rather than chased forever.

base::Releaser unlockerOf(fileutil::Fd fd) {
  return base::Releaser([fd = std::move(fd)]() mutable {
    ::flock(fd.get(), LOCK_UN);
    fd.Reset();
  });
}

// unlink(2) where a missing file is no error.
base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int err = errno;
  if (err == ENOENT) return {};
  return base::ErrnoError("remove " + path, err);
}

// ---------------------------------------------------------------------------------------------
// Registries of this process: canonical path -> owner number.

class LeaseRegistry {
 public:
  // Stores key -> owner unless key is present; true when stored.
  bool InsertIfAbsent(const std::string& key, uint64_t owner) {
    std::lock_guard lock(mu_);
    return entries_.emplace(key, owner).second;
  }
  void Store(const std::string& key, uint64_t owner) {
    std::lock_guard lock(mu_);
    entries_[key] = owner;
  }
  void Erase(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }
  // Removes key only while it still maps to owner: a later lease of the same path stays.
  // True when it removed the entry.
  bool CompareAndDelete(const std::string& key, uint64_t owner) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second != owner) return false;
    entries_.erase(it);
    return true;
  }
  bool Has(const std::string& key) const {
    std::lock_guard lock(mu_);
    return entries_.contains(key);
  }
  // Whether key maps to owner.
  bool HasOwner(const std::string& key, uint64_t owner) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it != entries_.end() && it->second == owner;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> entries_;
};

// From the start of an acquisition until the lease is released (or the acquisition fails).
LeaseRegistry& claimedSessionLeases() {
  static LeaseRegistry registry;
  return registry;
}

// From the moment the lock is taken and the record written until release.
LeaseRegistry& heldSessionLeases() {
  static LeaseRegistry registry;
  return registry;
}

std::atomic<uint64_t> sessionLeaseOwnerSeq{0};

// The refusal, with the holder's record when it can be read.
base::Error leaseRefusal(const std::string& canonical) {
  std::optional<SessionLeaseInfo> info;
  if (auto loaded = LoadSessionLeaseInfo(canonical)) info = std::move(*loaded);
  return base::MakeError<SessionLeaseError>(canonical, std::move(info));
}

// Deletes the canonical path's stale record while holding the free lease lock. False when the
// lock is held (or cannot be taken).
bool clearStaleRecord(const std::string& canonical) {
  auto lock = tryLockSessionLeaseFile(canonical);
  if (!lock) return false;
  (void)removeFile(store::SessionLeaseInfo(canonical));
  lock->Release();
  return true;
}

const base::Json* exactMember(const base::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Records.

std::string EncodeSessionLeaseInfo(const SessionLeaseInfo& info) {
  base::Json v = base::Json::object();
  v["session_path"] = info.SessionPath;
  v["writer_id"] = info.WriterID;
  v["pid"] = info.PID;
  if (!info.Hostname.empty()) v["hostname"] = info.Hostname;
  v["acquired_at"] = formatSessionTime(info.AcquiredAt);
  return base::WriteJson(v, {.indent = "  ", .trailing_newline = true});
}

base::Result<SessionLeaseInfo> DecodeSessionLeaseInfo(std::string_view text) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& v = *parsed;
  if (!v.is_object()) {
    return base::Fail(base::jsondecode::TypeError(v, "", "session.SessionLeaseInfo"));
  }
  SessionLeaseInfo info;
  namespace jd = base::jsondecode;
  if (base::Error err = jd::DecodeString(exactMember(v, "session_path"), info.SessionPath,
                                         "SessionLeaseInfo.session_path")) {
    return base::Fail(err);
  }
  if (base::Error err = jd::DecodeString(exactMember(v, "writer_id"), info.WriterID,
                                         "SessionLeaseInfo.writer_id")) {
    return base::Fail(err);
  }
  if (base::Error err = jd::DecodeInt(exactMember(v, "pid"), info.PID, "SessionLeaseInfo.pid")) {
    return base::Fail(err);
  }
  if (base::Error err = jd::DecodeString(exactMember(v, "hostname"), info.Hostname,
                                         "SessionLeaseInfo.hostname")) {
    return base::Fail(err);
  }
  std::string acquired;
  const base::Json* at = exactMember(v, "acquired_at");
  if (base::Error err = jd::DecodeString(at, acquired, "SessionLeaseInfo.acquired_at")) {
    return base::Fail(err);
  }
  if (at != nullptr && !at->is_null()) {
    auto t = parseSessionTime(acquired);
    if (!t) return base::Fail(t.error());
    info.AcquiredAt = *t;
  }
  return info;
}

SessionLeaseInfo newSessionLeaseInfo(std::string_view canonical_path, base::Clock& clock) {
  return SessionLeaseInfo{
      .SessionPath = std::string(canonical_path),
      .WriterID = sessionWriterID(),
      .PID = ::getpid(),
      .Hostname = sessionHostName(),
      .AcquiredAt = clock.Now(),
  };
}

base::Result<SessionLeaseInfo> LoadSessionLeaseInfo(std::string_view path) {
  auto text =
      fileutil::encoding::ReadFileUTF8(store::SessionLeaseInfo(canonicalSessionSavePath(path)));
  if (!text) return base::Fail(text.error());
  return DecodeSessionLeaseInfo(*text);
}

base::Error SaveSessionLeaseInfo(std::string_view path, const SessionLeaseInfo& info) {
  const std::string target = store::SessionLeaseInfo(canonicalSessionSavePath(path));
  const std::string dir = paths::Dir(target);
  if (base::Error err = fileutil::MkdirAll(dir, 0755)) return err;
  auto tmp = fileutil::WriteTempFile(dir, ".lease.", ".tmp", EncodeSessionLeaseInfo(info), 0600);
  if (!tmp) {
    return base::Errorf("{} lease record tmp for {}: {}", tmp.error().step, target,
                        tmp.error().cause);
  }
  if (base::Error err = fileutil::ReplaceFile(base::Background(), *tmp, target)) {
    ::unlink(tmp->c_str());
    return err;
  }
  return {};
}

// -----------------------------------------------------------------------------------------------
// Lock primitives.

base::Result<base::Releaser> tryLockSessionFile(std::string_view path) {
  auto fd = filelock::LockFileDescriptor(store::SessionLockFile(path), ErrSessionFileLockHeld);
  if (!fd) return base::Fail(fd.error());
  return unlockerOf(std::move(*fd));
}

base::Result<base::Releaser> tryLockSessionLeaseFile(std::string_view path) {
  auto fd = filelock::LockFileDescriptor(store::SessionLeaseLock(path), ErrSessionLeaseHeld);
  if (!fd) return base::Fail(fd.error());
  return unlockerOf(std::move(*fd));
}

sessionLockFile::sessionLockFile(sessionLockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

sessionLockFile& sessionLockFile::operator=(sessionLockFile&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

sessionLockFile::~sessionLockFile() { Unlock(); }

void sessionLockFile::Unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

base::Error sessionLockFile::RemoveAndUnlock() {
  // The name goes while the lock is still held: a waiter that opened the old file finds it
  // unlinked after locking it and opens the name again.
  base::Error err = fd_ >= 0 ? removeFile(path_) : base::Error();
  Unlock();
  return err;
}

base::Result<sessionLockFile> tryTakeSessionLockFile(std::string_view lock_path) {
  std::string path(lock_path);
  auto fd = filelock::LockFileDescriptor(path, ErrSessionFileLockHeld);
  if (!fd) return base::Fail(fd.error());
  sessionLockFile taken;
  taken.fd_ = fd->Release();
  taken.path_ = std::move(path);
  return taken;
}

// -----------------------------------------------------------------------------------------------
// Leases.

SessionLease::SessionLease(std::string path, uint64_t owner_id, base::Releaser unlock)
    : path_(std::move(path)), owner_id_(owner_id), unlock_(std::move(unlock)) {}

SessionLease::~SessionLease() { Release(); }

void SessionLease::Release() {
  std::call_once(once_, [this] {
    // The record goes while the lock is still ours, so it never names a later holder. That
    // covers a lease whose record write failed (its held entry was never stored, but its claim
    // is still its own): what an earlier holder left must not outlive it. A lease whose path
    // was reclaimed by a newer lease object of this process has lost both entries to it and
    // leaves the record alone: it is not this lease's.
    const bool held = heldSessionLeases().CompareAndDelete(path_, owner_id_);
    if (held || claimedSessionLeases().HasOwner(path_, owner_id_)) {
      (void)removeFile(store::SessionLeaseInfo(path_));
    }
    unlock_.Release();
    claimedSessionLeases().CompareAndDelete(path_, owner_id_);
    (void)removeStaleSessionLeaseLockSidecar(path_, store::SessionLeaseLock(path_));
    (void)removeStaleSessionLockSidecar(path_, store::SessionLockFile(path_));
  });
}

void ReleaseSessionLease(const std::shared_ptr<SessionLease>& lease) {
  if (lease) lease->Release();
}

std::string SessionLeasePath(const std::shared_ptr<SessionLease>& lease) {
  return lease ? lease->Path() : std::string();
}

std::string SessionLeaseError::Message() const {
  if (Info && !Info->WriterID.empty()) {
    return fmt::format("{}: {} is held by {}", ErrSessionLeaseHeld.Message(), Path, Info->WriterID);
  }
  return fmt::format("{}: {}", ErrSessionLeaseHeld.Message(), Path);
}

base::Result<std::shared_ptr<SessionLease>> TryAcquireSessionLease(std::string_view path) {
  if (base::TrimSpace(path).empty()) return base::Fail(base::NewError("empty session path"));
  const std::string canonical = canonicalSessionSavePath(path);
  if (base::Error err = fileutil::MkdirAll(paths::Dir(canonical), 0755)) return base::Fail(err);
  const uint64_t owner = ++sessionLeaseOwnerSeq;
  if (!claimedSessionLeases().InsertIfAbsent(canonical, owner)) {
    return base::Fail(leaseRefusal(canonical));
  }
  auto unlock = tryLockSessionLeaseFile(canonical);
  if (!unlock) {
    claimedSessionLeases().CompareAndDelete(canonical, owner);
    if (!base::Is(unlock.error(), ErrSessionLeaseHeld)) return base::Fail(unlock.error());
    return base::Fail(leaseRefusal(canonical));
  }
  heldSessionLeases().Erase(canonical);
  auto lease = std::make_shared<SessionLease>(canonical, owner, std::move(*unlock));
  if (base::Error err = SaveSessionLeaseInfo(canonical, newSessionLeaseInfo(canonical))) {
    lease->Release();
    return base::Fail(err);
  }
  heldSessionLeases().Store(canonical, owner);
  return lease;
}

base::Result<std::shared_ptr<SessionLease>> TryReclaimCurrentProcessSessionLease(
    std::string_view path) {
  if (base::TrimSpace(path).empty()) return base::Fail(base::NewError("empty session path"));
  const std::string canonical = canonicalSessionSavePath(path);
  // A missing or unreadable record does not stop the reclaim: the free lock decides.
  std::optional<SessionLeaseInfo> info;
  if (auto loaded = LoadSessionLeaseInfo(canonical)) info = std::move(*loaded);
  if (info && (info->PID != ::getpid() || info->WriterID != sessionWriterID())) {
    return base::Fail(base::MakeError<SessionLeaseError>(canonical, std::move(info)));
  }
  auto unlock = tryLockSessionLeaseFile(canonical);
  if (!unlock) {
    if (!base::Is(unlock.error(), ErrSessionLeaseHeld)) return base::Fail(unlock.error());
    return base::Fail(base::MakeError<SessionLeaseError>(canonical, std::move(info)));
  }
  const uint64_t owner = ++sessionLeaseOwnerSeq;
  auto lease = std::make_shared<SessionLease>(canonical, owner, std::move(*unlock));
  heldSessionLeases().Erase(canonical);
  // Replaces whatever claim another lease object of this process left for the path; that
  // object's release removes only its own entries (compare-and-delete by owner).
  claimedSessionLeases().Store(canonical, owner);
  if (base::Error err = SaveSessionLeaseInfo(canonical, newSessionLeaseInfo(canonical))) {
    lease->Release();
    return base::Fail(err);
  }
  heldSessionLeases().Store(canonical, owner);
  return lease;
}

bool sessionLeaseHeldLocally(std::string_view path) {
  return claimedSessionLeases().Has(canonicalSessionSavePath(path));
}

bool SessionLeaseHeldByCurrentRuntime(std::string_view path) {
  if (base::TrimSpace(path).empty()) return false;
  return heldSessionLeases().Has(canonicalSessionSavePath(path));
}

bool SessionLeaseHeldByOtherRuntime(std::string_view path) {
  if (base::TrimSpace(path).empty()) return false;
  const std::string canonical = canonicalSessionSavePath(path);
  if (heldSessionLeases().Has(canonical)) return false;
  auto info = LoadSessionLeaseInfo(canonical);
  if (!info) {
    if (base::ErrnoOf(info.error()) == ENOENT) return false;
    return !clearStaleRecord(canonical);
  }
  if (info->PID == ::getpid() && info->WriterID == sessionWriterID()) return false;
  return !clearStaleRecord(canonical);
}

bool SessionLeaseHeld(std::string_view path) {
  if (base::TrimSpace(path).empty()) return false;
  if (sessionLeaseHeldLocally(path)) return true;
  return SessionLeaseHeldByOtherRuntime(path);
}

}  // namespace kestovan::session
