// The controller's side of interrupted-turn repair: applying the repairs of interrupted.h to the
// agent's session after a cancelled turn, and at resume time after a process ended mid-turn.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/context.h"
#include "base/log.h"
#include "base/unicode.h"
#include "control/controller.h"
#include "control/interrupted.h"
#include "control/snapshots.h"
#include "session/meta.h"

namespace kestovan::control {

namespace {

// A failed load is logged with the caller's text, while missing metadata or a missing marker is a
// normal case and stays silent. All of them give no marker.
std::optional<session::InFlightTurnMeta> interruptedMarkerOf(const std::string& path,
                                                             std::string_view warning) {
  auto meta = session::LoadBranchMeta(path);
  if (!meta) {
    base::log::Warn(warning, {{"path", path}, {"err", meta.error()}});
    return std::nullopt;
  }
  if (!*meta || !(*meta)->InFlightTurn) return std::nullopt;
  return *(*meta)->InFlightTurn;
}

}  // namespace

std::optional<base::Time> Controller::inFlightTurnStartedAt() {
  std::string path;
  {
    // The lock covers only the copy of the path, so the metadata is loaded without holding it.
    std::lock_guard lock(mu_);
    path = session_path_;
  }
  if (base::TrimUnicodeSpace(path).empty()) return std::nullopt;
  auto meta = session::LoadBranchMeta(path);
  if (!meta || !*meta || !(*meta)->InFlightTurn) return std::nullopt;
  return (*meta)->InFlightTurn->StartedAt;
}

void Controller::replaceSessionAfterCancel(std::vector<provider::Message> msgs) {
  snapshots_->replaceAfterCancel(std::move(msgs));
}

// The message at the index goes too: index 1 in a list of four leaves one message. An index that
// is negative or at the end changes nothing.
void Controller::stripTurnMessagesAfter(int64_t index) {
  if (!executor_ || !executor_->Session()) return;
  // Holds the snapshot while the reference below points into it, so it has to outlive that
  // reference.
  const provider::SharedMessages msgs = executor_->Session()->Snapshot();
  const std::vector<provider::Message>& list = msgs.get();
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return;
  replaceSessionAfterCancel({list.begin(), list.begin() + index});
}

void Controller::stripInterruptedSyntheticTurnMessagesAfter(int64_t index) {
  if (!executor_ || !executor_->Session()) return;
  const provider::SharedMessages msgs = executor_->Session()->Snapshot();
  // Synthetic messages must be allowed to match here, since the turn may have been opened by one.
  // Nothing of such a turn is kept, not even its first message.
  auto [resolved, found] =
      resolveInterruptedTurnStart(msgs.get(), index, false, inFlightTurnStartedAt(), nullptr);
  stripTurnMessagesAfter(found ? static_cast<int64_t>(resolved) : index);
}

void Controller::stripCancelledVisibleTurnMessagesAfterWithFallback(
    int64_t index, const provider::Message* fallback) {
  stripCancelledVisibleTurnMessagesAfterWithFallbackAt(index, inFlightTurnStartedAt(), fallback);
}

// Takes the start time from the caller, so that recovery can pass the time from the marker it has
// already loaded.
void Controller::stripCancelledVisibleTurnMessagesAfterWithFallbackAt(
    int64_t index, std::optional<base::Time> startedAt, const provider::Message* fallback) {
  if (!executor_ || !executor_->Session()) return;
  const provider::SharedMessages msgs = executor_->Session()->Snapshot();
  auto repaired = repairCancelledVisibleTurn(msgs.get(), index, startedAt, fallback);
  // No list means there is nothing to change, and the session is then not replaced.
  if (repaired) replaceSessionAfterCancel(std::move(*repaired));
}

bool Controller::hasInterruptedDisplayAfter(int64_t index, const provider::Message* fallback) {
  if (!executor_ || !executor_->Session()) return false;
  const provider::SharedMessages msgs = executor_->Session()->Snapshot();
  return hasInterruptedDisplayFrom(msgs.get(), index, inFlightTurnStartedAt(), fallback);
}

void Controller::repairAfterFailedTurn(const base::Context& ctx, const base::Error& err,
                                       int64_t start, bool synthetic, std::string_view composed) {
  if (!err) return;
  // Both are needed: a cancellation error that comes without a cancel request is handled as an
  // ordinary failure.
  const bool cancelled = base::Is(err, base::Canceled) && CancelRequested();
  if (cancelled && synthetic) {
    stripInterruptedSyntheticTurnMessagesAfter(start);
    return;
  }
  if (synthetic) return;
  // Stands in for the user message when the turn failed before it reached the session. It still
  // holds the composed text; the repair removes the prefixes.
  provider::Message fallback;
  fallback.Role = std::string(provider::RoleUser);
  fallback.Content = std::string(composed);
  fallback.Images = agent::UserImages(ctx);
  fallback.CreatedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // An ordinary failure leaves the transcript alone unless its tail already holds an interrupted
  // record, in which case the tail is repaired anew.
  if (cancelled || hasInterruptedDisplayAfter(start, &fallback)) {
    stripCancelledVisibleTurnMessagesAfterWithFallback(start, &fallback);
  }
}

// Runs on a session that is already loaded: read the marker, repair the tail, save it, then clear
// the marker. Without a marker nothing is touched.
void Controller::recoverInterruptedTurn(const std::string& path) {
  if (!executor_ || !executor_->Session() || base::TrimUnicodeSpace(path).empty()) return;
  auto marker = interruptedMarkerOf(path, "controller: load in-flight turn marker");
  if (!marker) return;
  // The turn went on in another branch, so this transcript stays as it is and only the marker is
  // removed.
  if (interruptedTurnContinuedOnRecoveryBranch(path, *marker)) {
    if (auto err = session::ClearSessionInFlightTurn(path)) {
      base::log::Warn("controller: clear fork-orphaned in-flight turn", {{"err", err}});
    }
    return;
  }
  const provider::SharedMessages msgs = executor_->Session()->Snapshot();
  auto [start, found] = resolveInterruptedTurnStart(
      msgs.get(), marker->StartMessageIndex, marker->PreserveUser, marker->StartedAt, nullptr);
  if (found && start < msgs.size()) {
    const auto index = static_cast<int64_t>(start);
    // The marker decides how much survives: either the user's message and the completed work are
    // kept, or everything from the start on is cut.
    if (marker->PreserveUser) {
      stripCancelledVisibleTurnMessagesAfterWithFallbackAt(index, marker->StartedAt, nullptr);
    } else {
      stripTurnMessagesAfter(index);
    }
    // Saved before the marker is cleared, so a process that ends between the two steps still finds
    // the marker next time.
    if (auto err = snapshots_->snapshot(false, true, false)) {
      base::log::Warn("controller: post-interrupted-turn snapshot", {{"err", err}});
    }
  }
  // Also reached when no start was found, so that a marker that matches nothing is not tried again
  // on each load.
  if (auto err = session::ClearSessionInFlightTurn(path)) {
    base::log::Warn("controller: clear stale in-flight turn", {{"err", err}});
  }
}

}  // namespace kestovan::control
