/*
 * Turns a chat message's origin into a session key and decides, per key, whether a message runs
 * now, waits or is refused. An arrival at an idle key takes the slot and gets a generation number.
 * Arrivals at a busy key go into its queue, where they may be merged, or push out the oldest
 * entry. The holder calls Release with its generation when a turn ends, which hands over the next
 * message or frees the slot. The slots, queues, drop summaries, interrupt marks and mode overrides
 * share one non-recursive mutex, so code that already holds it must not call a public method.
 */
#include "bot/session_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/unicode.h"
#include "bot/model.h"

namespace kestovan::bot {

namespace {

constexpr size_t kSummaryRunes = 180;
constexpr size_t kNoteSummaries = 3;

}  // namespace

// Steer is not tested for because it is also the fallback, so an empty or unknown word gives the
// same result as "steer".
std::string NormalizeQueueMode(std::string_view mode) {
  std::string m = botLowerWord(mode);
  if (m == kQueueCollect || m == kQueueFollowup || m == kQueueInterrupt) return m;
  return std::string(kQueueSteer);
}

// Unlike NormalizeQueueMode, this reports an unknown word as an empty string, which lets
// SetQueueMode ignore it and keep the override it has.
std::string NormalizeOptionalQueueMode(std::string_view mode) {
  std::string m = botLowerWord(mode);
  if (m == kQueueSteer || m == kQueueCollect || m == kQueueFollowup || m == kQueueInterrupt) {
    return m;
  }
  return "";
}

std::string NormalizeQueueDrop(std::string_view drop) {
  std::string d = botLowerWord(drop);
  if (d == kDropNew || d == kDropOld) return d;
  return std::string(kDropSummarize);
}

const std::vector<std::string_view>& botCommandSet() {
  // Built once on first use. The views point at string literals, so the returned reference and its
  // entries stay valid for the whole run.
  static const std::vector<std::string_view> kCommands = {
      "/stop",
      "/new",
      "/reset",
      "/approve",
      "/deny",
      "/answer",
      "/yolo",
      "/mode",
      "/queue",
      "/projects",
      "/use",
      "/sessions",
      "/attach",
      "/search",
      "/desktop",
      "/status",
      "/help",
      "/recovery-continue",
      "/recovery-continue-task",
      "/recovery-revise",
      "/recovery-stop",
  };
  return kCommands;
}

// The match is exact and case-sensitive. "/status now" yields the word "/status" and matches,
// while a leading blank yields an empty word and does not.
bool IsSlashBypass(std::string_view text) {
  if (text.empty()) return false;
  // Only a plain blank ends the word: "/status\tx" is no command.
  std::string_view word = text.substr(0, text.find(' '));
  const auto& set = botCommandSet();
  return std::find(set.begin(), set.end(), word) != set.end();
}

std::string sessionSourceID(const SessionSource& src) {
  if (!src.ConnectionID.empty()) return src.ConnectionID;
  if (src.Domain.empty()) return src.Platform;
  return src.Platform + ":" + src.Domain;
}

// Group and guild keys include the user, so each member has a separate queue there. For example,
// connection "main", group "g1" and user "u1" give "main:group:g1:u1". DM, direct and thread keys
// leave the user out, so everyone in one thread shares a turn.
std::string BuildSessionKey(const SessionSource& src) {
  // The fields go in as they stand: a key is a digest of exactly what the adapter reported.
  const std::string source = sessionSourceID(src);
  std::string text;
  if (src.ChatType == kChatDM) {
    text = fmt::format("{}:dm:{}", source, src.ChatID);
  } else if (src.ChatType == kChatGroup) {
    text = fmt::format("{}:group:{}:{}", source, src.ChatID, src.UserID);
  } else if (src.ChatType == kChatGuild) {
    text = fmt::format("{}:guild:{}:{}", source, src.ChatID, src.UserID);
  } else if (src.ChatType == kChatDirect) {
    text = fmt::format("{}:direct:{}", source, src.ChatID);
  } else if (src.ChatType == kChatThread) {
    // A thread message without a thread ID falls back to the chat ID.
    text = fmt::format("{}:thread:{}", source, src.ThreadID.empty() ? src.ChatID : src.ThreadID);
  } else {
    text = fmt::format("{}:{}:{}:{}", source, src.ChatType, src.ChatID, src.UserID);
  }
  return base::Sha256Hex(text, 8);
}

std::string queueSummary(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty()) return "(empty message)";
  // The dots come on top of the limit: 181 code points become 180 plus "...", while exactly 180
  // stay as they are.
  if (base::RuneCount(t) > kSummaryRunes)
    return std::string(base::FirstRunes(t, kSummaryRunes)) + "...";
  return std::string(t);
}

// A clock passed in is borrowed, so it must outlive the manager. A debounce of zero does not turn
// merging off; it selects the default.
SessionManager::SessionManager(base::Duration debounce, base::Clock* clock)
    : debounce_(debounce > base::Duration::zero()
                    ? debounce
                    : std::chrono::duration_cast<base::Duration>(std::chrono::milliseconds(1500))),
      clock_(clock ? clock : &base::RealClock()) {}

