// The message list of one conversation: the messages sent to the model and written to the
// transcript, a change counter, a rewrite counter (raised when messages already in the list
// change) and the baseline of what was last saved or loaded.
//
// The list is held as one immutable shared vector. Snapshot hands out that vector itself (O(1));
// a snapshot never changes afterwards, whatever happens to the session. A change after a snapshot
// was handed out works on a fresh copy of the list; a change with no snapshot out works in place.
// Tool-call updates thus never alter a list someone else holds.
//
//   auto s = std::make_shared<session::Session>();   // the zero session: empty, no baseline
//   s->Add(msg);
//   provider::SharedMessages view = s->Snapshot();   // shares the list; stays as it is
//
// Thread-safe: mutators take the write lock, readers the read lock; nothing calls out while a
// lock is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "provider/types.h"
#include "session/storage.h"

namespace kestovan::session {

using provider::SharedMessages;
using provider::ToolCall;

// The identity and size of one file as a save left it (exists false: there was none).
struct FileStamp {
  bool exists = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;

  bool operator==(const FileStamp&) const = default;
};

// A transcript and its event log as a save left them; valid false: not taken.
struct DiskStamp {
  bool valid = false;
  FileStamp transcript;
  FileStamp log;

  bool operator==(const DiskStamp&) const = default;
};

// What a session last wrote to, or read from, one transcript path.
struct sessionPersistState {
  std::string path;  // canonical key of the transcript path
  Digest digest{};   // content digest of the list at that time
  uint64_t version = 0;
  int64_t revision = 0;  // content revision recorded in the transcript's ".meta"
  bool revisionKnown = false;
  bool saveVerified = false;  // from this session's own save, not from a load
  bool ok = false;            // a baseline is present
  // Set by a save that verified the disk: the files as that save left them, the number and
  // storage size of the messages they hold, and the content hash state after those messages.
  // A later save that finds the files unchanged and only appended messages skips reading the
  // transcript and hashes only the new messages.
  DiskStamp stamp;
  size_t count = 0;
  int64_t size = 0;
  bool logUsable = true;
  std::shared_ptr<const base::Sha256Hasher> hash;

  bool operator==(const sessionPersistState&) const = default;
};

// A copy of the list with the counters that describe exactly that copy.
struct VersionedSnapshot {
  SharedMessages messages;
  uint64_t version = 0;
  int64_t rewriteVersion = 0;
  // The version of the last change that was not an append (0: none): when it is not above a
  // baseline's version, the list still starts with the messages that baseline describes.
  uint64_t nonAppendVersion = 0;
};

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Appends a copy of m. version + 1.
  void Add(provider::Message m);
  // In the latest assistant message holding a call with call.ID, the first such call takes
  // call's Diff, Added and Removed. False (nothing changed) for an empty id or when no assistant
  // message holds it. On success rewriteVersion + 1 and version + 1.
  bool UpdateToolCallPreview(const ToolCall& call);
  // The same with ResolvedName, CapabilityID and ResolvedReadOnly; false at once when call has
  // no ResolvedReadOnly.
  bool UpdateToolCallResolution(const ToolCall& call);
  // The list becomes the session's list (taken over, not copied). version + 1.
  void Replace(std::vector<provider::Message> msgs);
  // Shares msgs, which nobody may change afterwards (a SharedMessages holder that changes it
  // copies first).
  void Replace(SharedMessages msgs);
  // Like Replace, for a list that alters earlier messages: rewriteVersion + 1 too.
  void Rewrite(std::vector<provider::Message> msgs);
  void Rewrite(SharedMessages msgs);
  // rewriteVersion + 1 and version + 1.
  void IncrementRewrite();

  // The list as it is now; shared, never changed afterwards.
  SharedMessages Snapshot() const;
  VersionedSnapshot snapshotWithVersion() const;
  size_t Len() const;
  uint64_t Version() const;
  int64_t RewriteVersion() const;
  // persistedRewriteVersion < rewriteVersion: the next save must replace the stored content.
  bool NeedsRewriteSave() const;
  // Some message has a role other than "system".
  bool HasContent() const;
  // The first message has role "system".
  bool HasSystemMessage() const;

  // A new session holding msgs, with source's counters, baseline and flags (raw messages not
  // carried over). Its version is source's when msgs equals source's list for storage, else one
  // more. Null when source is null.
  static std::shared_ptr<Session> CloneWithMessages(const Session* source,
                                                    std::vector<provider::Message> msgs);
  // The same when msgs is compatible with source's list for a storage baseline (equal, or equal
  // apart from a leading system message); (null, false) otherwise or when source is null.
  static std::pair<std::shared_ptr<Session>, bool> CloneWithMessagesIfCompatible(
      const Session* source, std::vector<provider::Message> msgs);

  // --- For the save protocol and loading ---

  sessionPersistState persistedBaseline() const;
  // Replaces the baseline as a whole.
  void setPersistedBaseline(sessionPersistState baseline);
  int64_t persistedRewriteVersion() const;
  // Raises persistedRewriteVersion to v (never lowers it).
  void markRewritePersisted(int64_t v);
  bool normalizedDirty() const;
  // Sets normalizedDirty with the list as read from disk (dropped when dirty is false).
  void setNormalizedDirty(bool dirty, std::vector<provider::Message> raw = {});
  SharedMessages rawMessages() const;
  bool eventLogDamaged() const;
  void setEventLogDamaged(bool damaged);

 private:
  // The list to change in place: a fresh copy when the current one was handed out (reserving
  // room for `extra` more messages).
  std::vector<provider::Message>& mutableList(size_t extra = 0);
  template <class Apply>
  bool updateToolCall(const ToolCall& call, Apply apply);
  void setList(SharedMessages msgs, bool shared);
  std::span<const provider::Message> listLocked() const;
  std::shared_ptr<Session> cloneLocked(std::span<const provider::Message> current,
                                       std::vector<provider::Message> msgs) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::vector<provider::Message>> messages_;
  // Set once messages_ is handed out (under the read lock, hence atomic); the next change copies,
  // unless every copy handed out is gone by then.
  mutable std::atomic<bool> shared_{false};
  // messages_ came from a caller (Replace/Rewrite of a SharedMessages): never changed in place.
  bool foreign_ = false;
  uint64_t version_ = 0;
  uint64_t nonAppendVersion_ = 0;
  int64_t rewriteVersion_ = 0;
  int64_t persistedRewriteVersion_ = 0;
  sessionPersistState persisted_;
  bool normalizedDirty_ = false;
  bool eventLogDamaged_ = false;
  SharedMessages rawMessages_;
};

}  // namespace kestovan::session
