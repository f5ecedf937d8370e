/*
 * Implements a copy-on-write message list with counters that tell a save what kind of change has
 * happened. Single changes go through mutableList, which decides between writing in place and
 * copying; whole-list changes go through setList. Snapshots mark the list as handed out under the
 * read lock, and the next change reads that mark under the write lock. Appends raise version_
 * alone, whereas other list changes also pull nonAppendVersion_ up to it, so a save can tell
 * whether its baseline is still a prefix of the list. Clones carry the counters and the baseline
 * into a new session.
 */
#include "session/session.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace kestovan::session {

using provider::Message;

// ThreadSanitizer does not model the acquire fence that makes reusing a dropped snapshot's list
// safe (GCC refuses to compile it there), so a TSan build always copies.
#if defined(__SANITIZE_THREAD__)
#define KESTOVAN_SESSION_REUSE_LISTS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTOVAN_SESSION_REUSE_LISTS 0
#endif
#endif
#ifndef KESTOVAN_SESSION_REUSE_LISTS
// The macro is tested in an ordinary if as well as in #if, so it needs a value of 0 or 1 and not
// merely a definition.
#define KESTOVAN_SESSION_REUSE_LISTS 1
#endif

// The caller must hold the write lock, and may use the returned reference only while holding it.
// The call may replace messages_, so references into the old list must not be used afterwards;
// indexes stay valid.
std::vector<Message>& Session::mutableList(size_t extra) {
  if (!messages_) {
    auto fresh = std::make_shared<std::vector<Message>>();
    fresh->reserve(extra);
    messages_ = fresh;
    foreign_ = false;
    shared_.store(false, std::memory_order_relaxed);
    return *fresh;
  }
  // foreign_ keeps a caller's list out of this branch even when the use count is 1; such a list is
  // copied below.
  if (KESTOVAN_SESSION_REUSE_LISTS && shared_.load(std::memory_order_relaxed) && !foreign_ &&
      messages_.use_count() == 1) {
    // Every snapshot handed out has been dropped (a new one is only made under our lock): the
    // list is ours again. The fence orders their last reads before these writes. A save at
    // every step takes a snapshot per step, and copying the whole list after each would make
    // a step cost the length of the conversation.
#if KESTOVAN_SESSION_REUSE_LISTS
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    shared_.store(false, std::memory_order_relaxed);
    return const_cast<std::vector<Message>&>(*messages_);
  }
  if (shared_.load(std::memory_order_relaxed)) {
    // The old vector is left untouched for its remaining holders. For 100 messages and extra = 1
    // the copy reserves 116 places, so the next appends need no reallocation.
    auto fresh = std::make_shared<std::vector<Message>>();
    // Room for the few appends that usually follow (a reply, then its tool results).
    fresh->reserve(messages_->size() + std::max<size_t>(extra, 16));
    fresh->insert(fresh->end(), messages_->begin(), messages_->end());
    messages_ = fresh;
    foreign_ = false;
    shared_.store(false, std::memory_order_relaxed);
    return *fresh;
  }
  // Nobody else holds the list: it was made here as a non-const vector.
  return const_cast<std::vector<Message>&>(*messages_);
}

// Needs the write lock. With shared true the list counts as handed out from the start, so the
// first change to it copies. A null list is not marked, since there is nothing to protect and
// mutableList creates a new one.
void Session::setList(SharedMessages msgs, bool shared) {
  messages_ = msgs.shared();
  foreign_ = shared;
  shared_.store(shared && messages_ != nullptr, std::memory_order_relaxed);
}

// nonAppendVersion_ stays as it is, because earlier messages keep their place and content. With a
// baseline at version 5 and nonAppendVersion_ 3, two appends give version 7 and still 3, so the
// baseline's messages remain a prefix.
void Session::Add(Message m) {
  std::unique_lock lock(mu_);
  std::vector<Message>& list = mutableList(1);
  list.push_back(std::move(m));
  version_++;
}

