/*
 * Turns a transcript path into the names of its side files by forwarding to the store's naming
 * functions. No suffix is spelled out here and no state is kept.
 */
#include "control/sidefiles.h"

#include "store/naming.h"

namespace kestovan::control {

SessionSideFiles sessionSideFiles(std::string_view transcript) {
  // Returns before any naming function sees the empty path, so every field stays "".
  if (transcript.empty()) return {};
  return {.Stem = store::sessionStem(transcript),
          .Meta = store::SessionMeta(transcript),
          .Guardian = store::SessionGuardianLog(transcript),
          .GoalState = store::SessionGoalState(transcript),
          .Conflicts = store::SessionConflictLog(transcript),
          .Recovery = store::SessionRecoveryState(transcript),
          .CleanupPending = store::SessionCleanupPending(transcript),
          .CheckpointDir = store::SessionCheckpointDir(transcript),
          .JobsDir = store::SessionJobsDir(transcript)};
}

// Has no empty check of its own, unlike sessionSideFiles.
std::string ckptDir(std::string_view transcript) { return store::SessionCheckpointDir(transcript); }

std::string goalStatePath(std::string_view transcript) {
  return store::SessionGoalState(transcript);
}

}  // namespace kestovan::control
