// The controller's memory manager: the session's current memory view (replaced by a fresh load
// after every write), the notes about memory changes that the next turn must be told, the last
// automatic recall, and the automatic-write credits of `remember` calls that a headless gate let
// through without a human.
//
// Every change of memory goes through the manager's write operations. They run one after another
// (write_mu_, held across a whole write) and each successful one queues its note, so the next
// composed turn hears of every change exactly once and in the order the writes completed. A failed
// store step returns its own error unchanged: nothing is queued and the view stays as it was.
//
// Locks: write_mu_ before mu_, never the reverse; mu_ is held only for short reads and updates,
// never across a store operation, a load or a recall.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "memory/memory.h"
#include "memory/recall.h"
#include "memory/set.h"

namespace kestovan::control {

inline const base::Error errMemoryUnavailable = base::NewError("memory unavailable");

class memoryManager {
 public:
  virtual ~memoryManager() = default;
  // Queues a note for the next turn; with a view, the view is reloaded first (a memory tool may
  // just have changed the store).
  virtual void queue(std::string note) = 0;
  // Takes and clears the queued notes, oldest first.
  virtual std::vector<std::string> drainPending() = 0;
  // Runs the automatic recall for query over the current view and keeps it as the last recall.
  virtual memory::RecallResult recall(std::string_view query) = 0;
  virtual void recordRecall(memory::RecallResult r) = 0;
  // A copy of the last recall; the empty result before any.
  virtual memory::RecallResult lastRecallResult() = 0;
  // Drops every automatic-write credit.
  virtual void clearAutoRemember() = 0;
  // Appends note as a list item to the instruction file of scope and returns that file's path;
  // "" and no error without a memory view.
  virtual base::Result<std::string> quickAdd(std::string_view scope, std::string_view note) = 0;
  // The session's current memory view; none without memory.
  virtual std::shared_ptr<const memory::Set> currentSet() = 0;

  // Replaces one of the view's instruction files; the path written ("" without a view).
  virtual base::Result<std::string> saveDoc(std::string_view path, std::string_view content) = 0;
  // A plain save (no revision check, not create-only); the saved file ("" without a view).
  virtual base::Result<std::string> saveMemory(const memory::Memory& m) = 0;
  // Archives the referenced memory; no error without a view or when nothing was there.
  virtual base::Error forget(std::string_view reference) = 0;
  // The saved past revisions, newest first; none without a view.
  virtual std::vector<memory::Memory> revisions(std::string_view reference) = 0;
  // Errors errMemoryUnavailable without a view.
  virtual base::Result<memory::Memory> restore(std::string_view reference, int64_t revision) = 0;
  virtual base::Result<memory::Memory> restoreArchived(std::string_view archive_path) = 0;

  // Automatic-write credits, keyed by the SHA-256 of a `remember` call's raw arguments, byte for
  // byte. authorize adds one credit, revoke drops all of the key's, claim consumes one and says
  // whether there was one.
  virtual void authorizeAutoRemember(std::string_view args) = 0;
  virtual void revokeAutoRemember(std::string_view args) = 0;
  virtual bool claimAutoRemember(std::string_view args) = 0;
  // The low-risk test of a fresh `remember` call that no human will see: with a view whose stores
  // judge the arguments a new low-risk project fact, one credit for them and true; otherwise (no
  // view included) their credits withdrawn and false.
  virtual bool assessAutoRemember(std::string_view args) = 0;
};

// The manager over the session's memory set (none when the runtime has no memory).
class setMemoryManager final : public memoryManager {
 public:
  explicit setMemoryManager(std::shared_ptr<const memory::Set> set) : set_(std::move(set)) {}

  std::shared_ptr<const memory::Set> currentSet() override;
  void queue(std::string note) override;
  std::vector<std::string> drainPending() override;
  memory::RecallResult recall(std::string_view query) override;
  void recordRecall(memory::RecallResult r) override;
  memory::RecallResult lastRecallResult() override;

  base::Result<std::string> quickAdd(std::string_view scope, std::string_view note) override;
  base::Result<std::string> saveDoc(std::string_view path, std::string_view content) override;
  base::Result<std::string> saveMemory(const memory::Memory& m) override;
  base::Error forget(std::string_view reference) override;
  std::vector<memory::Memory> revisions(std::string_view reference) override;
  base::Result<memory::Memory> restore(std::string_view reference, int64_t revision) override;
  base::Result<memory::Memory> restoreArchived(std::string_view archive_path) override;

  void authorizeAutoRemember(std::string_view args) override;
  void revokeAutoRemember(std::string_view args) override;
  bool claimAutoRemember(std::string_view args) override;
  void clearAutoRemember() override;
  bool assessAutoRemember(std::string_view args) override;

 private:
  // After a successful store step on view: a fresh load of view's folders becomes current and a
  // non-empty note is queued. Called with write_mu_ held, mu_ not.
  void applyWrite(const memory::Set& view, std::string note);
  // The note of a restore or recovery that made m.
  static std::string restoredNote(std::string_view verb, const memory::Memory& m);

  std::mutex mu_;  // guards the four fields below
  std::shared_ptr<const memory::Set> set_;
  std::vector<std::string> pending_;
  memory::RecallResult last_recall_;
  std::map<std::string, int64_t> auto_writes_;  // SHA-256 of the arguments -> credits
  std::mutex write_mu_;                         // one write operation at a time
};

}  // namespace kestovan::control
