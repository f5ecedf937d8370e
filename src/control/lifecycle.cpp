// Session lifecycle: "/compact", "/new" and "/clear" as session changes of the controller,
// resume of a loaded transcript (with the stale tool results of a long pause elided), the
// removal of everything a session keeps on disk, and the reconciliation that finishes removals a
// process did not live to complete.
//
// A cleared session with unfinished jobs is marked cleanup-pending (invisible to listings) before
// its jobs are torn down; its files go once they have ended, the marker last. A process that dies
// in between leaves the marker for the next ReconcileCleanupPending of the folder.

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "agent/coordinator.h"
#include "agent/subagentstore.h"
#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "control/branchtree.h"
#include "control/controller.h"
#include "fileutil/atomic.h"
#include "provider/types.h"
#include "session/list.h"
#include "session/meta.h"
#include "session/reconcile.h"
#include "session/session.h"
#include "session/sidefiles.h"
#include "store/naming.h"

namespace kestovan::control {

namespace {

// A transcript without a leading system message (one written by hand, say) gets prompt in front:
// every save refuses a session that lacks one, and the model would go without it. The clone keeps
// the file's save baseline, so the next save writes the file's messages again behind the prompt.
std::shared_ptr<session::Session> lifecycleWithSystemPrompt(std::shared_ptr<session::Session> s,
                                                            const std::string& prompt) {
  if (!s || prompt.empty() || s->HasSystemMessage()) return s;
  const provider::SharedMessages held = s->Snapshot();
  std::vector<provider::Message> msgs;
  msgs.reserve(held.size() + 1);
  msgs.push_back(provider::Message{.Role = std::string(provider::RoleSystem), .Content = prompt});
  msgs.insert(msgs.end(), held.begin(), held.end());
  return session::Session::CloneWithMessages(s.get(), std::move(msgs));
}

base::Error lifecycleRemoveTree(const std::string& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Errorf("remove {}: {}", dir, ec.message());
  }
  return {};
}

// The commands of the submit pipeline over the controller.
class lifecycleSessionCommands final : public sessionCommands {
 public:
  explicit lifecycleSessionCommands(std::weak_ptr<Controller> c) : c_(std::move(c)) {}

  base::Error compact(const base::Context& ctx, std::string_view focus) override {
    auto c = c_.lock();
    return c ? c->Compact(ctx, focus) : base::Error();
  }
  base::Error newSession(const base::Context&) override {
    auto c = c_.lock();
    return c ? c->NewSession() : base::Error();
  }
  base::Error clearSession(const base::Context&) override {
    auto c = c_.lock();
    return c ? c->ClearSession() : base::Error();
  }
  // History commands: the controller's operations (which emit their own warn notices).
  std::string branchTreeText() override {
    auto c = c_.lock();
    return c ? c->BranchTreeText() : std::string();
  }
  base::Result<branchTarget> parseBranchTarget(std::string_view arg) override {
    return ParseBranchTarget(arg);
  }
  base::Error fork(int64_t turn, std::string_view name) override {
    auto c = c_.lock();
    if (!c) return {};
    auto path = c->ForkNamed(turn, name);
    return path ? base::Error() : path.error();
  }
  base::Error branch(std::string_view name) override {
    auto c = c_.lock();
    if (!c) return {};
    auto path = c->Branch(name);
    return path ? base::Error() : path.error();
  }
  base::Error switchBranch(std::string_view target) override {
    auto c = c_.lock();
    if (!c) return {};
    auto info = c->SwitchBranch(target);
    return info ? base::Error() : info.error();
  }
  base::Result<rewindTarget> parseRewind(std::string_view arg,
                                         const std::vector<checkpoint::Meta>& list) override {
    return control::parseRewind(arg, list);
  }
  base::Error rewind(int64_t turn, RewindScope scope) override {
    auto c = c_.lock();
    return c ? c->rewindCommand(turn, scope) : base::Error();
  }

 private:
  std::weak_ptr<Controller> c_;
};

}  // namespace

// ---- The files of a session ---------------------------------------------------------------------