// Searches through the const list first and asks for a writable one only on a match, so a miss
// neither copies the list nor raises a counter. apply runs under the write lock and must not call
// back into this session.
template <class Apply>
bool Session::updateToolCall(const ToolCall& call, Apply apply) {
  std::unique_lock lock(mu_);
  if (!messages_) return false;
  // Testing before the decrement keeps the unsigned index from wrapping: size 3 visits 2, 1, 0,
  // and an empty list visits nothing.
  for (size_t i = messages_->size(); i-- > 0;) {
    const Message& m = (*messages_)[i];
    if (m.Role != provider::RoleAssistant) continue;
    for (size_t j = 0; j < m.ToolCalls.size(); ++j) {
      if (m.ToolCalls[j].ID != call.ID) continue;
      // mutableList may have swapped in a copy, so the target is looked up again by i and j; m can
      // still refer to the old list.
      apply(mutableList()[i].ToolCalls[j]);
      rewriteVersion_++;
      version_++;
      // Set after version_ is raised, so that it names this very change and lies above a baseline
      // taken just before it.
      nonAppendVersion_ = version_;
      return true;
    }
  }
  return false;
}

bool Session::UpdateToolCallPreview(const ToolCall& call) {
  // An empty id would otherwise match the latest call that has no id itself.
  if (call.ID.empty()) return false;
  return updateToolCall(call, [&](ToolCall& target) {
    target.Diff = call.Diff;
    target.Added = call.Added;
    target.Removed = call.Removed;
  });
}

bool Session::UpdateToolCallResolution(const ToolCall& call) {
  // The check also guards the dereference of ResolvedReadOnly in the lambda below.
  if (call.ID.empty() || !call.ResolvedReadOnly) return false;
  return updateToolCall(call, [&](ToolCall& target) {
    target.ResolvedName = call.ResolvedName;
    target.CapabilityID = call.CapabilityID;
    target.ResolvedReadOnly = *call.ResolvedReadOnly;
  });
}

// The vector is wrapped before the lock is taken, which keeps that work out of the locked section.
// rewriteVersion_ is left alone, so this change does not by itself make NeedsRewriteSave true.
void Session::Replace(std::vector<Message> msgs) {
  SharedMessages owned(std::move(msgs));
  std::unique_lock lock(mu_);
  setList(std::move(owned), false);
  version_++;
  nonAppendVersion_ = version_;
}

void Session::Replace(SharedMessages msgs) {
  std::unique_lock lock(mu_);
  setList(std::move(msgs), true);
  version_++;
  nonAppendVersion_ = version_;
}

void Session::Rewrite(std::vector<Message> msgs) {
  SharedMessages owned(std::move(msgs));
  std::unique_lock lock(mu_);
  setList(std::move(owned), false);
  rewriteVersion_++;
  version_++;
  nonAppendVersion_ = version_;
}

void Session::Rewrite(SharedMessages msgs) {
  std::unique_lock lock(mu_);
  setList(std::move(msgs), true);
  rewriteVersion_++;
  version_++;
  nonAppendVersion_ = version_;
}

// Leaves the list alone but counts as a change to earlier messages, so an older baseline no longer
// passes for a prefix.
void Session::IncrementRewrite() {
  std::unique_lock lock(mu_);
  rewriteVersion_++;
  version_++;
  nonAppendVersion_ = version_;
}

SharedMessages Session::Snapshot() const {
  std::shared_lock lock(mu_);
  if (!messages_) return {};
  // Several readers may store this at once under the read lock. Relaxed order is enough, because a
  // writer sees the flag through the lock it takes afterwards.
  shared_.store(true, std::memory_order_relaxed);
  return SharedMessages(messages_);
}

// List and counters are read under one hold of the lock. Separate calls to Snapshot and Version
// could let an Add in between and pair a list with a version it does not have.
VersionedSnapshot Session::snapshotWithVersion() const {
  std::shared_lock lock(mu_);
  VersionedSnapshot out;
  if (messages_) {
    shared_.store(true, std::memory_order_relaxed);
    out.messages = SharedMessages(messages_);
  }
  out.version = version_;
  out.rewriteVersion = rewriteVersion_;
  out.nonAppendVersion = nonAppendVersion_;
  return out;
}

size_t Session::Len() const {
  std::shared_lock lock(mu_);
  return messages_ ? messages_->size() : 0;
}

uint64_t Session::Version() const {
  std::shared_lock lock(mu_);
  return version_;
}

int64_t Session::RewriteVersion() const {
  std::shared_lock lock(mu_);
  return rewriteVersion_;
}

