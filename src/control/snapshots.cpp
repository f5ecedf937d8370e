/*
 * Writes the controller's conversation to its session file and settles the case where the file no
 * longer matches what this process last knew. Timer, step and turn-end saves pass through
 * snapshot(), which holds snapshot_mu_ throughout, reads the path and model under c_.mu_, saves,
 * and then writes the guardian, recovery and meta data. A conflict goes to
 * recoverSnapshotConflict(), which may swap the session or rebind the path, so snapshot() reads
 * both again afterwards. replaceAfterCancel() takes the same lock but saves by a shorter route. An
 * adopt put off during a turn is remembered in adopt_deferred_ until snapshotActivityIfChanged()
 * clears it.
 */
#include "control/snapshots.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "base/json.h"
#include "base/log.h"
#include "base/unicode.h"
#include "control/controller.h"
#include "control/sidefiles.h"
#include "session/list.h"
#include "session/load.h"
#include "session/meta.h"

namespace kestovan::control {

namespace {

// Kept as a plain nanosecond count so that the setter and a starting autosave task can use it from
// different threads without a lock.
std::atomic<int64_t> snapshotsAutosaveNanos{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultAutosaveInterval).count()};

constexpr std::string_view kSnapshotsShutdownReason = "shutdown session file lock timeout";

std::string snapshotsTrim(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Null when err carries no conflict details, for instance for a lock timeout; callers test for
// that.
const session::SessionSnapshotConflictError* snapshotsConflict(const base::Error& err) {
  return base::As<session::SessionSnapshotConflictError>(err);
}

}  // namespace

// Stores d unchecked, even zero or negative; autosave() replaces such a value with the default
// when it starts.
void SetAutosaveInterval(base::Duration d) {
  snapshotsAutosaveNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

base::Duration AutosaveInterval() {
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::nanoseconds(snapshotsAutosaveNanos.load()));
}

// "/s/a.jsonl" and "/s/a" both give "/s/a.conflicts.jsonl": the suffix is cut when present and
// nothing else of the path changes.
std::string snapshotConflictLogPath(std::string_view sessionPath) {
  std::string_view stem = sessionPath;
  if (stem.ends_with(".jsonl")) stem.remove_suffix(6);
  return std::string(stem) + ".conflicts.jsonl";
}

std::string snapshotConflictLine(base::Time at, std::string_view sessionPath, std::string_view mode,
                                 std::string_view outcome, const base::Error& err,
                                 bool existingRecovery, std::string_view recoveryPath) {
  // Written by hand over the JSON writer's string form: a fixed, flat record.
  std::string out = "{";
  // Starts a field. The record opens as "{", one character long, so the first key sees size 1 and
  // gets no comma, while later keys see more and do.
  auto key = [&](std::string_view k) {
    if (out.size() > 1) out += ',';
    base::AppendJsonString(out, k);
    out += ':';
  };
  auto str = [&](std::string_view k, std::string_view v) {
    key(k);
    base::AppendJsonString(out, v);
  };
  // Leaves out a zero, so in the log an absent count and a count of 0 look the same.
  auto num = [&](std::string_view k, int64_t v) {
    if (v == 0) return;
    key(k);
    out += std::to_string(v);
  };
  str("at", base::FormatRfc3339Local(at));
  str("branch_id", session::BranchID(sessionPath));
  str("mode", mode);
  str("outcome", outcome);
  // An error without conflict details, such as a lock timeout at shutdown, yields a line that has
  // no kind, message counts or revisions.
  if (const auto* c = snapshotsConflict(err)) {
    if (!c->Kind.empty()) str("kind", c->Kind);
    num("disk_messages", c->ExistingMessages);
    num("snapshot_messages", c->SnapshotMessages);
    num("base_revision", c->BaseRevision);
    num("disk_revision", c->DiskRevision);
  }
  if (!recoveryPath.empty()) {
    str("recovery_branch_id", session::BranchID(recoveryPath));
    // Written just for true: a reader must take a missing "existing_recovery" as false.
    if (existingRecovery) {
      key("existing_recovery");
      out += "true";
    }
  }
  return out + "}";
}

sessionSnapshots::sessionSnapshots(Controller& c, base::Clock& clock,
                                   session::SessionFileLockTiming lockTiming)
    : c_(c), clock_(clock), files_(session::DefaultSaveFiles()) {
  // The clock is captured by reference and must outlive this saver; lockTiming is copied because
  // the parameter is gone once the constructor returns. The background context means that
  // cancelling a turn does not cut short the wait for the file lock.
  files_.lockFile = [&clock, lockTiming](const std::string& path) {
    return session::lockSessionFile(base::Background(), path, clock, lockTiming);
  };
}

// ---- The autosave task and the turn's way out ---------------------------------------------------

void sessionSnapshots::autosave(const base::Context& ctx) {
  base::Duration every = AutosaveInterval();
  // A zero interval would turn the loop below into back-to-back saves, so it falls back to the
  // default.
  if (every <= base::Duration::zero()) every = kDefaultAutosaveInterval;
  // A sleep per tick: the next one starts after a save ends, so slow saves never pile up.
  while (!clock_.Sleep(ctx, every)) {
    // The context can be cancelled just as a sleep runs out; this check keeps that tick from
    // starting one more save.
    if (ctx.Err()) return;
    // Waits for a later tick, as a path may be bound by then. Calling snapshot() without one would
    // log a warning on every tick once the session has content.
    if (snapshotsTrim(c_.SessionPath()).empty()) continue;
    if (auto err = snapshot(false, false, false, true)) {
      base::log::Warn("controller: mid-turn snapshot", {{"err", err}});
    }
  }
}

// start is a message count to compare with the present one: with start 4, a count of 4 has nothing
// new and returns, while 6 saves. The save runs without deferAdopt, so a conflict found here may
// swap the session at once.
void sessionSnapshots::snapshotActivityIfChanged(int64_t start) {
  if (snapshotsTrim(c_.SessionPath()).empty()) return;
  // Reads and clears the flag in one step. A deferred adopt forces the save even if no message was
  // added, because this is the save that carries the adopt out. The flag survives when the path is
  // empty, since that return comes first.
  const bool deferred = adopt_deferred_.exchange(false);
  if (!deferred && start >= c_.messageCount()) return;
  if (auto err = snapshot(true, false, false)) {
    base::log::Warn("controller: activity snapshot", {{"err", err}});
  }
}

void sessionSnapshots::saveStep() {
  // A deferred adopt replaces the turn's transcript at its end; saving until then only repeats
  // the conflict.
  if (adopt_deferred_.load() || !c_.executor_) return;
  if (snapshotsTrim(c_.SessionPath()).empty()) return;
  // Compares before taking snapshot_mu_, so an unchanged session costs no wait behind a save in
  // progress.
  if (savedAsIs(c_.executor_->Session())) return;
  // Stamped like the end of a turn: after a crash the session still lists by its last work.
  if (auto err = snapshot(true, false, false, true)) {
    base::log::Warn("controller: step snapshot", {{"err", err}});
  }
}

// Tells whether s still is what the last noted save wrote. A null session counts as saved, as
// there is nothing to write. The weak pointer does not keep an old session alive, and once that
// one is gone it locks to null, so a new session allocated at the same address is not mistaken for
// it.
bool sessionSnapshots::savedAsIs(const std::shared_ptr<session::Session>& s) {
  if (!s) return true;
  std::lock_guard lock(saved_mu_);
  return saved_session_.lock() == s && saved_version_ == s->Version();
}

// version is the one the caller read before its save, not the current one. Both fields change
// under one lock, so savedAsIs() cannot pair a new session with an old version.
void sessionSnapshots::noteSaved(const std::shared_ptr<session::Session>& s, uint64_t version) {
  std::lock_guard lock(saved_mu_);
  saved_session_ = s;
  saved_version_ = version;
}

// ---- The save -----------------------------------------------------------------------------------

base::Error sessionSnapshots::save(session::Session& s, const std::string& path,
                                   session::SaveMode mode,
                                   const session::SessionMetaFieldsFunc& fields) {
  // Takes no lock on the saver: the callers already hold snapshot_mu_, which is not recursive.
  // files_ brings in the session file lock with this controller's timing.
  return session::saveWith(s, path, mode, files_, fields);
}

base::Error sessionSnapshots::snapshot(bool activity, bool rewrite, bool shutdown,
                                       bool deferAdopt) {
  // Held to the end, through recovery too. Helpers called from here must not lock it again, and
  // c_.mu_ is taken in short blocks that end before any file is written.
  std::lock_guard snap(snapshot_mu_);
  std::string path;
  std::string model;
  {
    std::lock_guard lock(c_.mu_);
    path = c_.session_path_;
    model = c_.model_ref_;
  }
  // No executor, no session or no content counts as success, because there is nothing to lose.
  if (!c_.executor_) return {};
  std::shared_ptr<session::Session> s = c_.executor_->Session();
  if (!s || !s->HasContent()) return {};
  // Refused before the save, so whatever the file holds stays as it is.
  if (!s->HasSystemMessage()) {
    base::log::Warn("controller: refusing to snapshot session with content but no system message",
                    {{"label", c_.label_},
                     {"session_dir", c_.session_dir_},
                     {"message_count", static_cast<int64_t>(s->Len())}});
    return ErrSnapshotNoSystemMessage;
  }
  if (snapshotsTrim(path).empty()) {
    base::log::Warn(
        "controller: session has content but no session path; conversation will not be persisted",
        {{"label", c_.label_}, {"session_dir", c_.session_dir_}});
    return ErrSnapshotNoSessionPath;
  }

  // Read before the save: a message added meanwhile only makes the next step save again.
  const std::shared_ptr<session::Session> saving = s;
  const uint64_t version = s->Version();
  // The ".meta" fields go with the save's own ".meta" write, from the list it saved.
  auto fields = [&](const provider::SharedMessages& saved) {
    auto [preview, turns] = sessionPreview(saving, saved);
    return session::SessionMetaFields{
        .Model = model, .Preview = std::move(preview), .Turns = turns, .Touch = activity};
  };
  // The session can demand a rewrite by itself, whatever the caller asked for.
  bool rewriteMode = rewrite || s->NeedsRewriteSave();
  base::Error err = save(
      *s, path, rewriteMode ? session::SaveMode::kRewrite : session::SaveMode::kSnapshot, fields);
  // The flag is asked again because the session may have been rewritten after the check above. The
  // append-style save then conflicts, and one retry in rewrite mode is tried before the conflict
  // is treated as another writer's.
  if (!rewriteMode && base::Is(err, session::ErrSessionSnapshotConflict) && s->NeedsRewriteSave()) {
    rewriteMode = true;
    err = save(*s, path, session::SaveMode::kRewrite, fields);
  }
  // Only a save that failed leaves ".meta" to the update below (the recovery may change the path
  // and the session).
  const bool metaSaved = !err;

  // At shutdown there may be no later save, so a busy session file leads to a recovery copy.
  // Outside shutdown the lock error is returned below and a later save can try again.
  if (err && shutdown && base::Is(err, session::ErrSessionFileLockHeld)) {
    auto recovered = recoverShutdownSnapshot(path, err);
    if (!recovered) return recovered.error();
    path = *recovered;
    s = c_.executor_->Session();
    // Cleared so that the conflict branch is skipped; metaSaved stays false, so the meta update
    // below runs for the new path.
    err = {};
  }
  if (err) {
    if (!base::Is(err, session::ErrSessionSnapshotConflict)) return err;
    auto [next, result, rerr] = recoverSnapshotConflict(path, err, rewriteMode, deferAdopt);
    if (rerr) {
      // Resolving the conflict can run into the file lock as well. At shutdown that ends in a
      // recovery copy too, instead of an error.
      if (!shutdown || !base::Is(rerr, session::ErrSessionFileLockHeld)) return rerr;
      auto recovered = recoverShutdownSnapshot(path, rerr);
      if (!recovered) return recovered.error();
      next = *recovered;
    } else if (result == snapshotRecovery::kNone) {
      // Nothing was written: the adopt was deferred or the disk transcript could not be loaded.
      // Returning before noteSaved() keeps the session marked as unsaved, though the caller sees
      // success.
      return {};
    }
    path = next;
    s = c_.executor_->Session();
  }

  std::string guardianPath;
  {
    std::lock_guard lock(c_.mu_);
    guardianPath = c_.guardian_path_;
  }
  if (!snapshotsTrim(guardianPath).empty()) {
    // A failed guardian save is logged and does not fail the snapshot.
    if (base::Error gerr = c_.guardian_->save(guardianPath)) {
      base::log::Warn("controller: guardian snapshot", {{"err", gerr}});
    }
  }
  // Gets the path that recovery settled on, which may differ from the one read at the top.
  c_.recovery_->saveRecoveryState(path);
  base::Error merr;
  if (!metaSaved) {
    auto [preview, turns] = sessionPreview(s, s->Snapshot());
    merr = session::UpdateSessionMeta(path, model, preview, turns, activity);
  }
  // If version 12 was read and a message arrived during the save, 12 is noted while the session is
  // at 13, so the next step saves again. An adopted session is a different object and is not
  // noted, as version belongs to the old one.
  if (!merr && s == saving) noteSaved(s, version);
  return merr;
}

void sessionSnapshots::replaceAfterCancel(std::vector<provider::Message> msgs) {
  std::lock_guard snap(snapshot_mu_);
  if (!c_.executor_) return;
  std::shared_ptr<session::Session> s = c_.executor_->Session();
  if (!s) return;
  s->Rewrite(std::move(msgs));
  c_.executor_->RebuildTodoState();
  std::string path;
  {
    std::lock_guard lock(c_.mu_);
    path = c_.session_path_;
  }
  if (snapshotsTrim(path).empty()) return;
  // Rewrite mode, because the list was replaced and need not extend what the file holds.
  base::Error err = save(*s, path, session::SaveMode::kRewrite);
  if (err && base::Is(err, session::ErrSessionSnapshotConflict)) {
    // The turn is over, so an adopt is not deferred; it then puts the disk transcript in place of
    // msgs.
    auto [next, result, rerr] = recoverSnapshotConflict(path, err, true, false);
    if (rerr) {
      base::log::Warn("controller: post-cancel transcript recovery", {{"err", rerr}});
    } else if (result == snapshotRecovery::kNone) {
      base::log::Warn("controller: post-cancel transcript dropped after conflict",
                      {{"path", path}});
    }
  } else if (err) {
    base::log::Warn("controller: post-cancel transcript flush", {{"err", err}});
  }
}

std::pair<std::string, int64_t> sessionSnapshots::sessionPreview(
    const std::shared_ptr<session::Session>& s, const provider::SharedMessages& msgs) {
  // Version and list are read apart; a message added between them only makes the cache miss.
  const int64_t rewriteVersion = s->RewriteVersion();
  // Constant while messages are appended: version 10 with 8 messages gives 2, and after two
  // appends 12 with 10 still gives 2, so just the last two are scanned. Any other change of
  // version or length shifts the difference and drops the cache.
  const int64_t versionMinusLen =
      static_cast<int64_t>(s->Version()) - static_cast<int64_t>(msgs.size());
  previewCache& c = preview_;
  // The scanned bound also protects the subtraction below, which is unsigned and would wrap if the
  // list were shorter than what was already scanned.
  const bool valid = c.session.lock() == s && c.rewriteVersion == rewriteVersion &&
                     c.versionMinusLen == versionMinusLen && c.scanned <= msgs.size();
  if (!valid)
    c = previewCache{
        .session = s, .rewriteVersion = rewriteVersion, .versionMinusLen = versionMinusLen};
  const std::span<const provider::Message> tail(msgs.get().data() + c.scanned,
                                                msgs.size() - c.scanned);
  // Turns count message by message, and the preview is the first turn's: both extend.
  session::SessionPreviewText more = session::SessionPreviewFromMessages(tail);
  // Taken anew until a turn has been counted, then kept. A first scan that sees just a system
  // message leaves turns at 0, and the next scan supplies the preview.
  if (c.turns == 0) c.preview = more.Preview;
  c.turns += more.Turns;
  c.scanned = msgs.size();
  return {c.preview, c.turns};
}

// ---- Conflict recovery --------------------------------------------------------------------------

session::BranchMeta sessionSnapshots::recoveryMeta(const std::string& path, std::string_view reason,
                                                   std::string_view mode) {
  if (!c_.session_recovery_meta_) return {};
  return c_.session_recovery_meta_(
      {.OriginalPath = path, .Reason = std::string(reason), .Mode = std::string(mode)});
}

// Returns the path to go on with, what was done, and an error. kNone with an error means recovery
// failed; kNone without one means nothing was saved or swapped. Needs snapshot_mu_ held. The order
// is: adopt if the disk merely continues ours, else fork, and let the fork's error choose between
// a forced save and an adopt.
std::tuple<std::string, snapshotRecovery, base::Error> sessionSnapshots::recoverSnapshotConflict(
    const std::string& path, const base::Error& saveErr, bool rewrite, bool deferAdopt) {
  if (!c_.executor_ || snapshotsTrim(path).empty()) {
    return {path, snapshotRecovery::kNone, saveErr};
  }
  const std::string mode = rewrite ? "rewrite" : "snapshot";
  // Without conflict details the kind is empty and the counts are 0, so the stale-prefix route is
  // skipped and a fork is tried.
  const auto* conflict = snapshotsConflict(saveErr);
  const std::string kind = conflict ? conflict->Kind : "";
  const int64_t diskMessages = conflict ? conflict->ExistingMessages : 0;
  const int64_t snapMessages = conflict ? conflict->SnapshotMessages : 0;
  const int64_t baseRev = conflict ? conflict->BaseRevision : 0;
  const int64_t diskRev = conflict ? conflict->DiskRevision : 0;
  // The attributes of every conflict warning (snapshotConflictLogAttrs), plus the copy of a fork.
  auto warn = [&](std::string_view msg, std::string_view recovery = "", bool existing = false) {
    if (recovery.empty()) {
      base::log::Warn(msg, {{"path", path},
                            {"mode", mode},
                            {"kind", kind},
                            {"disk_messages", diskMessages},
                            {"snapshot_messages", snapMessages},
                            {"base_revision", baseRev},
                            {"disk_revision", diskRev}});
      return;
    }
    base::log::Warn(msg, {{"path", path},
                          {"mode", mode},
                          {"kind", kind},
                          {"disk_messages", diskMessages},
                          {"snapshot_messages", snapMessages},
                          {"base_revision", baseRev},
                          {"disk_revision", diskRev},
                          {"recovery", recovery},
                          {"existing", existing}});
  };
  auto deferred = [&] {
    // From here saveStep() returns early, until snapshotActivityIfChanged() clears the flag and
    // saves with adopting allowed.
    adopt_deferred_.store(true);
    warn("controller: snapshot conflict; adopting deferred to the end of the turn");
    return std::tuple{path, snapshotRecovery::kNone, base::Error()};
  };

  // The file holds our messages and more, say our 8 followed by 2 others, so adopting loses
  // nothing local. If the file cannot be loaded, control falls through to the fork.
  if (conflict && conflict->Kind == session::kConflictStalePrefix) {
    if (deferAdopt) return deferred();
    if (adoptDiskSession(path)) {
      appendSnapshotConflictDiagnostic(path, mode, "adopted_newer_disk_transcript", saveErr, false,
                                       "");
      warn("controller: snapshot conflict; adopted newer disk transcript");
      notice("session changed on disk; adopted the newer transcript");
      return {path, snapshotRecovery::kAdopted, {}};
    }
  }

  const std::string reason = rewrite ? "rewrite conflict" : "snapshot conflict";
  session::RecoveryBranchOptions opts;
  opts.OriginalPath = path;
  opts.Reason = reason;
  opts.BranchMeta = recoveryMeta(path, reason, mode);
  auto branch = session::SaveRecoveryBranch(*c_.executor_->Session(), opts);
  if (branch) {
    // By now the copy is on disk; an error here skips the log line and the notice.
    if (auto err = commitRecoveredSession(path, reason, *branch)) {
      return {path, snapshotRecovery::kNone, err};
    }
    appendSnapshotConflictDiagnostic(path, mode, "forked_recovery_branch", saveErr,
                                     branch->Existing, branch->Path);
    warn("controller: snapshot conflict; forked recovery branch", branch->Path, branch->Existing);
    notice("session changed on disk; unsaved local transcript was saved as a conflict copy");
    return {branch->Path, snapshotRecovery::kForked, {}};
  }

  const base::Error& ferr = branch.error();
  if (base::Is(ferr, session::ErrSessionRecoveryChainDepth)) {
    // By design this drops what the other writer added: the chain of copies ends here.
    if (auto err = save(*c_.executor_->Session(), path, session::SaveMode::kPlain)) {
      return {path, snapshotRecovery::kNone,
              base::Errorf("recovery chain depth exceeded; force save failed: {}", err)};
    }
    // The path is passed as the recovery path too, so in this record "recovery_branch_id" equals
    // "branch_id".
    appendSnapshotConflictDiagnostic(path, mode, "recovery_depth_cap_force_saved", saveErr, false,
                                     path);
    warn(
        "controller: snapshot conflict; recovery depth cap reached, force-saved onto current "
        "branch");
    emitRecoveryDepthCapNotice(path);
    return {path, snapshotRecovery::kForceSaved, {}};
  }
  if (!base::Is(ferr, session::ErrSessionRecoveryNotNeeded)) {
    return {path, snapshotRecovery::kNone,
            base::Errorf("recover stale session snapshot: {}", ferr)};
  }

  // What remains is the answer that no copy is needed, known just after the fork was attempted. A
  // running turn still must not have its session swapped, hence the second deferral.
  if (deferAdopt) return deferred();
  if (adoptDiskSession(path)) {
    appendSnapshotConflictDiagnostic(path, mode, "recovery_not_needed_adopted_disk_transcript",
                                     saveErr, false, "");
    warn("controller: snapshot conflict; recovery not needed, adopted disk transcript");
    notice("session changed on disk; adopted the newer transcript (local changes already covered)");
    return {path, snapshotRecovery::kAdopted, {}};
  }
  // The local transcript stays in memory and no notice is sent, since nothing changed for the
  // user. The missing error makes snapshot() return without noting a save.
  appendSnapshotConflictDiagnostic(path, mode, "recovery_not_needed_adopt_failed", saveErr, false,
                                   "");
  warn(
      "controller: snapshot conflict; recovery not needed but disk transcript could not be "
      "adopted");
  return {path, snapshotRecovery::kNone, {}};
}

// Goes straight to a copy and does not read the busy file or try to adopt it. Without an executor
// or path the caller gets its own saveErr back unchanged.
base::Result<std::string> sessionSnapshots::recoverShutdownSnapshot(const std::string& path,
                                                                    const base::Error& saveErr) {
  if (!c_.executor_ || snapshotsTrim(path).empty()) return tl::unexpected(saveErr);
  session::RecoveryBranchOptions opts;
  opts.OriginalPath = path;
  opts.Reason = std::string(kSnapshotsShutdownReason);
  opts.BranchMeta = recoveryMeta(path, kSnapshotsShutdownReason, "shutdown");
  auto branch = session::SaveShutdownRecoveryBranch(*c_.executor_->Session(), opts);
  if (!branch) {
    return tl::unexpected(base::Errorf("save shutdown recovery branch: {}", branch.error()));
  }
  if (auto err = commitRecoveredSession(path, kSnapshotsShutdownReason, *branch)) {
    return tl::unexpected(err);
  }
  appendSnapshotConflictDiagnostic(path, "shutdown", "forked_file_lock_recovery", saveErr,
                                   branch->Existing, branch->Path);
  base::log::Warn("controller: shutdown snapshot lock timed out; forked recovery branch",
                  {{"path", path}, {"recovery", branch->Path}, {"existing", branch->Existing}});
  notice(
      "session file stayed busy during shutdown; unsaved transcript was saved as a recovery copy");
  return branch->Path;
}

// Moves the controller to the copy: first the binding, then the in-flight marker, then the
// callback. An error from the callback is returned, but the earlier steps are not undone.
base::Error sessionSnapshots::commitRecoveredSession(const std::string& from,
                                                     std::string_view reason,
                                                     const session::RecoveryBranchInfo& info) {
  SessionRecoveryInfo ri{.OriginalPath = from,
                         .RecoveryPath = info.Path,
                         .Existing = info.Existing,
                         .Reason = std::string(reason),
                         .Meta = info.Meta};
  std::function<base::Error(const SessionRecoveryInfo&)> callback;
  c_.bindSessionLocked(info.Path);
  {
    std::lock_guard lock(c_.mu_);
    // Copied so that it runs without c_.mu_. snapshot_mu_ is still held during the call, so the
    // callback must not start a save or wait for one.
    callback = c_.on_session_recovered_;
  }
  // The in-flight marker follows the transcript, so interrupted-turn recovery finds it there.
  if (auto meta = session::LoadBranchMeta(from); meta && *meta && (*meta)->InFlightTurn) {
    const session::InFlightTurnMeta& m = *(*meta)->InFlightTurn;
    // Set on the copy before it is cleared on the original: a failure between the two leaves the
    // marker in both places rather than in neither.
    if (auto err = session::SetSessionInFlightTurn(info.Path, m.StartMessageIndex, m.PreserveUser,
                                                   m.StartedAt)) {
      base::log::Warn("controller: move in-flight turn", {{"err", err}});
    } else if (auto cerr = session::ClearSessionInFlightTurn(from)) {
      base::log::Warn("controller: move in-flight turn", {{"err", cerr}});
    }
  }
  if (callback) {
    if (auto err = callback(ri)) return base::Errorf("commit recovered session: {}", err);
  }
  return {};
}

// Loads before touching anything, so false means that the executor's session and the binding are
// unchanged and the caller can take another route.
bool sessionSnapshots::adoptDiskSession(const std::string& path) {
  auto loaded = session::LoadSession(path);
  if (!loaded || !*loaded) return false;
  c_.executor_->SetSession(*loaded);
  c_.ResetPlannerSession();
  c_.bindSessionLocked(path);
  return true;
}

// ---- The conflict log and notices ---------------------------------------------------------------

void sessionSnapshots::appendSnapshotConflictDiagnostic(
    std::string_view path, std::string_view mode, std::string_view outcome, const base::Error& err,
    bool existingRecovery, std::string_view recoveryPath) {
  const std::string trimmed = snapshotsTrim(path);
  if (trimmed.empty()) return;
  // The line feed is part of the buffer, so a record usually goes out in a single appending write.
  std::string line = snapshotConflictLine(clock_.Now(), trimmed, mode, outcome, err,
                                          existingRecovery, recoveryPath) +
                     "\n";
  const std::string file = snapshotConflictLogPath(trimmed);
  std::error_code ec;
  // The error code is not looked at: if the directory is missing, the open below fails and the
  // record is skipped. The log is best effort and does not affect the save.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  // 0600 like the transcript: the log names branches and message counts of private chats.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  // A write may take part of the buffer: of 300 bytes, a result of 120 leaves 180 for the next
  // round. An interrupted call is repeated; any other error gives up on the rest.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void sessionSnapshots::emitRecoveryDepthCapNotice(std::string_view path) {
  // Normalised as text, so "/s/./a.jsonl" and "/s/a.jsonl" count as one session; links are not
  // resolved.
  const std::string cleaned =
      std::filesystem::path(snapshotsTrim(path)).lexically_normal().string();
  {
    std::lock_guard lock(c_.mu_);
    // insert reports false for a path already in the set, which limits the notice to once per
    // path. The lock is released before the notice goes out.
    if (!c_.recovery_depth_cap_notices_.insert(cleaned).second) return;
  }
  notice("repeated save conflicts were detected; saved the current conflict copy in place");
}

// Runs with snapshot_mu_ held, so a sink that handles the event on this thread must not call back
// into a save.
void sessionSnapshots::notice(std::string_view text) {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Level = event::Level::Warn;
  e.Text = std::string(text);
  c_.sink_->Emit(std::move(e));
}

}  // namespace kestovan::control