std::vector<sessionArtifact> sessionArtifacts(std::string_view path,
                                              std::span<const std::string> after_transcript) {
  if (path.empty()) return {};
  const std::string p(path);
  const std::string guardian = store::SessionGuardianLog(p);
  std::vector<sessionArtifact> out;
  out.push_back({store::SessionJobsDir(p), sessionArtifact::kTree});
  out.push_back({p, sessionArtifact::kFile});
  for (const std::string& f : after_transcript) out.push_back({f, sessionArtifact::kFile});
  for (std::string& f : store::SessionSidecarFiles(p)) out.push_back({f, sessionArtifact::kFile});
  out.push_back({guardian, sessionArtifact::kFile});
  out.push_back({store::sessionStem(guardian) + ".cursor.json", sessionArtifact::kFile});
  for (std::string& f : store::SessionSidecarFiles(guardian)) {
    out.push_back({f, sessionArtifact::kFile});
  }
  out.push_back({store::SessionCheckpointDir(p), sessionArtifact::kTree});
  out.push_back({session::BranchID(p), sessionArtifact::kSubagents});
  out.push_back({session::CleanupPendingPath(p), sessionArtifact::kMarker});
  return out;
}

base::Error removeSessionArtifacts(std::string_view path,
                                   std::span<const std::string> after_transcript) {
  const std::string p(path);
  for (const sessionArtifact& a : sessionArtifacts(p, after_transcript)) {
    if (a.path.empty()) continue;
    base::Error err;
    switch (a.kind) {
      case sessionArtifact::kTree:
        err = lifecycleRemoveTree(a.path);
        break;
      case sessionArtifact::kFile:
        err = session::removeSessionFileIfPresent(a.path);
        break;
      case sessionArtifact::kSubagents:
        err =
            agent::DeleteSubagentsByParent(std::filesystem::path(p).parent_path().string(), a.path);
        break;
      case sessionArtifact::kMarker:
        err = session::ClearCleanupPending(p);
        break;
    }
    if (err) return err;
  }
  return {};
}

base::Error RemoveSessionArtifacts(std::string_view path,
                                   std::span<const std::string> after_transcript) {
  return removeSessionArtifacts(path, after_transcript);
}

base::Error ReconcileCleanupPending(std::string_view folder) {
  return session::ReconcileCleanupPending(
      folder, [](const std::string& session, const std::string&,
                 const session::CleanupPendingMeta&) { return removeSessionArtifacts(session); });
}

// ---- Compact, new, clear ------------------------------------------------------------------------

base::Error Controller::Compact(const base::Context& ctx, std::string_view instructions) {
  if (!executor_) return {};
  if (base::Error err = beginSessionChange("cannot compact while a turn is running")) return err;
  sessionChangeGuard guard(*this);
  return executor_->CompactNow(ctx, instructions);
}

std::shared_ptr<session::Session> Controller::newConversation() {
  auto s = std::make_shared<session::Session>();
  if (!system_prompt_.empty()) {
    provider::Message m;
    m.Role = "system";
    m.Content = system_prompt_;
    s->Add(std::move(m));
  }
  return s;
}

void Controller::rotateSessionLocked() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    path = session_path_;
    if (!session_dir_.empty()) path = session::NewSessionPath(session_dir_, label_);
  }
  bindSessionLocked(path);
  executor_->SetSession(newConversation());
  ResetPlannerSession();
}

void Controller::startClearedSession() {
  SetGoalWithResearchMode("", GoalResearchMode::kDefault);
  {
    std::lock_guard lock(mu_);
    started_once_ = true;
  }
  if (!hooks_) return;
  hooks_->SetSessionID(session::BranchID(SessionPath()));
  queueHookContexts(hooks_->SessionStart(base::Background(), "clear"));
}

base::Error Controller::NewSession() {
  if (!executor_) return {};
  if (base::Error err = beginSessionChange()) return err;
  sessionChangeGuard guard(*this);
  recovery_->flushRecoveryPersistence();
  if (base::Error err = Snapshot()) return err;
  if (hooks_) hooks_->SessionEnd(base::Background(), "clear");
  {
    std::lock_guard snap(snapshots_->snapshotMu());
    rotateSessionLocked();
  }
  startClearedSession();
  return {};
}

