/*
 * Holds the memory set a session works with, changes the files behind it and collects the notes
 * that tell the session about those changes. The set is never edited in place: a write goes to
 * disk, then applyWrite loads a new set and swaps it in, so readers keep the snapshot they took.
 * write_mu_ spans a whole write, from taking the view to the swap, while mu_ guards the fields
 * briefly; where both are needed, write_mu_ comes first. The Controller methods at the end just
 * forward here.
 */
#include "control/memorymgr.h"

#include <fmt/format.h>

#include "base/digest.h"
#include "base/format.h"
#include "base/unicode.h"
#include "control/controller.h"
#include "memory/policy.h"

namespace kestovan::control {

// Returns a shared pointer, so the caller's view stays alive after a write replaces it. Null means
// there is no memory, and callers have to check for that.
std::shared_ptr<const memory::Set> setMemoryManager::currentSet() {
  std::lock_guard lock(mu_);
  return set_;
}

// Callers hold write_mu_. Without it two reloads could overlap and the older one could be stored
// last, hiding a write. The note and the new set go in under one hold of mu_.
void setMemoryManager::applyWrite(const memory::Set& view, std::string note) {
  // Load never fails, and reads files: it runs outside mu_.
  auto fresh = std::make_shared<const memory::Set>(memory::Load(view.CWD, view.UserDir));
  std::lock_guard lock(mu_);
  if (!note.empty()) pending_.push_back(std::move(note));
  set_ = std::move(fresh);
}

// Reloads the set even though nothing was written here, which picks up changes already on disk. An
// empty note queues nothing but still reloads; without a set just the note is kept.
void setMemoryManager::queue(std::string note) {
  std::lock_guard write(write_mu_);
  if (auto view = currentSet()) return applyWrite(*view, std::move(note));
  std::lock_guard lock(mu_);
  if (!note.empty()) pending_.push_back(std::move(note));
}

// The exchange leaves the list empty, so a note is handed out once.
std::vector<std::string> setMemoryManager::drainPending() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, {});
}

// Without a set an empty store is searched, and that result is recorded too. When recalls overlap,
// the last to finish is the one lastRecallResult returns.
memory::RecallResult setMemoryManager::recall(std::string_view query) {
  // The view current at the start is searched, whatever a write replaces meanwhile.
  const auto view = currentSet();
  memory::RecallResult r = memory::AutoRecall(view ? view->Store : memory::Store{}, query);
  recordRecall(r);
  return r;
}

void setMemoryManager::recordRecall(memory::RecallResult r) {
  std::lock_guard lock(mu_);
  last_recall_ = std::move(r);
}

memory::RecallResult setMemoryManager::lastRecallResult() {
  std::lock_guard lock(mu_);
  return last_recall_;
}

// An empty path returned as success means there is no memory; a scope without a target file is an
// error. The append comes before applyWrite, so a failed one queues no note and leaves the set
// alone.
base::Result<std::string> setMemoryManager::quickAdd(std::string_view scope,
                                                     std::string_view note) {
  std::lock_guard write(write_mu_);
  const auto view = currentSet();
  if (!view) return std::string();
  std::string path = view->DocPath(scope);
  if (path.empty()) {
    return base::Fail(base::Errorf("no target file for memory scope {}", base::Quote(scope)));
  }
  if (base::Error err = memory::AppendDoc(path, note)) return base::Fail(err);
  applyWrite(*view, std::string(note));
  return path;
}

base::Result<std::string> setMemoryManager::saveDoc(std::string_view path,
                                                    std::string_view content) {
  std::lock_guard write(write_mu_);
  const auto view = currentSet();
  if (!view) return std::string();
  auto written = view->WriteDoc(path, content);
  if (!written) return written;
  // The note carries the path WriteDoc returned, not the one asked for, and trims the content for
  // the note alone.
  applyWrite(*view, fmt::format("Memory file {} was just edited. Its current contents:\n{}",
                                *written, base::TrimUnicodeSpace(content)));
  return written;
}

base::Result<std::string> setMemoryManager::saveMemory(const memory::Memory& m) {
  std::lock_guard write(write_mu_);
  const auto view = currentSet();
  if (!view) return std::string();
  auto saved = view->Store.SaveWithOptions(m, memory::SaveOptions{});
  if (!saved) return base::Fail(saved.error());
  // The name as the caller gave it, even when the store saved it under another.
  applyWrite(*view, fmt::format("Saved memory \"{}\": {}\n{}", m.Name,
                                memory::oneLine(m.Description), base::TrimUnicodeSpace(m.Body)));
  return std::move(saved->Path);
}

// Without memory this succeeds silently, whereas restore and restoreArchived report an error.
base::Error setMemoryManager::forget(std::string_view reference) {
  std::lock_guard write(write_mu_);
  const auto view = currentSet();
  if (!view) return {};
  // A reference that names no file archives nothing and is no error; the note still goes out.
  auto archived = view->Store.Archive(reference);
  if (!archived) return archived.error();
  applyWrite(*view, fmt::format("Forgot memory \"{}\" \u2014 disregard its loaded guidance and "
                                "background-index entry for the rest of this session.",
                                reference));
  return {};
}

