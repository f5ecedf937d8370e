#include "control/memorymgr.h"

#include "base/unicode.h"

namespace kestovan::control {

void setMemoryManager::queue(std::string note) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(note));
}

std::vector<std::string> setMemoryManager::drainPending() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, {});
}

memory::RecallResult setMemoryManager::recall(std::string_view query) {
  memory::RecallResult r;
  if (set_) r = memory::AutoRecall(set_->Store, query);
  recordRecall(r);
  return r;
}

void setMemoryManager::recordRecall(memory::RecallResult r) {
  std::lock_guard lock(mu_);
  last_ = std::move(r);
}

memory::RecallResult setMemoryManager::lastRecallResult() {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace kestovan::control