base::Error Controller::ClearSession() {
  if (!executor_) return {};
  if (base::Error err = beginSessionChange("cannot clear while a turn is running")) return err;
  sessionChangeGuard guard(*this);
  const std::string old = SessionPath();
  if (hasUnfinishedSessionJobs(old)) {
    if (base::Error err = markSessionCleanupPending(old)) return err;
  }
  // Pending recovery decisions of the cleared session are dropped, and its state file is
  // written out before the removal.
  recovery_->loadRecoveryState("");
  recovery_->flushRecoveryPersistence();
  std::unique_lock snap(snapshots_->snapshotMu());
  SessionDestroyHandle h = BeginDestroySession(old);
  // Without a session directory the new conversation is saved at the same path: a background
  // removal would delete it later, so the removal is finished first.
  const bool async = h.Async && !session_dir_.empty();
  if (!async) {
    if (h.Async) waitSessionTeardown(h, old);
    if (base::Error err = removeSessionArtifacts(old)) {
      h.Finish();
      return err;
    }
    h.Finish();
  }
  if (hooks_) hooks_->SessionEnd(base::Background(), "clear");
  rotateSessionLocked();
  snap.unlock();
  startClearedSession();
  if (async) {
    startTask([this, h = std::move(h), old] {
      waitSessionTeardown(h, old);
      if (base::Error err = removeSessionArtifacts(old)) {
        warnNotice("clear session cleanup failed: " + err.Message());
      }
      h.Finish();
    });
  }
  return {};
}

base::Error Controller::markSessionCleanupPending(const std::string& path) {
  if (path.empty()) return {};
  // The folder of a session is private to its user.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (base::Error err = fileutil::MkdirAll(dir, 0700)) return err;
  }
  return session::MarkCleanupPending(path, "clear");
}

void Controller::waitSessionTeardown(const SessionDestroyHandle& h, const std::string& path) {
  if (!h.Wait().HasTimedOut()) return;
  // Jobs outlived the grace: the marker is written again (the removal may outlast this process)
  // and the wait goes on without limit.
  if (base::Error err = markSessionCleanupPending(path)) {
    warnNotice("mark cleanup pending failed: " + err.Message());
  }
  h.WaitAll();
}

void Controller::warnNotice(std::string text) {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Level = event::Level::Warn;
  e.Text = std::move(text);
  sink_->Emit(std::move(e));
}

// ---- Resume -------------------------------------------------------------------------------------

void Controller::ResetPlannerSession() {
  if (auto* coordinator = dynamic_cast<agent::Coordinator*>(runner_.get())) {
    coordinator->ResetPlannerSession();
  }
}

void Controller::Resume(std::shared_ptr<session::Session> loaded, std::string_view path_in) {
  const std::string path(path_in);
  {
    std::lock_guard snap(snapshots_->snapshotMu());
    if (executor_ && loaded) {
      executor_->SetSession(lifecycleWithSystemPrompt(std::move(loaded), system_prompt_));
    }
    ResetPlannerSession();
    bindSessionLocked(path);
  }
  // The goal of the adopted session; without a goal state file the goal already held stays.
  goals_->restoreFromState(path);
  if (executor_) {
    evidence::DeliveryCheckpoint cp = goals_->deliveryState();
    if (!base::TrimUnicodeSpace(cp.ScopeID).empty()) executor_->RestoreDeliveryCheckpoint(cp);
  }
  restoreTerminalGoalTodos(path);
  recoverInterruptedTurn(path);
  maybeColdResumePrune(path);
}

void Controller::maybeColdResumePrune(const std::string& path) {
  if (disable_cold_resume_prune_ || !executor_ || path.empty()) return;
  auto meta = session::LoadBranchMeta(path);
  if (!meta || !*meta || !(*meta)->UpdatedAt) return;
  base::Clock& clock = lifecycle_clock_ ? *lifecycle_clock_ : base::RealClock();
  const base::Duration idle = clock.Now() - *(*meta)->UpdatedAt;
  if (idle < kColdResumeIdle) return;
  auto stats = executor_->PruneStaleToolResults();
  if (!stats || stats->Results == 0) return;
  const auto minutes = std::chrono::round<std::chrono::minutes>(idle);
  notice(fmt::format(
      "resumed after {} idle (provider cache expired) \u2014 elided {} stale tool results to "
      "cheapen the cold restart",
      base::FormatDuration(minutes), stats->Results));
  if (base::Error err = SnapshotRewrite()) {
    base::log::Warn("controller: post-prune snapshot", {{"err", err}});
  }
}

std::shared_ptr<sessionCommands> Controller::lifecycleCommands() {
  return std::make_shared<lifecycleSessionCommands>(weak_from_this());
}

}  // namespace kestovan::control
