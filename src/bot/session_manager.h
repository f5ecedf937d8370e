// Chat session keys and the per-chat turn queue: at most one turn runs per key; later messages
// wait by the key's queue mode, with a cap, an overflow policy and notes on dropped messages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "bot/model.h"

namespace kestovan::bot {

inline constexpr std::string_view kQueueSteer = "steer";
inline constexpr std::string_view kQueueInterrupt = "interrupt";
inline constexpr std::string_view kQueueFollowup = "followup";
inline constexpr std::string_view kQueueCollect = "collect";
inline constexpr std::string_view kDropNew = "new";
inline constexpr std::string_view kDropOld = "old";
inline constexpr std::string_view kDropSummarize = "summarize";
// The queue cap when none (or one of zero or less) is configured.
inline constexpr int kDefaultQueueCap = 20;

std::string NormalizeQueueMode(std::string_view mode);
std::string NormalizeOptionalQueueMode(std::string_view mode);
std::string NormalizeQueueDrop(std::string_view drop);
// Whether the text's first word (up to the first U+0020) is one of the bot's commands.
bool IsSlashBypass(std::string_view text);
// The bot's command words ("/stop", "/new", ...), in their fixed order.
const std::vector<std::string_view>& botCommandSet();
std::string BuildSessionKey(const SessionSource& src);
// The source part of a key: the connection ID, else the platform (with ":" and the domain).
std::string sessionSourceID(const SessionSource& src);
// A dropped message as the queue note lists it: trimmed, at most 180 code points.
std::string queueSummary(std::string_view text);

struct QueueOptions {
  std::string Mode;
  int Cap = 0;
  std::string Drop;
};

struct QueueResult {
  bool Acquired = false;
  bool Queued = false;
  bool Rejected = false;
  bool Dropped = false;
  int Pending = 0;
  std::string Mode;
  // The slot's generation while the key is busy (0 when idle): the turn that holds the slot
  // hands it back with Release(key, Generation).
  uint64_t Generation = 0;
};

// The queue's totals: keys with a running turn, queued messages, dropped-message summaries, and
// keys with a running turn plus keys with a queue (a key with both counts twice).
struct QueueSnapshot {
  int Active = 0;
  int Pending = 0;
  int Dropped = 0;
  int Sessions = 0;
  bool operator==(const QueueSnapshot&) const = default;
};

struct pendingTurn {
  InboundMessage msg;
  base::Time timestamp;
  std::string mode;  // "followup" or "collect"
};

class SessionManager {
 public:
  // debounce <= 0 means 1.5 s; clock null means the system clock.
  explicit SessionManager(base::Duration debounce, base::Clock* clock = nullptr);

  QueueResult TryAcquireWithQueue(const std::string& key, const QueueOptions& opts,
                                  const InboundMessage& msg);
  // TryAcquireWithQueue in mode "collect" with cap 20 and overflow "summarize": (acquired,
  // queued).
  std::pair<bool, bool> TryAcquire(const std::string& key, const InboundMessage& msg);
  QueueSnapshot Snapshot();
  // Keeps only msg waiting for a busy key and marks the slot's generation interrupted (the turn
  // that holds it starts cancelled, see Interrupted); an idle key is acquired for msg instead.
  // while_busy (when given) runs under the lock right after the mark, so that the holder of the
  // slot cannot hand it on meanwhile; it must not call back into this manager.
  QueueResult ReplacePending(const std::string& key, const InboundMessage& msg,
                             const std::function<void()>& while_busy = {});
  // Whether the key's slot still has this generation and an interrupt marked it since the slot
  // was taken or last handed on.
  bool Interrupted(const std::string& key, uint64_t generation);
  // Hands the slot to the next queued message (returned) or frees it. A generation other than the
  // slot's (a turn that outlived a ForceRelease) changes nothing and returns none.
  // stale (when given) tells a stale generation apart from an empty queue.
  std::optional<InboundMessage> Release(const std::string& key, uint64_t generation,
                                        bool* stale = nullptr);
  // The generation of the key's slot, 0 when it is idle.
  uint64_t Generation(const std::string& key);
  bool IsActive(const std::string& key);
  int ActiveCount();
  int PendingCount(const std::string& key);
  std::string QueueMode(const std::string& key, std::string_view default_mode);
  void SetQueueMode(const std::string& key, std::string_view mode);
  void ClearQueueMode(const std::string& key);
  // Frees the slot and discards the queue and dropped summaries; the generation of the turn that
  // held the slot becomes stale.
  void ForceRelease(const std::string& key);
  // Runs fn under the lock while the key is idle (fn must not call back into this manager); a
  // true from fn discards the key's queue and dropped summaries.
  bool runIfIdle(const std::string& key, const std::function<bool()>& fn);

 private:
  QueueResult acquireLocked(const std::string& key, std::string mode);
  std::string consumeDroppedPrefixLocked(const std::string& key, const std::string& text);

  std::mutex mu_;
  // Present exactly while the key's slot is taken; the value is the slot's generation, drawn from
  // one counter so that a slot taken again after a ForceRelease never repeats an old one.
  std::map<std::string, uint64_t> active_;
  uint64_t nextGeneration_ = 0;
  std::map<std::string, std::vector<pendingTurn>> pending_;
  base::Duration debounce_;
  base::Clock* clock_;
  std::map<std::string, std::string> modeOverrides_;
  std::map<std::string, std::vector<std::string>> dropped_;
  // The generation an interrupt marked, per key; cleared whenever the slot is taken, handed on or
  // freed.
  std::map<std::string, uint64_t> interrupted_;
};

}  // namespace kestovan::bot
