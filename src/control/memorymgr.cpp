#include "control/memorymgr.h"

#include <errno.h>

#include "base/format.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"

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

base::Result<std::string> setMemoryManager::quickAdd(std::string_view scope,
                                                     std::string_view note) {
  if (!set_) return std::string();
  const std::string path = set_->DocPath(scope);
  if (path.empty()) {
    return base::Fail(base::Errorf("no target file for memory scope {}", base::Quote(scope)));
  }
  // Appended as one more list item, after the document's last line.
  std::string content;
  if (auto existing = fileutil::ReadFile(path)) {
    content = std::move(*existing);
  } else if (base::ErrnoOf(existing.error()) != ENOENT) {
    return base::Fail(existing.error());
  }
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
    content.pop_back();
  }
  if (!content.empty()) content += "\n";
  content += "- ";
  content += base::TrimUnicodeSpace(note);
  content += "\n";
  return set_->WriteDoc(path, content);
}

}  // namespace kestovan::control
