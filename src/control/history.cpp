// The history of the bound conversation at checkpoint turn boundaries: rewinding the workspace
// files and/or the conversation to the start of a turn, summarising from or up to a turn, forking
// the conversation at a turn into a new session file, branching the whole conversation, listing
// the session folder's branches and switching to one of them.
//
// Every operation but Branches is a session change from start to end, so none runs during a turn
// or another lifecycle change. Saves of the current session happen before snapshotMu is taken
// (a save takes it itself); the conversation and bindings are swapped under it. On failure the
// controller keeps its session, path and bindings, apart from restored files of a rewind of
// both and a new transcript left behind by a failed metadata write.

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/unicode.h"
#include "control/branchtree.h"
#include "control/controller.h"
#include "session/list.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "session/sidefiles.h"

namespace kestovan::control {

namespace {

constexpr std::string_view kHistoryRewindUsage = "usage: /rewind [turn] [code|conversation|both]";

// The branch metadata of a new fork or branch holding msgs.
session::BranchMeta historyBranchMeta(std::string_view name, std::string parent,
                                      std::optional<int64_t> fork_turn,
                                      std::span<const provider::Message> msgs) {
  session::SessionPreviewText preview = session::SessionPreviewFromMessages(msgs);
  session::BranchMeta meta;
  meta.SchemaVersion = 1;
  meta.Name = std::string(base::TrimUnicodeSpace(name));
  meta.ParentID = std::move(parent);
  meta.ForkTurn = fork_turn.value_or(0);
  meta.ForkMessageIndex = static_cast<int64_t>(msgs.size());
  meta.Preview = std::move(preview.Preview);
  meta.Turns = preview.Turns;
  return meta;
}

// Saves msgs as a new transcript of folder with its branch metadata; the new path.
base::Result<std::pair<std::string, std::shared_ptr<session::Session>>> historyWriteBranch(
    const std::string& folder, std::string_view label, std::vector<provider::Message> msgs,
    std::string_view name, std::string parent, std::optional<int64_t> fork_turn) {
  session::BranchMeta meta = historyBranchMeta(name, std::move(parent), fork_turn, msgs);
  auto s = std::make_shared<session::Session>();
  s->Replace(std::move(msgs));
  std::string path = session::NewSessionPath(folder, label);
  if (base::Error err = session::Save(*s, path)) return base::Fail(std::move(err));
  if (base::Error err = session::SaveBranchMeta(path, meta)) return base::Fail(std::move(err));
  return std::make_pair(std::move(path), std::move(s));
}

}  // namespace

// ---- Reporting ----------------------------------------------------------------------------------

base::Error Controller::rewindFail(base::Error err) {
  if (err) warnNotice(err.Message());
  return err;
}

// ---- Rewind -------------------------------------------------------------------------------------

base::Error Controller::Rewind(int64_t turn, RewindScope scope) {
  if (!checkpoints_->enabled() || !executor_) {
    return rewindFail(base::NewError("checkpoints unavailable"));
  }
  if (base::Error err = beginSessionChange("cannot rewind while a turn is running")) {
    return rewindFail(std::move(err));
  }
  sessionChangeGuard guard(*this);
  const std::optional<int64_t> boundary = checkpoints_->boundary(turn);

  if (scope == RewindScope::kCode || scope == RewindScope::kBoth) {
    checkpoint::RestoreResult r = checkpoints_->restoreCode(turn);
    if (r.Err) return rewindFail(base::Errorf("rewind code: {}", r.Err));
    if (!r.Restored.empty() || !r.Removed.empty()) {
      notice(fmt::format("rewound code to turn {} \u2014 {} file(s) restored, {} removed", turn,
                         r.Restored.size(), r.Removed.size()));
    }
  }
  if (scope == RewindScope::kConversation || scope == RewindScope::kBoth) {
    if (!boundary) {
      return rewindFail(
          base::Errorf("conversation rewind unavailable for turn {} (resumed session)", turn));
    }
    std::shared_ptr<session::Session> s = executor_->Session();
    provider::SharedMessages msgs = s ? s->Snapshot() : provider::SharedMessages();
    if (static_cast<int64_t>(msgs.size()) < *boundary) {
      return rewindFail(base::Errorf(
          "conversation rewind unavailable for turn {}: the conversation was compacted past this "
          "point",
          turn));
    }
    std::vector<provider::Message> kept(msgs.begin(), msgs.begin() + *boundary);
    if (s) s->Replace(std::move(kept));
    checkpoints_->truncateFrom(turn);
    if (base::Error err = SnapshotRewrite()) {
      base::log::Warn("controller: snapshot after rewind", {{"err", err}});
    }
    notice(fmt::format("rewound conversation to turn {}", turn));
  }
  return {};
}

base::Error Controller::rewindCommand(int64_t turn, RewindScope scope) {
  bool known = false;
  for (const checkpoint::Meta& m : checkpoints_->list()) known = known || m.Turn == turn;
  if (!known || (scope != RewindScope::kCode && !CheckpointHasBoundary(turn))) {
    return base::NewError(std::string(kHistoryRewindUsage));
  }
  return Rewind(turn, scope);
}

// ---- Summarise ----------------------------------------------------------------------------------

base::Error Controller::SummarizeFrom(const base::Context& ctx, int64_t turn) {
  return summarizeAt(ctx, turn, true);
}

base::Error Controller::SummarizeUpTo(const base::Context& ctx, int64_t turn) {
  return summarizeAt(ctx, turn, false);
}

base::Error Controller::summarizeAt(const base::Context& ctx, int64_t turn, bool from) {
  if (!executor_) return rewindFail(base::NewError("checkpoints unavailable"));
  if (base::Error err = beginSessionChange("cannot summarize while a turn is running")) {
    return rewindFail(std::move(err));
  }
  sessionChangeGuard guard(*this);
  const std::optional<int64_t> boundary = checkpoints_->boundary(turn);
  if (!boundary) {
    return rewindFail(base::Errorf("summarize unavailable for turn {} (resumed session)", turn));
  }
  base::Error err =
      from ? executor_->SummarizeFrom(ctx, *boundary) : executor_->SummarizeUpTo(ctx, *boundary);
  // A summary its caller cancelled left the conversation as it was; the caller tells the user.
  if (err && ctx.Done()) return err;
  if (err) return rewindFail(std::move(err));
  // Message indices no longer match any turn; the numbering goes on.
  checkpoints_->clearBounds();
  if (base::Error save = SnapshotRewrite()) {
    base::log::Warn("controller: post-summarize snapshot", {{"err", save}});
  }
  return {};
}

// ---- Fork and branch ----------------------------------------------------------------------------

base::Result<std::string> Controller::Fork(int64_t turn) { return forkNamed(turn, "", true); }

base::Result<std::string> Controller::ForkNamed(int64_t turn, std::string_view name) {
  return forkNamed(turn, name, true);
}

base::Result<std::string> Controller::ForkSession(int64_t turn, std::string_view name) {
  return forkNamed(turn, name, false);
}

base::Result<std::string> Controller::forkNamed(int64_t turn, std::string_view name,
                                                bool switch_to) {
  if (!executor_) return base::Fail(rewindFail(base::NewError("checkpoints unavailable")));
  if (session_dir_.empty()) {
    return base::Fail(
        rewindFail(base::NewError("fork needs session persistence, which is disabled")));
  }
  if (base::Error err = beginSessionChange("cannot fork while a turn is running")) {
    return base::Fail(rewindFail(std::move(err)));
  }
  sessionChangeGuard guard(*this);
  const std::optional<int64_t> boundary = checkpoints_->boundary(turn);
  if (!boundary) {
    return base::Fail(
        rewindFail(base::Errorf("fork unavailable for turn {} (resumed session)", turn)));
  }
  if (base::Error err = Snapshot())
    base::log::Warn("controller: pre-fork snapshot", {{"err", err}});

  std::shared_ptr<session::Session> current = executor_->Session();
  provider::SharedMessages msgs = current ? current->Snapshot() : provider::SharedMessages();
  const size_t n = std::min(msgs.size(), static_cast<size_t>(std::max<int64_t>(*boundary, 0)));
  auto written = historyWriteBranch(session_dir_, label_,
                                    std::vector<provider::Message>(msgs.begin(), msgs.begin() + n),
                                    name, session::BranchID(SessionPath()), turn);
  if (!written) return base::Fail(rewindFail(written.error()));
  auto [path, fork] = std::move(*written);
  if (switch_to) {
    std::lock_guard snap(snapshots_->snapshotMu());
    switchSessionLocked(std::move(fork), path, historySwitch::kFork);
  }
  notice(fmt::format("forked conversation at turn {} into a new session", turn));
  return path;
}

base::Result<std::string> Controller::Branch(std::string_view name) {
  if (!executor_) return base::Fail(rewindFail(base::NewError("branch unavailable")));
  if (session_dir_.empty()) {
    return base::Fail(
        rewindFail(base::NewError("branch needs session persistence, which is disabled")));
  }
  if (base::Error err = beginSessionChange("cannot branch while a turn is running")) {
    return base::Fail(rewindFail(std::move(err)));
  }
  sessionChangeGuard guard(*this);
  std::shared_ptr<session::Session> current = executor_->Session();
  if (!current || !current->HasContent()) {
    return base::Fail(rewindFail(base::NewError("nothing to branch yet")));
  }
  if (base::Error err = Snapshot()) return base::Fail(rewindFail(std::move(err)));

  provider::SharedMessages msgs = current->Snapshot();
  auto written = historyWriteBranch(session_dir_, label_,
                                    std::vector<provider::Message>(msgs.begin(), msgs.end()), name,
                                    session::BranchID(SessionPath()), std::nullopt);
  if (!written) return base::Fail(rewindFail(written.error()));
  auto [path, branch] = std::move(*written);
  {
    std::lock_guard snap(snapshots_->snapshotMu());
    switchSessionLocked(std::move(branch), path, historySwitch::kBranch);
  }
  notice("created branch " + session::BranchID(path));
  return path;
}

// ---- Listing and switching ----------------------------------------------------------------------

base::Result<std::vector<session::BranchInfo>> Controller::Branches() {
  if (session_dir_.empty()) return base::Fail(base::NewError("session persistence is disabled"));
  if (base::Error err = Snapshot()) return base::Fail(std::move(err));
  return session::ListBranches(session_dir_);
}

std::string Controller::BranchTreeText() {
  auto branches = Branches();
  if (!branches) return "branches: " + branches.error().Message();
  return FormatBranchTree(*branches, session::BranchID(SessionPath()));
}

base::Result<session::BranchInfo> Controller::SwitchBranch(std::string_view ref_in) {
  const std::string ref(base::TrimUnicodeSpace(ref_in));
  if (ref.empty()) return base::Fail(rewindFail(base::NewError("usage: /switch <branch id|name>")));
  if (base::Error err =
          beginSessionChange("cannot switch branches while a turn is running")) {
    return base::Fail(rewindFail(std::move(err)));
  }
  sessionChangeGuard guard(*this);
  auto branches = Branches();
  if (!branches) return base::Fail(rewindFail(branches.error()));
  auto found = resolveBranch(*branches, ref);
  if (!found) return base::Fail(rewindFail(found.error()));
  if (!session::IsVisibleSession(found->Path)) {
    return base::Fail(rewindFail(base::NewError("branch " + base::Quote(ref) + " not found")));
  }
  auto loaded = session::LoadSession(found->Path);
  if (!loaded) return base::Fail(rewindFail(loaded.error()));
  {
    std::lock_guard snap(snapshots_->snapshotMu());
    switchSessionLocked(std::move(*loaded), found->Path, historySwitch::kSwitch);
  }
  notice("switched to branch " + branchDisplayName(*found));
  return std::move(*found);
}

// ---- Switching ----------------------------------------------------------------------------------

void Controller::switchSessionLocked(std::shared_ptr<session::Session> s, const std::string& path,
                                     historySwitch kind) {
  if (executor_ && s) executor_->SetSession(std::move(s));
  ResetPlannerSession();
  bindSessionFilesLocked(path);
  switch (kind) {
    case historySwitch::kFork:
      // A new file has no recovery state: the gate starts clean.
      recovery_->loadRecoveryState(path);
      guardian_->reset();
      break;
    case historySwitch::kBranch:
      guardian_->reset();
      recovery_->carryRecoveryState(path);
      break;
    case historySwitch::kSwitch:
      restoreTerminalGoalTodos(path);
      loadGuardianSession();
      recovery_->loadRecoveryState(path);
      break;
  }
}

void Controller::loadGuardianSession() {
  guardian_->reset();
  std::string path;
  {
    std::lock_guard lock(mu_);
    path = guardian_path_;
  }
  if (path.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  if (base::Error err = guardian_->load(path)) {
    base::log::Warn("controller: load guardian session", {{"err", err}});
    guardian_->reset();
  }
}

void Controller::restoreTerminalGoalTodos(const std::string& path) {
  if (!executor_) return;
  if (auto todos = goals_->terminalTodosFromState(path)) {
    executor_->ReplaceTodoState(std::move(*todos));
  }
}

}  // namespace kestovan::control