// Reads from a snapshot without write_mu_, so it does not wait for a running write. An empty
// result can mean no memory as well as no history.
std::vector<memory::Memory> setMemoryManager::revisions(std::string_view reference) {
  const auto view = currentSet();
  if (!view) return {};
  return view->Store.Revisions(reference);
}

// The revision is that of the newly saved memory: restoring revision 1 while 2 is active announces
// revision 3.
std::string setMemoryManager::restoredNote(std::string_view verb, const memory::Memory& m) {
  return fmt::format("{} {} as revision {}: {}\n{}", verb, base::Quote(m.Name), m.Revision,
                     memory::oneLine(m.Description), base::TrimUnicodeSpace(m.Body));
}

base::Result<memory::Memory> setMemoryManager::restore(std::string_view reference,
                                                       int64_t revision) {
  std::lock_guard write(write_mu_);
  const auto view = currentSet();
  // An error rather than an empty result, because a default Memory could be taken for a restored
  // one.
  if (!view) return base::Fail(errMemoryUnavailable);
  auto saved = view->Store.Restore(reference, revision);
  if (!saved) return base::Fail(saved.error());
  applyWrite(*view, restoredNote("Restored memory", saved->Memory));
  return std::move(saved->Memory);
}

base::Result<memory::Memory> setMemoryManager::restoreArchived(std::string_view archive_path) {
  std::lock_guard write(write_mu_);
  const auto view = currentSet();
  if (!view) return base::Fail(errMemoryUnavailable);
  auto saved = view->Store.RestoreArchived(archive_path);
  if (!saved) return base::Fail(saved.error());
  applyWrite(*view, restoredNote("Recovered archived memory", saved->Memory));
  return std::move(saved->Memory);
}

// Permissions are counted per digest of the exact argument text: authorizing the same text twice
// allows two claims, and text that differs by one space has its own count.
void setMemoryManager::authorizeAutoRemember(std::string_view args) {
  const std::string key = base::Sha256(args);
  std::lock_guard lock(mu_);
  auto_writes_[key]++;
}

// Drops the whole count for this text, however often it was authorized.
void setMemoryManager::revokeAutoRemember(std::string_view args) {
  const std::string key = base::Sha256(args);
  std::lock_guard lock(mu_);
  auto_writes_.erase(key);
}

// Uses up one permission. With a count of 2, two calls return true, the second erasing the entry,
// and a third returns false. Test and decrement share one lock, so two threads cannot claim the
// same permission.
bool setMemoryManager::claimAutoRemember(std::string_view args) {
  const std::string key = base::Sha256(args);
  std::lock_guard lock(mu_);
  auto it = auto_writes_.find(key);
  if (it == auto_writes_.end() || it->second <= 0) return false;
  if (--it->second == 0) auto_writes_.erase(it);
  return true;
}

void setMemoryManager::clearAutoRemember() {
  std::lock_guard lock(mu_);
  auto_writes_.clear();
}

// A text not judged low risk, or the lack of a set, also withdraws permissions given earlier for
// the same text.
bool setMemoryManager::assessAutoRemember(std::string_view args) {
  const auto view = currentSet();
  if (view && memory::AssessRememberWrite(view->Store, args).LowRisk) {
    authorizeAutoRemember(args);
    return true;
  }
  revokeAutoRemember(args);
  return false;
}

// ---- The controller's memory operations --------------------------------------------------------

base::Error Controller::ForgetMemory(std::string_view reference) {
  return memory_->forget(reference);
}

// May be null. The set returned does not change, so call again after a write to see its effect.
std::shared_ptr<const memory::Set> Controller::Memory() { return memory_->currentSet(); }

std::vector<memory::Memory> Controller::MemoryRevisions(std::string_view reference) {
  return memory_->revisions(reference);
}

base::Result<std::string> Controller::QuickAdd(std::string_view scope, std::string_view text) {
  return memory_->quickAdd(scope, text);
}

base::Result<memory::Memory> Controller::RestoreArchivedMemory(std::string_view archive_path) {
  return memory_->restoreArchived(archive_path);
}

base::Result<memory::Memory> Controller::RestoreMemory(std::string_view reference,
                                                       int64_t revision) {
  return memory_->restore(reference, revision);
}

base::Result<std::string> Controller::SaveDoc(std::string_view path, std::string_view content) {
  return memory_->saveDoc(path, content);
}

base::Result<std::string> Controller::SaveMemory(const memory::Memory& m) {
  return memory_->saveMemory(m);
}

// Not a plain query: a true result consumes a permission, so call it once per write.
bool Controller::ClaimAutoMemoryWrite(std::string_view args) {
  return memory_->claimAutoRemember(args);
}

}  // namespace kestovan::control