// The caller must hold mu_ and have found the key idle. The counter is raised before use, so the
// first generation is 1 and 0 stays free to mean idle.
QueueResult SessionManager::acquireLocked(const std::string& key, std::string mode) {
  uint64_t gen = ++nextGeneration_;
  active_[key] = gen;
  interrupted_.erase(key);
  QueueResult r;
  r.Acquired = true;
  r.Mode = std::move(mode);
  r.Generation = gen;
  return r;
}

QueueResult SessionManager::TryAcquireWithQueue(const std::string& key, const QueueOptions& opts,
                                                const InboundMessage& msg) {
  std::string mode = NormalizeQueueMode(opts.Mode);
  // A message that has to wait under steer or interrupt is queued as a followup, and the result
  // reports that mode too.
  if (mode == kQueueSteer || mode == kQueueInterrupt) mode = std::string(kQueueFollowup);
  const std::string drop = NormalizeQueueDrop(opts.Drop);
  const size_t cap = static_cast<size_t>(opts.Cap > 0 ? opts.Cap : kDefaultQueueCap);

  std::lock_guard lock(mu_);
  auto act = active_.find(key);
  if (act == active_.end()) return acquireLocked(key, std::move(mode));

  QueueResult r;
  r.Mode = mode;
  // This is the running turn's generation, also for a command that bypasses the queue. A Release
  // with it acts on that turn's slot.
  r.Generation = act->second;
  if (IsSlashBypass(msg.Text)) {
    // Commands never wait behind a turn; the slot and the queue stay as they are.
    r.Acquired = true;
    return r;
  }

  auto& queue = pending_[key];
  if (queue.size() >= cap) {
    if (drop == kDropNew) {
      r.Rejected = true;
      r.Pending = static_cast<int>(queue.size());
      if (queue.empty()) pending_.erase(key);
      return r;
    }
    if (!queue.empty()) {
      // With cap 2 and "summarize", arrivals a, b, c leave b and c queued and a's summary stored
      // for the next Release. With "old", a vanishes without a note.
      if (drop == kDropSummarize) dropped_[key].push_back(queueSummary(queue.front().msg.Text));
      queue.erase(queue.begin());
    }
  }

  const base::Time now = clock_->Now();
  if (mode == kQueueCollect && !queue.empty() && !msg.Text.empty() &&
      now - queue.back().timestamp < debounce_) {
    pendingTurn& last = queue.back();
    if (last.msg.Text.empty()) {
      last.msg.Text = msg.Text;
    } else {
      last.msg.Text += "\n";
      last.msg.Text += msg.Text;
    }
    // Moving the timestamp makes the window slide. With 1.5 s, messages at 0, 1 and 2 s share one
    // entry, and one at 4 s starts another.
    last.timestamp = now;
    last.mode = std::string(kQueueCollect);
  } else {
    queue.push_back(pendingTurn{msg, now, mode});
  }
  r.Queued = true;
  r.Pending = static_cast<int>(queue.size());
  auto d = dropped_.find(key);
  // True while any summary for the key is still untold, even if this arrival pushed nothing out.
  r.Dropped = d != dropped_.end() && !d->second.empty();
  return r;
}

// The pair carries no generation, so a caller that acquired the slot reads it from Generation
// before calling Release.
std::pair<bool, bool> SessionManager::TryAcquire(const std::string& key,
                                                 const InboundMessage& msg) {
  const QueueResult r = TryAcquireWithQueue(
      key, QueueOptions{std::string(kQueueCollect), kDefaultQueueCap, std::string(kDropSummarize)},
      msg);
  return {r.Acquired, r.Queued};
}

QueueSnapshot SessionManager::Snapshot() {
  std::lock_guard lock(mu_);
  QueueSnapshot s;
  s.Active = static_cast<int>(active_.size());
  for (const auto& [key, queue] : pending_) s.Pending += static_cast<int>(queue.size());
  for (const auto& [key, summaries] : dropped_) s.Dropped += static_cast<int>(summaries.size());
  s.Sessions = static_cast<int>(active_.size() + pending_.size());
  return s;
}

QueueResult SessionManager::ReplacePending(const std::string& key, const InboundMessage& msg,
                                           const std::function<void()>& while_busy) {
  std::lock_guard lock(mu_);
  auto act = active_.find(key);
  if (act == active_.end()) return acquireLocked(key, std::string(kQueueInterrupt));
  interrupted_[key] = act->second;
  if (while_busy) while_busy();
  auto& queue = pending_[key];
  queue.clear();
  // Stored as a followup so that Release hands it out on its own, although the result reports
  // interrupt.
  queue.push_back(pendingTurn{msg, clock_->Now(), std::string(kQueueFollowup)});
  dropped_.erase(key);
  QueueResult r;
  r.Queued = true;
  r.Pending = 1;
  r.Mode = std::string(kQueueInterrupt);
  r.Generation = act->second;
  return r;
}

