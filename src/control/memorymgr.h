// The controller's memory manager: the notes queued for the next turn (the memory tools'
// announcements and "/remember"), the automatic recall of a user turn over the session's memory
// set, and the last recall for display. Thread-safe; its lock is never held while it calls out.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "memory/recall.h"
#include "memory/set.h"

namespace kestovan::control {

class memoryManager {
 public:
  virtual ~memoryManager() = default;
  virtual void queue(std::string note) = 0;
  // Takes and clears the queued notes.
  virtual std::vector<std::string> drainPending() = 0;
  // Runs the automatic recall for query and keeps it as the last recall.
  virtual memory::RecallResult recall(std::string_view query) = 0;
  virtual void recordRecall(memory::RecallResult r) = 0;
  virtual memory::RecallResult lastRecallResult() = 0;
  // Forgets the turn's automatic-remember bookkeeping.
  virtual void clearAutoRemember() = 0;
  // Automatic-write credits of "remember" calls, keyed by their exact arguments: one more
  // credit for raw, and every credit of raw withdrawn. The neutral form keeps no credits.
  virtual void authorizeAutoRemember(std::string_view /*raw*/) {}
  virtual void revokeAutoRemember(std::string_view /*raw*/) {}
  // Appends note to the memory document of scope and returns the document's path; "" and no
  // error without a memory set.
  virtual base::Result<std::string> quickAdd(std::string_view scope, std::string_view note) = 0;
  // The session's memory set (its instruction documents and user folder); none without one.
  virtual std::shared_ptr<const memory::Set> currentSet() = 0;
};

// The notes queue, with recall through the memory package when the session has a memory set
// (none without one).
class setMemoryManager final : public memoryManager {
 public:
  explicit setMemoryManager(std::shared_ptr<const memory::Set> set) : set_(std::move(set)) {}
  std::shared_ptr<const memory::Set> currentSet() override { return set_; }
  void queue(std::string note) override;
  std::vector<std::string> drainPending() override;
  memory::RecallResult recall(std::string_view query) override;
  void recordRecall(memory::RecallResult r) override;
  memory::RecallResult lastRecallResult() override;
  void clearAutoRemember() override {}
  base::Result<std::string> quickAdd(std::string_view scope, std::string_view note) override;

 private:
  const std::shared_ptr<const memory::Set> set_;
  std::mutex mu_;
  std::vector<std::string> pending_;
  memory::RecallResult last_;
};

}  // namespace kestovan::control
