// Saving the controller's conversation to its session file, and what happens when another writer
// got there first. Every save runs under one snapshot lock (before the controller's state lock,
// never after it): the autosave task of a running turn (every 30 s), the save on a turn's way
// out, the explicit saves of front ends and lifecycle commands, and the shutdown save.
//
// A conflicting save is resolved by one of: adopting the newer disk transcript (the file holds
// ours and more), forking the local transcript into a recovery branch and moving the controller
// there, or, once recovery branches are nested too deep, force-saving the local transcript onto
// the current file. The forced save keeps the local transcript and drops whatever the other writer
// added since: the chain of recovery copies has to end somewhere, and the user's own conversation
// is the one in front of them. Each decision is appended to the session's conflict log
// ("<stem>.conflicts.jsonl", 0600) and announced by a warn notice where the transcript changed.
//
// Besides the timer, a running turn saves at each of its step boundaries (after a model reply
// and after a tool round were recorded, and before a model request), through the same body: an
// unchanged session is skipped, and a session that only grew appends one event-log record of the
// new messages. A kill at any instant so loses at most the step in flight.
//
// An adopt found by the autosave task or a step save while a turn runs is deferred to the end of
// that turn: the agent's session is not swapped under a running turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/turnseams.h"
#include "provider/types.h"
#include "session/branch.h"
#include "session/save.h"
#include "session/savelock.h"

namespace kestovan::control {

class Controller;

inline constexpr base::Duration kDefaultAutosaveInterval = std::chrono::seconds(30);
// The interval of autosave tasks started from now on (each reads it once when it starts).
void SetAutosaveInterval(base::Duration d);
base::Duration AutosaveInterval();

inline const base::Error ErrSnapshotNoSessionPath =
    base::NewError("session has content but no session path; conversation cannot be persisted");
inline const base::Error ErrSnapshotNoSystemMessage =
    base::NewError("session has content but no system message; conversation cannot be persisted");

// What a conflict recovery did.
enum class snapshotRecovery { kNone, kAdopted, kForceSaved, kForked };

// The conflict log of a session: the path without a trailing ".jsonl" plus ".conflicts.jsonl".
std::string snapshotConflictLogPath(std::string_view sessionPath);

// One conflict log line (without its line feed). recoveryPath "" leaves out "recovery_branch_id"
// and "existing_recovery"; the conflict fields come from a SessionSnapshotConflictError in err.
std::string snapshotConflictLine(base::Time at, std::string_view sessionPath, std::string_view mode,
                                 std::string_view outcome, const base::Error& err,
                                 bool existingRecovery, std::string_view recoveryPath);

// The controller's session saver. Held by its controller, which it references.
class sessionSnapshots final : public sessionSaver {
 public:
  // clock: the autosave ticks and the conflict log times. lockTiming: the wait for the session
  // file's ".lock" on every save of this controller.
  sessionSnapshots(Controller& c, base::Clock& clock, session::SessionFileLockTiming lockTiming);

  // sessionSaver: autosaveWhileRunning and the activity save of a turn's way out.
  void autosave(const base::Context& ctx) override;
  void snapshotActivityIfChanged(int64_t start) override;
  void saveStep() override;

  // The shared body of every save. deferAdopt: an adopt is left to the end of the running turn.
  base::Error snapshot(bool activity, bool rewrite, bool shutdown, bool deferAdopt = false);

  // After a cancelled turn: the agent's session becomes msgs (its todo state rebuilt from them)
  // and is saved in rewrite mode, all under the snapshot lock. Failures are logged; the
  // repaired transcript stays in memory either way.
  void replaceAfterCancel(std::vector<provider::Message> msgs);

  // The lock every save holds; rebinding the session path takes it too.
  std::mutex& snapshotMu() { return snapshot_mu_; }

 private:
  base::Error save(session::Session& s, const std::string& path, session::SaveMode mode,
                   const session::SessionMetaFieldsFunc& fields = {});
  std::tuple<std::string, snapshotRecovery, base::Error> recoverSnapshotConflict(
      const std::string& path, const base::Error& saveErr, bool rewrite, bool deferAdopt);
  base::Result<std::string> recoverShutdownSnapshot(const std::string& path,
                                                    const base::Error& saveErr);
  base::Error commitRecoveredSession(const std::string& from, std::string_view reason,
                                     const session::RecoveryBranchInfo& info);
  bool adoptDiskSession(const std::string& path);
  void appendSnapshotConflictDiagnostic(std::string_view path, std::string_view mode,
                                        std::string_view outcome, const base::Error& err,
                                        bool existingRecovery, std::string_view recoveryPath);
  void emitRecoveryDepthCapNotice(std::string_view path);
  void notice(std::string_view text);
  session::BranchMeta recoveryMeta(const std::string& path, std::string_view reason,
                                   std::string_view mode);

  // Preview and turns of the session's messages, scanned only past what the last save saw.
  std::pair<std::string, int64_t> sessionPreview(const std::shared_ptr<session::Session>& s,
                                                 const provider::SharedMessages& msgs);

  Controller& c_;
  base::Clock& clock_;
  session::SaveFiles files_;
  std::mutex snapshot_mu_;
  // An autosave found a conflict it would resolve by adopting: the turn's end saves again.
  std::atomic<bool> adopt_deferred_{false};
  // The session and its version as the last completed save left them, so that a step boundary
  // with nothing new writes nothing (under saved_mu_, never held around a save).
  bool savedAsIs(const std::shared_ptr<session::Session>& s);
  void noteSaved(const std::shared_ptr<session::Session>& s, uint64_t version);
  std::mutex saved_mu_;
  std::weak_ptr<session::Session> saved_session_;
  uint64_t saved_version_ = 0;
  // The preview cache, under snapshot_mu_. Valid while the same session only grew by appends:
  // same rewrite version, and version and length moved by the same count.
  struct previewCache {
    std::weak_ptr<session::Session> session;
    int64_t rewriteVersion = 0;
    int64_t versionMinusLen = 0;
    size_t scanned = 0;
    std::string preview;
    int64_t turns = 0;
  } preview_;
};

}  // namespace kestovan::control