// The caller must hold mu_. Erasing the summaries after use means they are told once, ahead of the
// next message handed out.
std::string SessionManager::consumeDroppedPrefixLocked(const std::string& key,
                                                       const std::string& text) {
  auto it = dropped_.find(key);
  if (it == dropped_.end() || it->second.empty()) return text;
  const std::vector<std::string>& summaries = it->second;
  const size_t n = summaries.size();
  std::string note = fmt::format(
      "[Queue note: {} older pending message(s) were dropped because this bot session reached "
      "its queue cap. Dropped summaries:",
      n);
  // With five summaries, three are listed and the last line says "and 2 more".
  for (size_t i = 0; i < n && i < kNoteSummaries; ++i) note += "\n- " + summaries[i];
  if (n > kNoteSummaries) note += fmt::format("\n- ... and {} more", n - kNoteSummaries);
  note += "]\n\n";
  note += text;
  dropped_.erase(it);
  return note;
}

std::optional<InboundMessage> SessionManager::Release(const std::string& key, uint64_t generation,
                                                     bool* stale) {
  std::lock_guard lock(mu_);
  auto act = active_.find(key);
  // A turn whose slot was taken from it (ForceRelease) must not free or hand on the slot of the
  // turn that runs now.
  const bool is_stale = act == active_.end() || act->second != generation;
  if (stale) *stale = is_stale;
  if (is_stale) return std::nullopt;
  // The slot's next holder (or nobody) was not interrupted.
  interrupted_.erase(key);
  auto p = pending_.find(key);
  if (p == pending_.end() || p->second.empty()) {
    active_.erase(act);
    if (p != pending_.end()) pending_.erase(p);
    dropped_.erase(key);
    return std::nullopt;
  }
  // From here the slot stays taken under the same generation, so the holder can keep calling
  // Release with it until nothing is returned.
  std::vector<pendingTurn>& queue = p->second;
  InboundMessage next;
  // The oldest entry's mode decides. A followup leaves alone; a collect entry takes the whole
  // queue with it, later followups included, and the joined message keeps the oldest entry's other
  // fields.
  if (NormalizeQueueMode(queue.front().mode) == kQueueFollowup) {
    next = std::move(queue.front().msg);
    queue.erase(queue.begin());
  } else {
    next = std::move(queue.front().msg);
    for (size_t i = 1; i < queue.size(); ++i) {
      if (queue[i].msg.Text.empty()) continue;
      next.Text += "\n";
      next.Text += queue[i].msg.Text;
    }
    queue.clear();
  }
  // Removing the emptied queue keeps idle keys out of pending_, whose size Snapshot adds to its
  // session count. The queue reference is dead after this.
  if (queue.empty()) pending_.erase(p);
  next.Text = consumeDroppedPrefixLocked(key, next.Text);
  return next;
}

uint64_t SessionManager::Generation(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = active_.find(key);
  return it == active_.end() ? 0 : it->second;
}

// The generation alone cannot tell an interrupted turn from its successor, since a handed-on slot
// keeps its number. That is why Release clears the mark.
bool SessionManager::Interrupted(const std::string& key, uint64_t generation) {
  std::lock_guard lock(mu_);
  auto act = active_.find(key);
  auto mark = interrupted_.find(key);
  return act != active_.end() && act->second == generation && mark != interrupted_.end() &&
         mark->second == generation;
}

// The answer can be outdated once the lock is dropped. To act on a key being idle, use runIfIdle.
bool SessionManager::IsActive(const std::string& key) {
  std::lock_guard lock(mu_);
  return active_.count(key) > 0;
}

int SessionManager::ActiveCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(active_.size());
}

int SessionManager::PendingCount(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(key);
  return it == pending_.end() ? 0 : static_cast<int>(it->second.size());
}

// TryAcquireWithQueue does not look at overrides, so one takes effect only if the caller passes
// this result in its options.
std::string SessionManager::QueueMode(const std::string& key, std::string_view default_mode) {
  std::lock_guard lock(mu_);
  auto it = modeOverrides_.find(key);
  if (it != modeOverrides_.end()) return it->second;
  return NormalizeQueueMode(default_mode);
}

void SessionManager::SetQueueMode(const std::string& key, std::string_view mode) {
  std::string m = NormalizeOptionalQueueMode(mode);
  if (m.empty()) return;
  std::lock_guard lock(mu_);
  modeOverrides_[key] = std::move(m);
}

void SessionManager::ClearQueueMode(const std::string& key) {
  std::lock_guard lock(mu_);
  modeOverrides_.erase(key);
}

// The mode override is kept, since it belongs to the chat and not to the turn.
void SessionManager::ForceRelease(const std::string& key) {
  std::lock_guard lock(mu_);
  active_.erase(key);
  pending_.erase(key);
  dropped_.erase(key);
  interrupted_.erase(key);
}

// The idle check and fn share one lock, so no turn can start between them. False can mean no fn, a
// busy key or a false from fn; in each case the queue is left alone.
bool SessionManager::runIfIdle(const std::string& key, const std::function<bool()>& fn) {
  if (!fn) return false;
  std::lock_guard lock(mu_);
  if (active_.count(key) > 0) return false;
  if (!fn()) return false;
  pending_.erase(key);
  dropped_.erase(key);
  return true;
}

}  // namespace kestovan::bot