bool Session::NeedsRewriteSave() const {
  std::shared_lock lock(mu_);
  return persistedRewriteVersion_ < rewriteVersion_;
}

bool Session::HasContent() const {
  std::shared_lock lock(mu_);
  if (!messages_) return false;
  for (const Message& m : *messages_) {
    if (m.Role != provider::RoleSystem) return true;
  }
  return false;
}

bool Session::HasSystemMessage() const {
  std::shared_lock lock(mu_);
  return messages_ && !messages_->empty() && messages_->front().Role == provider::RoleSystem;
}

// The caller holds the source's lock, which also keeps current valid; the new session needs none,
// as no one else can see it yet. From version 7 and nonAppendVersion 4, an equal list keeps 7 and
// 4, while a different one gets 8 and 8.
std::shared_ptr<Session> Session::cloneLocked(std::span<const Message> current,
                                              std::vector<Message> msgs) const {
  auto out = std::make_shared<Session>();
  // Has to be decided before msgs is moved into the clone below.
  const bool same = messagesEqualForStorageList(current, msgs);
  out->version_ = same ? version_ : version_ + 1;
  out->nonAppendVersion_ = same ? nonAppendVersion_ : out->version_;
  out->messages_ = std::make_shared<std::vector<Message>>(std::move(msgs));
  out->rewriteVersion_ = rewriteVersion_;
  out->persistedRewriteVersion_ = persistedRewriteVersion_;
  out->persisted_ = persisted_;
  out->normalizedDirty_ = normalizedDirty_;
  out->eventLogDamaged_ = eventLogDamaged_;
  return out;
}

// The span does not keep the list alive, so it may be used only while the caller holds the lock.
std::span<const Message> Session::listLocked() const {
  return messages_ ? std::span<const Message>(*messages_) : std::span<const Message>();
}

std::shared_ptr<Session> Session::CloneWithMessages(const Session* source,
                                                    std::vector<Message> msgs) {
  if (source == nullptr) return nullptr;
  std::shared_lock lock(source->mu_);
  return source->cloneLocked(source->listLocked(), std::move(msgs));
}

std::pair<std::shared_ptr<Session>, bool> Session::CloneWithMessagesIfCompatible(
    const Session* source, std::vector<Message> msgs) {
  if (source == nullptr) return {nullptr, false};
  // One hold of the lock covers the check and the clone, so the list that was compared is the one
  // whose counters are copied.
  std::shared_lock lock(source->mu_);
  const std::span<const Message> current = source->listLocked();
  if (!messagesCompatibleForStorageBaseline(current, msgs)) return {nullptr, false};
  return {source->cloneLocked(current, std::move(msgs)), true};
}

sessionPersistState Session::persistedBaseline() const {
  std::shared_lock lock(mu_);
  return persisted_;
}

void Session::setPersistedBaseline(sessionPersistState baseline) {
  std::unique_lock lock(mu_);
  persisted_ = std::move(baseline);
}

int64_t Session::persistedRewriteVersion() const {
  std::shared_lock lock(mu_);
  return persistedRewriteVersion_;
}

void Session::markRewritePersisted(int64_t v) {
  std::unique_lock lock(mu_);
  // Saves may report out of order: after 5, a late 4 changes nothing, so a rewrite already stored
  // is not reported as pending again.
  if (v > persistedRewriteVersion_) persistedRewriteVersion_ = v;
}

bool Session::normalizedDirty() const {
  std::shared_lock lock(mu_);
  return normalizedDirty_;
}

void Session::setNormalizedDirty(bool dirty, std::vector<Message> raw) {
  SharedMessages kept;
  // When dirty is false, kept stays empty and the assignment below drops the earlier raw list.
  // Flag and list change under one lock.
  if (dirty) kept = SharedMessages(std::move(raw));
  std::unique_lock lock(mu_);
  normalizedDirty_ = dirty;
  rawMessages_ = std::move(kept);
}

SharedMessages Session::rawMessages() const {
  std::shared_lock lock(mu_);
  return rawMessages_;
}

bool Session::eventLogDamaged() const {
  std::shared_lock lock(mu_);
  return eventLogDamaged_;
}

void Session::setEventLogDamaged(bool damaged) {
  std::unique_lock lock(mu_);
  eventLogDamaged_ = damaged;
}

}  // namespace kestovan::session
