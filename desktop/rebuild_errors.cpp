#include "desktop/rebuild_errors.h"

#include <fmt/format.h>

#include "base/format.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kLeaseBusyText =
    "this session is already open in another Kestovan window or still running in the "
    "background; close the other window or open a copy";

}  // namespace

std::string rebuildBusyError::Message() const {
  return fmt::format(
      "active work is still running; running={}; pending_prompt={}; background_jobs={}; finish "
      "or cancel the current turn, answer pending prompts, and stop background jobs before "
      "changing {}",
      work.running, work.pendingPrompt, work.backgroundJobs, setting);
}

std::string sessionLeaseBusyError::Message() const {
  std::string_view name = base::TrimSpace(setting);
  if (name.empty()) return std::string(kLeaseBusyText);
  return fmt::format("{} before changing {}", kLeaseBusyText, name);
}

std::vector<base::Error> sessionLeaseBusyError::Causes() const {
  if (!err) return {};
  return {err};
}

}  // namespace kestovan::desktop
