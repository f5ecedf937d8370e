/*
 * Compares a session's messages with what is stored on disk and with the session's last recorded
 * baseline, then writes as little as that comparison permits. Control runs through saveWith: it
 * takes the locks, copies a versioned snapshot, gets a WriteDecision from checkSnapshotWrite or
 * from unchanged file stamps, turns it into a SavePlan with planSave, and executes that plan
 * through the SaveFiles callbacks. The baseline is recorded last, so a failed content write leaves
 * the previous one in place. Later saves depend on that baseline to skip work, to hash just the
 * new messages and to recognise their own content.
 */
#include "session/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "session/eventlog.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/pathkey.h"
#include "session/savelock.h"
#include "session/writer.h"
#include "store/naming.h"

namespace kestovan::session {

namespace {

// messagesHavePrefix with a field-by-field fast path: a list read back from disk mostly holds the
// very messages that were written, and comparing them costs no encoding. Unequal fields may still
// encode equally (invalid UTF-8, say), so those pairs are compared as stored.
bool havePrefix(std::span<const Message> list, std::span<const Message> prefix) {
  if (list.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (list[i] == prefix[i]) continue;
    if (!messagesEqualForStorage(list[i], prefix[i])) return false;
  }
  return true;
}

// Tries the lists as they are, then both without their leading system message, so a changed system
// prompt alone does not break the match. With list [sysB, u1, a1] and prefix [sysA, u1] the first
// comparison fails at index 0 and the second succeeds on [u1]. An empty prefix matches any list.
bool startsWithCompatible(std::span<const Message> list, std::span<const Message> prefix) {
  return havePrefix(list, prefix) ||
         havePrefix(messagesWithoutLeadingSystem(list), messagesWithoutLeadingSystem(prefix));
}

std::string parentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // A file directly under the root needs its own case: substr(0, 0) would give an empty directory
  // name.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string SessionSnapshotConflictError::Message() const {
  const std::string sentinel = ErrSessionSnapshotConflict.Message();
  if (Kind == kConflictStalePrefix) {
    return fmt::format(
        "{}: {} has {} messages at revision {}; stale snapshot has {} messages from "
        "revision {}",
        sentinel, Path, ExistingMessages, DiskRevision, SnapshotMessages, BaseRevision);
  }
  return fmt::format(
      "{}: {} diverged on disk ({} messages, revision {}) from snapshot ({} "
      "messages, revision {})",
      sentinel, Path, ExistingMessages, DiskRevision, SnapshotMessages, BaseRevision);
}

namespace {

// The shared error object is filled first and then moved into the base::Error, which carries it to
// the caller. The counts become int64_t to fit the error's fields.
base::Error makeConflict(std::string_view path, bool stale, size_t existing, size_t snapshot,
                         int64_t baseRevision, int64_t diskRevision) {
  auto err = std::make_shared<SessionSnapshotConflictError>();
  err->Path = std::string(path);
  err->Kind = std::string(stale ? kConflictStalePrefix : kConflictDiverged);
  err->ExistingMessages = static_cast<int64_t>(existing);
  err->SnapshotMessages = static_cast<int64_t>(snapshot);
  err->BaseRevision = baseRevision;
  err->DiskRevision = diskRevision;
  return base::Error(std::move(err));
}

}  // namespace

base::Error snapshotConflict(std::string_view path, std::span<const Message> disk,
                             std::span<const Message> snapshot, int64_t baseRevision,
                             int64_t diskRevision) {
  return makeConflict(path, startsWithCompatible(disk, snapshot), disk.size(), snapshot.size(),
                      baseRevision, diskRevision);
}

std::string_view saveModeName(SaveMode mode) {
  switch (mode) {
    case SaveMode::kPlain:
      return "save";
    case SaveMode::kSnapshot:
      return "snapshot";
    case SaveMode::kRewrite:
      return "rewrite";
  }
  // Reached only for a value outside the enumerators; it keeps the function from running off its
  // end.
  return "save";
}

bool ownsPersistedState(const sessionPersistState& baseline, uint64_t snapshotVersion,
                        int64_t diskRevision, std::string_view diskDigestText,
                        const Digest& digest) {
  // A baseline newer than the snapshot was recorded after that snapshot was taken, so it says
  // nothing about the content the snapshot grew from.
  if (!baseline.ok || baseline.version > snapshotVersion || baseline.digest != digest) {
    return false;
  }
  // Revision 0 stands for a ".meta" without a recorded revision, which cannot contradict the
  // baseline.
  if (!baseline.revisionKnown || diskRevision == 0 || diskRevision == baseline.revision) {
    return true;
  }
  // The revision moved, but the content may not have. With a baseline at revision 4 and the disk
  // at 5, the file still counts as owned if ".meta" names this very digest.
  return diskDigestText == digestString(digest);
}

// Works in order: find how the disk list relates to the snapshot, retry with the raw list if
// normalising hid the relation, then accept, accept as a rewrite of owned content, or refuse. It
// does no file work; the caller must have filled in the revision and digest text of an existing
// transcript.
base::Result<WriteDecision> checkSnapshotWrite(const DiskSessionState& disk,
                                               const sessionPersistState& baseline,
                                               std::string_view path,
                                               std::span<const Message> snapshot,
                                               uint64_t snapshotVersion, bool rewrite,
                                               const Digest& snapshotDigest) {
  // Without a transcript the default decision has no append and nothing persisted, which planSave
  // turns into a full write.
  if (!disk.exists) return WriteDecision{};
  const int64_t rd = disk.revision;
  const std::vector<Message>& diskList = disk.messages;
  std::span<const Message> d = diskList;
  // A disk list that the snapshot starts with is equal to it exactly when the lengths match, so
  // in the common case (the disk is a prefix) the disk is never digested.
  bool prefix = havePrefix(snapshot, d);
  std::optional<Digest> ddCache;
  if (prefix && d.size() == snapshot.size()) ddCache = snapshotDigest;
  // Digests the normalised list on first use and keeps the result. It refers to diskList rather
  // than d, so it still describes the normalised list after d is switched to raw below.
  auto diskDigest = [&] {
    if (!ddCache) ddCache = digestSessionMessages(diskList);
    return *ddCache;
  };
  const bool rawAvailable = disk.normalizedDirty && !disk.raw.empty();
  const std::vector<Message>& rawList = disk.raw;
  std::span<const Message> raw = rawList;
  Digest dr{};
  if (rawAvailable) dr = digestSessionMessages(raw);

  // For a prefix the length settles equality: 5 disk messages against a snapshot of 5 are equal,
  // against 7 they are not. Otherwise the digests decide.
  bool equal = prefix ? d.size() == snapshot.size() : diskDigest() == snapshotDigest;
  // A match that holds only without the system messages leaves prefix false, so canAppend stays
  // false and the whole content is written, including the new system message.
  bool compatible =
      equal || prefix ||
      havePrefix(messagesWithoutLeadingSystem(snapshot), messagesWithoutLeadingSystem(d));
  bool dirty = disk.normalizedDirty;
  // Normalising may have changed the list so that it no longer matches a snapshot built from the
  // raw one. If raw has 5 messages, the normalised list 4, and the snapshot starts with the raw 5
  // and adds one, d becomes raw and the append starts at 5. Clearing dirty is what permits that
  // append.
  if (!compatible && rawAvailable &&
      (dr == snapshotDigest || startsWithCompatible(snapshot, raw))) {
    d = raw;
    equal = dr == snapshotDigest;
    prefix = havePrefix(snapshot, raw);
    dirty = false;
    compatible = true;
  }
  // Either view of the file may carry the baseline's digest, since the baseline may have been
  // recorded from the list before normalising.
  auto owns = [&] {
    const Digest dd = diskDigest();
    return ownsPersistedState(baseline, snapshotVersion, rd, disk.digestText, dd) ||
           (rawAvailable && ownsPersistedState(baseline, snapshotVersion, rd, disk.digestText, dr));
  };
  if (!compatible && baseline.ok && baseline.revisionKnown && baseline.revision == rd && !equal) {
    // The file is untouched since this session's baseline and still holds its content.
    compatible = owns();
  }
  if (compatible) {
    // Here the stored revision differs from the one this session last recorded, so a compatible
    // list is not enough: appendCoversPersistedBaseline must also accept it. Equal content skips
    // this test because nothing could be lost.
    if (baseline.ok && baseline.revisionKnown && baseline.revision != rd && !equal &&
        !appendCoversPersistedBaseline(snapshot, d, baseline.digest)) {
      return base::Fail(snapshotConflict(path, d, snapshot, baseline.revision, rd));
    }
    WriteDecision out;
    out.diskRevision = rd;
    // Equal messages are not enough when normalising changed the list or the log is damaged: the
    // stored form itself still has to be rewritten.
    out.alreadyPersisted = equal && !dirty && !disk.eventLogDamaged;
    // An empty digest text does not count as a mismatch, so a ".meta" without a digest causes no
    // write here.
    out.recordRevision = out.alreadyPersisted && !disk.digestText.empty() &&
                         disk.digestText != digestString(snapshotDigest);
    out.canAppend =
        prefix && !equal && snapshot.size() > d.size() && !disk.eventLogDamaged && !dirty;
    // Counts the messages of the view chosen above, normalised or raw, because the append record
    // continues from that list.
    out.appendStart = d.size();
    out.repair = disk.eventLogDamaged;
    return out;
  }
  // Goes further than the check for an unchanged revision above: a rewrite may also replace owned
  // content when ".meta" has a different revision but the same digest. No append is offered, so
  // planSave chooses a full write.
  if (rewrite && owns()) {
    WriteDecision out;
    out.diskRevision = rd;
    out.repair = disk.eventLogDamaged;
    return out;
  }
  // A disk list of 8 messages whose first 5 are the snapshot is a stale prefix: the snapshot is
  // merely behind. Both views are tried so that normalising does not turn this into a divergence.
  const bool stale =
      startsWithCompatible(d, snapshot) || (rawAvailable && startsWithCompatible(raw, snapshot));
  return base::Fail(makeConflict(path, stale, d.size(), snapshot.size(),
                                 baseline.ok ? baseline.revision : 0, rd));
}

sessionPersistState persistState(const Session& s, std::string_view canonicalKey) {
  sessionPersistState b = s.persistedBaseline();
  // A baseline recorded for another file must not vouch for this one, so saving to a different
  // path starts without any.
  if (!b.ok || b.path != canonicalKey) return {};
  return b;
}

// Looks only at session state and reads no file. The version catches new messages, the rewrite
// counter catches rewrites not yet persisted, and the two flags catch a stored form that still
// needs repair although the messages did not change.
bool snapshotUpToDate(const Session& s, std::string_view canonicalKey) {
  const sessionPersistState b = s.persistedBaseline();
  return b.ok && b.saveVerified && b.path == canonicalKey && b.version == s.Version() &&
         b.revisionKnown && s.RewriteVersion() == s.persistedRewriteVersion() &&
         !s.normalizedDirty() && !s.eventLogDamaged();
}

// The version passed in is the snapshot's, not the session's current one. If messages arrive while
// the files are being written, Version() is already higher and the next snapshot save is not
// skipped. Starting from a fresh state also drops the stamp and hash of an earlier save, which
// would no longer describe the files.
void markPersisted(Session& s, std::string canonicalKey, uint64_t version, int64_t revision,
                   int64_t rewriteVersion, const Digest& digest) {
  sessionPersistState b;
  b.path = std::move(canonicalKey);
  b.digest = digest;
  b.version = version;
  b.revision = revision;
  b.revisionKnown = true;
  b.saveVerified = true;
  b.ok = true;
  s.setNormalizedDirty(false);
  s.setEventLogDamaged(false);
  s.markRewritePersisted(rewriteVersion);
  s.setPersistedBaseline(std::move(b));
}

void markPersistedVerified(Session& s, std::string canonicalKey, const VersionedSnapshot& snap,
                           int64_t revision, const DigestAndSize& ds, DiskStamp stamp,
                           bool logUsable, std::shared_ptr<const base::Sha256Hasher> hash) {
  markPersisted(s, std::move(canonicalKey), snap.version, revision, snap.rewriteVersion, ds.digest);
  // markPersisted has just replaced the baseline, so it is read back and extended. These extra
  // fields are what lets the next snapshot save hash and append only new messages.
  sessionPersistState b = s.persistedBaseline();
  b.stamp = std::move(stamp);
  b.count = snap.messages.size();
  b.size = ds.size;
  b.logUsable = logUsable;
  b.hash = std::move(hash);
  s.setPersistedBaseline(std::move(b));
}

// Pure choice in three steps: nothing to write, an append through the log, or a full write. An
// append with an unusable log falls through to the full write, since the transcript is then the
// only place for the new messages.
SavePlan planSave(SaveMode mode, const WriteDecision& d, const LogState& log, int64_t contentSize) {
  SavePlan plan;
  const bool oversized = log.usable && sessionEventLogOversized(log.size, contentSize);
  if (mode != SaveMode::kPlain) {
    if (d.alreadyPersisted) {
      // Nothing to write; a ".meta" naming other content gets this content's revision.
      plan.recordRevision = d.recordRevision;
      plan.writeIndex = d.recordRevision && log.usable;
      return plan;
    }
    if (d.canAppend && log.usable) {
      plan.recordRevision = true;
      plan.writeIndex = true;
      // An append record needs earlier records to continue from. An empty log has none, so its
      // first record holds the whole list while the transcript stays as it is.
      if (log.size == 0) {
        plan.log = LogWrite::kReplace;
        plan.reason = "snapshot";
      } else if (oversized) {
        // The log has outgrown the content, so it is reduced to one record and the transcript is
        // refreshed in the same save.
        plan.log = LogWrite::kCompact;
        plan.reason = "compact";
        plan.writeTranscript = true;
      } else {
        plan.log = LogWrite::kAppend;
        plan.appendStart = d.appendStart;
      }
      return plan;
    }
  }
  // Full write.
  const bool repair = mode != SaveMode::kPlain && d.repair;
  plan.reason = repair ? std::string_view("repair") : saveModeName(mode);
  plan.writeTranscript = true;
  plan.recordRevision = true;
  plan.writeIndex = log.usable;
  if (log.usable) {
    if (mode == SaveMode::kPlain) {
      // A plain save never creates an event log.
      if (log.size > 0) plan.log = LogWrite::kCompact;
    } else {
      plan.log = (repair || oversized) ? LogWrite::kCompact : LogWrite::kReplace;
    }
  }
  return plan;
}

base::Result<std::pair<int64_t, std::string>> sessionContentRevision(const std::string& path) {
  base::Result<std::optional<BranchMeta>> meta = loadBranchMetaRetry(path);
  if (!meta) return base::Fail(meta.error());
  // A missing ".meta" is an ordinary state and gives revision 0; only a failed read is an error.
  if (!*meta) return std::pair<int64_t, std::string>{0, ""};
  return std::pair{(*meta)->Revision, std::string(base::TrimSpace((*meta)->ContentDigest))};
}

base::Result<int64_t> recordSessionContentRevision(const std::string& path, int64_t base,
                                                   const Digest& d,
                                                   const SessionMetaFields* fields) {
  base::Result<std::optional<BranchMeta>> meta = loadBranchMetaRetry(path);
  if (!meta) return base::Fail(meta.error());
  BranchMeta record;
  if (*meta) {
    // Starting from the stored record keeps the fields this save does not set.
    record = std::move(**meta);
  } else {
    record.ID = BranchID(path);
  }
  // Going above both values keeps revisions rising even if ".meta" changed since base was read:
  // stored 7 with base 5 gives 8, stored 3 with base 5 gives 6.
  record.Revision = std::max(record.Revision, base) + 1;
  record.ContentDigest = digestString(d);
  record.WriterID = sessionWriterID();
  if (fields) applySessionMetaFields(record, *fields);
  // Taken before the record is moved away; it is the answer if the reread below finds no positive
  // revision.
  const int64_t computed = record.Revision;
  if (base::Error err = saveBranchMeta(path, fields && fields->Touch, std::move(record))) {
    return base::Fail(err);
  }
  // Read back because the stored result may differ from the record handed over, and the baseline
  // must hold the revision that is really on disk.
  base::Result<std::optional<BranchMeta>> after = loadBranchMetaRetry(path);
  if (!after) return base::Fail(after.error());
  if (*after && (*after)->Revision > 0) return (*after)->Revision;
  return computed;
}

base::Error writeSessionMessages(const std::string& path, std::span<const Message> msgs) {
  const std::string dir = parentDir(path);
  // One generator per thread, so concurrent saves to different paths need no lock around it.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  fileutil::Fd fd;
  for (int attempt = 0; attempt < 16 && !fd; attempt++) {
    tmp = fmt::format("{}/.session.{}.tmp", dir, rng() % 10000000000ULL);
    // O_EXCL makes an existing name fail instead of being opened, so two writers cannot share a
    // temporary file. A taken name leads to another try, up to 16; any other error ends the loop
    // at once.
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return base::Errorf("create session tmp: {}", base::ErrnoError("open " + tmp));
  // Used for every failure while the file is being filled: closes the descriptor and removes the
  // temporary file, leaving the transcript as it was.
  auto fail = [&](base::Error err) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return err;
  };
  // One buffer, written in large pieces: transcripts with inline images run to many megabytes.
  std::string buf;
  constexpr size_t kChunk = 1 << 20;
  // write may take fewer bytes than asked or be interrupted by a signal, so the loop advances by
  // what was accepted and retries on EINTR. The buffer is cleared only once all of it is written.
  auto flush = [&]() -> base::Error {
    size_t off = 0;
    while (off < buf.size()) {
      const ssize_t n = ::write(fd.get(), buf.data() + off, buf.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("write " + tmp);
      }
      off += static_cast<size_t>(n);
    }
    buf.clear();
    return {};
  };
  for (const Message& m : msgs) {
    provider::AppendMessage(buf, m);
    buf += '\n';
    // Checked after a whole message, so a single large message can push the buffer well past 1 MiB
    // before it is written.
    if (buf.size() >= kChunk) {
      if (base::Error err = flush()) return fail(err);
    }
  }
  if (base::Error err = flush()) return fail(err);
  // The mode given to open is reduced by the umask; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(base::ErrnoError("chmod " + tmp));
  // The data must reach the disk before the move; otherwise a crash could leave the transcript's
  // name on an incomplete file.
  if (::fsync(fd.get()) != 0) return fail(base::ErrnoError("fsync " + tmp));
  if (fd.Close() != 0) return fail(base::ErrnoError("close " + tmp));
  if (base::Error err = fileutil::ReplaceFile(base::Background(), tmp, path)) {
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

base::Error saveWith(Session& s, const std::string& path, SaveMode mode, const SaveFiles& files,
                     const SessionMetaFieldsFunc& fields) {
  // A path of nothing but whitespace is refused before any lock is taken or directory created.
  if (path.find_first_not_of(" \t\r\n") == std::string::npos) {
    return base::NewError("empty session path");
  }
  // Released in reverse order: the file lock first.
  const base::Releaser pathLock = files.lockPath(path);
  if (base::Error err = fileutil::MkdirAll(parentDir(path), 0755)) {
    return base::Errorf("create session dir: {}", err);
  }
  base::Result<base::Releaser> fileLock = files.lockFile(path);
  if (!fileLock) return base::Errorf("lock session file: {}", fileLock.error());

  const std::string key = files.canonicalKey(path);
  auto updateMeta = [&](const SharedMessages& saved) -> base::Error {
    if (!fields || !files.updateMeta) return {};
    return files.updateMeta(path, fields(saved));
  };
  // Tested under both locks. Only snapshot mode may stop here; a rewrite or plain save goes on to
  // the files. The ".meta" fields are still updated, as they can change without a new message.
  if (mode == SaveMode::kSnapshot && snapshotUpToDate(s, key)) return updateMeta(s.Snapshot());

  // Everything below uses this one copy, so messages added to the session meanwhile wait for the
  // next save. The span points into snap, which must stay alive until the function returns.
  const VersionedSnapshot snap = s.snapshotWithVersion();
  const std::span<const Message> list = static_cast<const std::vector<Message>&>(snap.messages);

  // A snapshot save after this session's own verified save, with only messages appended since,
  // finds the files as that save left them when their stamps and the ".meta" revision are
  // unchanged: no other writer touched them (every writer records a new revision, and a
  // transcript is replaced through a new file). Then neither the transcript nor the log is read,
  // and only the new messages are hashed.
  const sessionPersistState baseline = persistState(s, key);
  // Each condition rules out a change that the hash of the earlier messages would miss:
  // nonAppendVersion covers edits other than appends, the count a shorter list, the rewrite
  // counter a rewrite. A missing hash or stamp means there is nothing to continue from.
  const bool appendedOnly = mode == SaveMode::kSnapshot && files.stampDisk && baseline.ok &&
                            baseline.saveVerified && baseline.revisionKnown && baseline.hash &&
                            baseline.stamp.valid && snap.nonAppendVersion <= baseline.version &&
                            list.size() >= baseline.count &&
                            snap.rewriteVersion == s.persistedRewriteVersion() &&
                            !s.normalizedDirty() && !s.eventLogDamaged();
  auto hash = std::make_shared<base::Sha256Hasher>();
  DigestAndSize ds;
  if (appendedOnly) {
    *hash = *baseline.hash;
    // Continues from a copy, so the hash state shared with the baseline stays as it was. With 40
    // messages in the baseline and 43 now, only the last 3 are hashed, while the digest and size
    // cover all 43.
    ds = continueDigestAndSizeSessionMessages(*hash, baseline.size, list.subspan(baseline.count));
  } else {
    ds = continueDigestAndSizeSessionMessages(*hash, 0, list);
  }
  bool unchanged = false;
  // The stamp covers the transcript and the log but not ".meta", so the revision is read as well
  // before the files count as unchanged.
  if (appendedOnly && files.stampDisk(path) == baseline.stamp) {
    auto rev = files.readRevision(path);
    if (!rev) return rev.error();
    unchanged = rev->first == baseline.revision;
  }

  base::Result<LogState> log =
      LogState{.usable = baseline.logUsable, .size = baseline.stamp.log.size};
  // Comes before loadDisk so that the log's tail is repaired by the time the load replays it.
  if (!unchanged) log = files.prepareLog(path);
  if (!log) return log.error();

  WriteDecision decision;
  if (unchanged) {
    // Builds by hand what the comparison would have found: with 40 messages stored and 43 in the
    // list, an append from 40; with equal counts, nothing to write.
    decision.diskRevision = baseline.revision;
    decision.appendStart = baseline.count;
    decision.alreadyPersisted = list.size() == baseline.count;
    decision.canAppend = list.size() > baseline.count;
  } else if (mode != SaveMode::kPlain) {
    base::Result<DiskSessionState> disk = files.loadDisk(path);
    if (!disk) return disk.error();
    if (disk->exists) {
      auto rev = files.readRevision(path);
      if (!rev) return rev.error();
      disk->revision = rev->first;
      disk->digestText = rev->second;
    }
    base::Result<WriteDecision> checked =
        checkSnapshotWrite(*disk, persistState(s, key), path, list, snap.version,
                           mode == SaveMode::kRewrite, ds.digest);
    if (!checked) return checked.error();
    decision = *checked;
  } else {
    // A plain save compares nothing but still needs the stored revision, as the base for the log
    // record and for the next revision.
    auto rev = files.readRevision(path);
    if (!rev) return rev.error();
    decision.diskRevision = rev->first;
  }

  const SavePlan plan = planSave(mode, decision, *log, ds.size);
  const int64_t rd = decision.diskRevision;
  base::Error err;
  switch (plan.log) {
    case LogWrite::kNone:
      break;
    case LogWrite::kReplace:
      err = files.appendReplace(path, list, rd, plan.reason, ds.digest);
      break;
    case LogWrite::kAppend:
      err = files.appendMessages(path, plan.appendStart, list.subspan(plan.appendStart), rd,
                                 ds.digest);
      break;
    case LogWrite::kCompact:
      err = files.compactLog(path, list, rd, plan.reason, ds.digest);
      break;
  }
  // An error here or in the transcript or revision step returns before the baseline is updated, so
  // the session does not take the new content for persisted.
  if (err) return err;
  if (plan.writeTranscript) {
    if (base::Error werr = files.writeMessages(path, list)) return werr;
  }
  // Stays at the disk's revision when the plan records none.
  int64_t revision = rd;
  base::Error metaErr;
  if (plan.recordRevision) {
    std::optional<SessionMetaFields> recorded;
    if (fields) recorded = fields(snap.messages);
    base::Result<int64_t> nr =
        files.recordRevision(path, rd, ds.digest, recorded ? &*recorded : nullptr);
    if (!nr) return nr.error();
    revision = *nr;
  } else {
    // The content is saved either way; the error is reported once the baseline is recorded.
    metaErr = updateMeta(snap.messages);
  }
  // Follows the revision record because the index carries the new revision.
  if (plan.writeIndex) {
    if (base::Error ierr = files.writeIndex(path, list, revision, ds.digest)) {
      // The index is only a hint for the tail check; the content is saved.
      base::log::Warn("session: keeping save after event index write failure",
                      {{"path", path}, {"err", ierr}});
    }
  }
  // The stamp is taken after the last write and still under the locks, so it describes the files
  // exactly as this save left them. A plain save stores no stamp, so a later snapshot save with
  // new messages reads the disk.
  if (files.stampDisk && mode != SaveMode::kPlain) {
    markPersistedVerified(s, key, snap, revision, ds, files.stampDisk(path), log->usable,
                          std::move(hash));
  } else {
    markPersisted(s, key, snap.version, revision, snap.rewriteVersion, ds.digest);
  }
  // The caller can get an error although the content is saved. Repeating a snapshot save then
  // takes the shortcut above and retries just the ".meta" fields, provided nothing else changed.
  return metaErr;
}

namespace {

// The transcript as a load reads it: replayed from a usable log and normalised. The per-path
// mutex is held by the save.
base::Result<DiskSessionState> loadDiskSession(const std::string& path) {
  base::Result<std::shared_ptr<Session>> loaded = loadSessionUnlocked(path);
  DiskSessionState disk;
  if (!loaded) {
    // Only a missing file counts as a first save. Any other load error stops the save, so a
    // transcript that could not be read is not overwritten as if it were absent.
    if (base::ErrnoOf(loaded.error()) == ENOENT) return disk;
    return base::Fail(loaded.error());
  }
  const Session& s = **loaded;
  disk.exists = true;
  disk.messages = s.Snapshot();
  disk.normalizedDirty = s.normalizedDirty();
  if (disk.normalizedDirty) disk.raw = s.rawMessages();
  disk.eventLogDamaged = s.eventLogDamaged();
  return disk;
}

base::Result<LogState> prepareEventLog(const std::string& path) {
  base::Result<sessionEventLogProbe> probe = probeSessionEventLog(path);
  if (!probe) return base::Fail(probe.error());
  if (probe->NewerSchema)
    return base::Fail(newerSessionEventSchemaError(path, probe->SchemaVersion));
  LogState log{.usable = probe->Usable, .size = probe->Size};
  // An unusable log is left untouched, and an empty one has no tail to repair.
  if (!log.usable || log.size == 0) return log;
  if (base::Error err = repairSessionEventLogTail(path)) {
    return base::Fail(base::Errorf("repair session event log: {}", err));
  }
  // The repair may have changed the file's length, and planSave relies on the real size to choose
  // between a first record, an append and a compaction.
  log.size = sessionEventLogSize(path);
  return log;
}

}  // namespace

FileStamp stampSessionFile(const std::string& path) {
  struct stat st {};
  FileStamp out;
  // Any stat failure, not just a missing file, yields the default stamp with exists false.
  if (::stat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.ino = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<int64_t>(st.st_size);
  out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The change time also moves when a file is altered and its modification time set back, which
  // size and mtime alone would miss. Both times are combined into nanoseconds: 2 s and 5 ns give
  // 2000000005.
  out.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return out;
}

DiskStamp stampSessionFiles(const std::string& path) {
  // valid separates a stamp really taken from the default one in a baseline, even when neither
  // file exists.
  return {.valid = true,
          .transcript = stampSessionFile(path),
          .log = stampSessionFile(store::SessionEventLog(path))};
}

SaveFiles DefaultSaveFiles() {
  SaveFiles f;
  f.lockPath = [](const std::string& path) { return lockSessionSavePath(path); };
  f.lockFile = [](const std::string& path) { return lockSessionFile(base::Background(), path); };
  f.canonicalKey = [](const std::string& path) { return canonicalSessionSavePath(path); };
  f.loadDisk = loadDiskSession;
  f.readRevision = sessionContentRevision;
  f.recordRevision = [](const std::string& path, int64_t base, const Digest& d,
                        const SessionMetaFields* fields) {
    return recordSessionContentRevision(path, base, d, fields);
  };
  f.updateMeta = [](const std::string& path, const SessionMetaFields& fields) {
    return updateSessionMetaLocked(path, fields);
  };
  f.prepareLog = prepareEventLog;
  f.appendReplace = [](const std::string& path, std::span<const Message> msgs, int64_t base,
                       std::string_view reason, const Digest& d) {
    return appendSessionReplaceEvent(path, msgs, base, reason, d);
  };
  f.appendMessages = [](const std::string& path, size_t start, std::span<const Message> added,
                        int64_t base, const Digest& d) {
    return appendSessionAppendEvent(path, static_cast<int64_t>(start), added, base, d);
  };
  f.compactLog = [](const std::string& path, std::span<const Message> msgs, int64_t base,
                    std::string_view reason, const Digest& d) {
    return compactSessionEventLog(path, msgs, base, reason, d);
  };
  f.writeIndex = [](const std::string& path, std::span<const Message> msgs, int64_t revision,
                    const Digest& d) { return writeSessionEventIndex(path, msgs, revision, d); };
  f.writeMessages = writeSessionMessages;
  f.stampDisk = stampSessionFiles;
  return f;
}

namespace {
const SaveFiles& defaultFiles() {
  // Built on first use and then shared; C++ guarantees that concurrent first calls initialise it
  // once.
  static const SaveFiles files = DefaultSaveFiles();
  return files;
}
}  // namespace

base::Error SaveSnapshot(Session& s, const std::string& path) {
  // No fields function is passed, so these three entry points record revisions but leave the other
  // ".meta" fields to saveWith's direct callers.
  return saveWith(s, path, SaveMode::kSnapshot, defaultFiles());
}

base::Error SaveRewrite(Session& s, const std::string& path) {
  return saveWith(s, path, SaveMode::kRewrite, defaultFiles());
}

base::Error Save(Session& s, const std::string& path) {
  return saveWith(s, path, SaveMode::kPlain, defaultFiles());
}

}  // namespace kestovan::session
