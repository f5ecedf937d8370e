// The gate's state: construction, episodes, snapshots, restore, persistence scheduling and the
// session's ".recovery.json" file.
#include "recovery/gate.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "store/naming.h"

namespace kestovan::recovery {

namespace {

// Settled approval ids remembered against late re-filing.
constexpr size_t kGateSettledIDs = 64;
// trimDiagnosis first cuts the list to this many of the newest notes, then applies the byte budget
// to them.
constexpr size_t kGateMaxNotes = 4;
// Total bytes over all kept notes, measured after each one is clipped.
constexpr size_t kGateNotesBudget = 1600;

// Skips zero when the counter wraps: the largest uint64_t plus one is 0, which becomes 1. Episode
// and generation numbers therefore never advance to zero.
uint64_t gateNextNonZero(uint64_t v) {
  ++v;
  return v == 0 ? 1 : v;
}

}  // namespace

// ---- State functions --------------------------------------------------------------------------

std::string normalizeTaskID(std::string_view task_id) {
  // Blank ids share the "root" entry: "  " gives "root" and " sub-2 " gives "sub-2". Lookups in
  // tasks_ depend on the same form being used everywhere.
  std::string id(base::TrimUnicodeSpace(task_id));
  return id.empty() ? "root" : id;
}

// The result is the trimmed text, and an empty string when every candidate is blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view v = base::TrimUnicodeSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

// episodeID is left out on purpose: ensureTaskLocked stamps it on each entry, so counting it would
// keep unused entries from ever being erased.
bool taskRuntime::empty() const {
  return !lastFailure && !guidanceSent && operationFailures.empty() && stoppedOps.empty() &&
         taskGrants.empty();
}

// taskGrants and episodeID stay. An entry that holds grants is therefore not empty afterwards and
// survives an episode rotation.
void taskRuntime::clearRecoveryState() {
  operationFailures.clear();
  stoppedOps.clear();
  lastFailure.reset();
  guidanceSent = false;
}

// Counts failures of the operation that failed last, not of the whole task. With counts {A: 2, B:
// 1} and B as the last failure, the result is 1. A null task, no failure, a blank fingerprint or
// an unknown one gives 0.
int failureCount(const taskRuntime* rt) {
  if (rt == nullptr || !rt->lastFailure) return 0;
  std::string fp(base::TrimUnicodeSpace(rt->lastFailure->evidence.Fingerprint));
  if (fp.empty()) return 0;
  auto it = rt->operationFailures.find(fp);
  return it == rt->operationFailures.end() ? 0 : it->second;
}

// Builds the outward copy of a failure. The repeat count, retry allowance and notes are taken from
// the live runtime, because the copies inside the evidence may be out of date.
FailureEvent cloneFailureEvent(const activeFailure& failure, const taskRuntime* rt) {
  FailureEvent out = failure.evidence;
  // Cleared first, so a count carried in the evidence cannot show through when the runtime has
  // none for this fingerprint.
  out.RepeatCount = 0;
  if (rt != nullptr) {
    std::string fp(base::TrimUnicodeSpace(failure.evidence.Fingerprint));
    if (auto it = rt->operationFailures.find(fp);
        !fp.empty() && it != rt->operationFailures.end()) {
      out.RepeatCount = it->second;
    }
  }
  // One retry is on offer until it is used, so the value is either 1 or 0.
  out.SafeRetryLeft = failure.safeRetryUsed ? 0 : 1;
  out.DiagnosisNotes = failure.diagnosis;
  return out;
}

std::optional<TaskState> toTaskState(const taskRuntime* rt, std::string_view phase) {
  if (rt == nullptr) return std::nullopt;
  // Close to taskRuntime::empty, but grants are not considered: a task that holds only grants
  // yields no state.
  if (!rt->lastFailure && !rt->guidanceSent && rt->operationFailures.empty() &&
      rt->stoppedOps.empty()) {
    return std::nullopt;
  }
  TaskState st;
  st.Phase = std::string(phase);
  st.TailInjected = rt->guidanceSent;
  st.EpisodeID = rt->episodeID;
  if (rt->lastFailure) {
    // Both fields receive the same event; taskRuntimeFromState accepts either and prefers
    // LastFailure.
    st.Failure = cloneFailureEvent(*rt->lastFailure, rt);
    st.LastFailure = cloneFailureEvent(*rt->lastFailure, rt);
    st.ConsecutiveFails = failureCount(rt);
  }
  return st;
}

// Only the failure evidence goes to disk. Phase is written as idle, and approvals, guidance and
// episode data are left out, because Restore starts a new episode and dismisses waiting proposals.
std::optional<TaskState> toPersistenceState(const taskRuntime* rt) {
  if (rt == nullptr || !rt->lastFailure) return std::nullopt;
  TaskState st;
  st.Phase = std::string(kPhaseIdle);
  st.LastFailure = cloneFailureEvent(*rt->lastFailure, rt);
  return st;
}

std::optional<taskRuntime> taskRuntimeFromState(const TaskState& state) {
  // LastFailure wins over Failure. A state with neither gives no runtime, and Restore then skips
  // the task.
  const FailureEvent* src = state.LastFailure ? &*state.LastFailure
                            : state.Failure   ? &*state.Failure
                                              : nullptr;
  if (src == nullptr) return std::nullopt;
  activeFailure af;
  FailureEvent& e = af.evidence;
  // Copied field by field, leaving out Class and the derived RepeatCount and SafeRetryLeft. A new
  // FailureEvent field that should survive a restart has to be added here too.
  e.Tool = src->Tool;
  e.ArgsSummary = src->ArgsSummary;
  e.Subject = src->Subject;
  e.ErrSummary = src->ErrSummary;
  e.OutputExcerpt = src->OutputExcerpt;
  e.SourceAgent = src->SourceAgent;
  e.TaskID = src->TaskID;
  e.TaskScopeID = src->TaskScopeID;
  e.ReadOnly = src->ReadOnly;
  e.Verification = src->Verification;
  e.Mutates = src->Mutates;
  e.CreatedAt = src->CreatedAt;
  e.Args = src->Args;
  e.Fingerprint = src->Fingerprint;
  // A restored failure reports SafeRetryLeft 0, so reloading a session does not hand out another
  // retry.
  af.safeRetryUsed = true;
  af.diagnosis = src->DiagnosisNotes;
  // Stored notes may exceed the limits, and this call also copies them into the evidence.
  trimDiagnosis(af);
  // operationFailures starts empty, so failureCount gives 0 for a restored failure until a new
  // count is recorded.
  taskRuntime rt;
  rt.lastFailure = std::move(af);
  return rt;
}

// Walks from the newest note back, so the limits cost the oldest notes first. If four notes
// measure 500 bytes each after clipping, three fit in 1500 bytes, the fourth would reach 2000 and
// is over 1600, and the three newest remain.
void trimDiagnosis(activeFailure& failure) {
  std::vector<std::string>& notes = failure.diagnosis;
  const size_t first = notes.size() > kGateMaxNotes ? notes.size() - kGateMaxNotes : 0;
  std::vector<std::string> kept;  // newest first
  size_t total = 0;
  for (size_t i = notes.size(); i > first; --i) {
    std::string note = clipDiagnosisNote(notes[i - 1]);
    // A blank note is skipped but has already used one of the four places, since the window was
    // fixed before the loop.
    if (note.empty()) continue;
    if (total + note.size() > kGateNotesBudget) {
      // Reached only when the newest usable note is over the budget by itself. It is cut down
      // instead of dropped, so the latest finding is not lost.
      if (kept.empty()) kept.push_back(clipBytes(note, static_cast<int>(kGateNotesBudget)));
      // Stops instead of trying older, shorter notes, so the kept notes have no gap where a long
      // one was passed over.
      break;
    }
    total += note.size();
    kept.push_back(std::move(note));
  }
  // kept was filled newest first; the reverse copy restores oldest-first order, which
  // appendDiagnosisNote relies on when it pushes to the back.
  failure.diagnosis.assign(kept.rbegin(), kept.rend());
  // The evidence holds a second copy of the notes, so the two are brought into line here.
  failure.evidence.DiagnosisNotes = failure.diagnosis;
}

// Returns true only when a note was added, which RecordDiagnosis uses to decide whether to
// persist. Duplicates are compared after clipping, so notes that differ only in the part cut off
// count as the same.
bool appendDiagnosisNote(activeFailure* failure, std::string_view note) {
  if (failure == nullptr) return false;
  std::string n = clipDiagnosisNote(note);
  if (n.empty()) return false;
  for (const auto& existing : failure->diagnosis) {
    if (existing == n) return false;
  }
  failure->diagnosis.push_back(std::move(n));
  trimDiagnosis(*failure);
  return true;
}

// ---- Construction and episodes ----------------------------------------------------------------

std::shared_ptr<Gate> NewGate(Options opts) { return std::make_shared<Gate>(std::move(opts)); }

// Fills in defaults for the options that are called without a check. Persist and PersistenceKey
// may stay unset and are tested where they are used.
Gate::Gate(Options opts) : opts_(std::move(opts)) {
  if (!opts_.Mode) opts_.Mode = [] { return std::string("auto"); };
  // Zero and negative limits both mean the default of 3.
  if (opts_.MaxReviewBlocks <= 0) opts_.MaxReviewBlocks = 3;
  if (!opts_.Now) opts_.Now = [] { return base::RealClock().Now(); };
}

// Setting the flag under writer_mu_ keeps the writer from missing it between its check and its
// wait. The loop returns only once its queue is empty, so joining here also finishes the queued
// writes while the members it uses are still alive.
Gate::~Gate() {
  {
    std::lock_guard lock(writer_mu_);
    writer_stop_ = true;
  }
  writer_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

// Requires mu_ and an id already passed through normalizeTaskID. Only an entry without an episode
// is stamped, so an existing task keeps the episode it has.
taskRuntime& Gate::ensureTaskLocked(const std::string& task_id) {
  taskRuntime& rt = tasks_[task_id];
  if (rt.episodeID.empty()) rt.episodeID = episode_id_;
  return rt;
}

// Requires mu_. References obtained from ensureTaskLocked for this task are invalid once the entry
// is erased.
void Gate::deleteIfEmptyLocked(const std::string& task_id) {
  auto it = tasks_.find(task_id);
  if (it != tasks_.end() && it->second.empty()) tasks_.erase(it);
}

// Empty and pending-prefixed ids are not remembered, so they take no room from real ones. Adding a
// 65th id drops the oldest.
void Gate::tombstoneLocked(const std::string& id) {
  if (id.empty() || id.starts_with(kPendingIDPrefix)) return;
  settled_ids_.push_back(id);
  if (settled_ids_.size() > kGateSettledIDs) settled_ids_.pop_front();
}

// A linear scan is enough, as tombstoneLocked keeps the list at 64 ids or fewer.
bool Gate::tombstonedLocked(const std::string& id) const {
  for (const auto& s : settled_ids_) {
    if (s == id) return true;
  }
  return false;
}

// Requires mu_. Removes every waiting proposal and returns the replies unsent, so the caller can
// send them through finishDismissed after releasing the lock. A caller that drops the result
// leaves those decisions blocked.
std::vector<Gate::dismissedWaiter> Gate::collectWaitersLocked() {
  std::vector<dismissedWaiter> out;
  for (auto& [id, reply] : waiters_) {
    dismissedWaiter d;
    d.id = id;
    if (auto t = task_of_.find(id); t != task_of_.end()) d.taskID = t->second;
    d.reply = reply;
    // Dismissal reuses the revise answer with fixed feedback, so the waiting call ends as blocked
    // and not as approved.
    d.payload = {std::string(kActionRevise), std::string(kDismissedFeedback)};
    out.push_back(std::move(d));
  }
  // The maps are changed in a second pass, because erasing from waiters_ inside the first loop
  // would invalidate its iterator.
  for (const auto& d : out) {
    waiters_.erase(d.id);
    task_of_.erase(d.id);
    pending_.erase(d.id);
    awaiting_.erase(d.taskID);
    tombstoneLocked(d.id);
  }
  return out;
}

// Requires mu_; the caller must pass the result to finishDismissed after unlocking. Numbers
// advance first, then task state is cleared, and the proposals still waiting are collected last.
std::vector<Gate::dismissedWaiter> Gate::beginEpisodeLockedCollect() {
  // The first rotation turns "ep:1" into "ep:2".
  episode_seq_ = gateNextNonZero(episode_seq_);
  episode_id_ = "ep:" + std::to_string(episode_seq_);
  // Moves with the episode, so a decision made before the rotation carries an older Generation.
  generation_ = gateNextNonZero(generation_);
  ++metrics_.EpisodeRotations;
  episode_.clear();
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    it->second.clearRecoveryState();
    it->second.episodeID = episode_id_;
    if (it->second.empty()) {
      // erase returns the next element, so the iterator is advanced only in the other branch.
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  return collectWaitersLocked();
}

// Call without mu_, so a woken waiter can take the lock straight away.
void Gate::finishDismissed(std::vector<dismissedWaiter>& dismissed) {
  for (auto& d : dismissed) {
    if (d.reply) d.reply->TrySend(d.payload);
  }
}

void Gate::BeginEpisode() {
  std::vector<dismissedWaiter> dismissed;
  {
    std::lock_guard lock(mu_);
    dismissed = beginEpisodeLockedCollect();
  }
  // Both steps need mu_ released: the replies wake threads that may want it, and persist takes it
  // itself.
  finishDismissed(dismissed);
  persist();
}

// Returns the ids of the proposals it dismissed. The result is empty for a blank mode, for the
// first mode reported and for a repeat of the current one; none of these starts an episode.
std::vector<std::string> Gate::OnModeChange(std::string_view mode) {
  std::string m = base::ToLowerUnicode(base::TrimUnicodeSpace(mode));
  if (m.empty()) return {};
  std::vector<dismissedWaiter> dismissed;
  {
    std::lock_guard lock(mu_);
    // Compares the trimmed, lowercased form, so " ASK " after "ask" changes nothing.
    if (have_mode_ && last_mode_ == m) return {};
    const bool first = !have_mode_;
    last_mode_ = m;
    have_mode_ = true;
    // The first report has no earlier mode to differ from, so it is only stored as the baseline.
    if (first) return {};
    ++metrics_.ModeResets;
    dismissed = beginEpisodeLockedCollect();
  }
  std::vector<std::string> ids;
  ids.reserve(dismissed.size());
  for (const auto& d : dismissed) ids.push_back(d.id);
  finishDismissed(dismissed);
  persist();
  return ids;
}

std::string Gate::EpisodeID() {
  std::lock_guard lock(mu_);
  return episode_id_;
}

uint64_t Gate::Generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

// The argument is ignored: a stop applies to the whole gate, not to one task. The two finalization
// methods below work the same way.
bool Gate::EpisodeStopped(std::string_view) {
  std::lock_guard lock(mu_);
  return episode_.stopped;
}

void Gate::MarkFinalizationOffered(std::string_view) {
  std::lock_guard lock(mu_);
  // An offer made while the episode is not stopped is ignored.
  if (episode_.stopped) episode_.finalizationOffered = true;
}

// Returns the state as it was before this call, so just one caller sees an offer as unused. After
// an offer the first call gets offered true and consumed false, and later calls get true for both.
// Before an offer nothing is consumed.
agent::FinalizationState Gate::ConsumeFinalization(std::string_view) {
  std::lock_guard lock(mu_);
  if (!episode_.stopped) return {};
  agent::FinalizationState st{episode_.finalizationOffered, episode_.finalizationConsumed};
  if (episode_.finalizationOffered && !episode_.finalizationConsumed) {
    episode_.finalizationConsumed = true;
  }
  return st;
}

recovery::Metrics Gate::Metrics() {
  std::lock_guard lock(mu_);
  return metrics_;
}

// Copy and reset happen under one lock, so an increment lands either in this result or in the next
// one.
recovery::Metrics Gate::DrainMetrics() {
  std::lock_guard lock(mu_);
  recovery::Metrics out = metrics_;
  metrics_ = {};
  return out;
}

// ---- Snapshots and restore --------------------------------------------------------------------

recovery::Snapshot Gate::Snapshot() {
  std::lock_guard lock(mu_);
  // Inverts task_of_, which maps id to task. If a task has several ids, emplace keeps the first
  // one met.
  std::map<std::string, std::string> approval_of;
  for (const auto& [id, task] : task_of_) {
    // Pending-prefixed ids are not real approval ids and must not appear as ApprovalID; such a
    // task can still show as waiting through awaiting_.
    if (id.starts_with(kPendingIDPrefix)) continue;
    approval_of.emplace(task, id);
  }
  recovery::Snapshot out;
  for (const auto& [task, rt] : tasks_) {
    const bool waiting = awaiting_.contains(task);
    auto st = toTaskState(&rt, waiting ? kPhaseAwaitingDecision : kPhaseDiagnosing);
    // Tasks without failure, guidance or stop state are left out, even while one of their
    // proposals is waiting.
    if (!st) continue;
    if (auto a = approval_of.find(task); a != approval_of.end()) {
      st->ApprovalID = a->second;
      st->Phase = std::string(kPhaseAwaitingDecision);
    }
    // These three values belong to the gate's episode, so each task in the snapshot carries the
    // same ones.
    st->ReviewBlocks = episode_.reviewRejects;
    st->EpisodeStopped = episode_.stopped;
    st->StopReason = episode_.stopReason;
    if (st->EpisodeID.empty()) st->EpisodeID = episode_id_;
    out.Tasks.emplace(task, std::move(*st));
  }
  return out;
}

// Requires mu_. Tasks without a recorded failure are absent, so the result can be empty while
// tasks_ is not.
recovery::Snapshot Gate::persistenceSnapshotLocked() const {
  recovery::Snapshot out;
  for (const auto& [task, rt] : tasks_) {
    if (auto st = toPersistenceState(&rt)) out.Tasks.emplace(task, std::move(*st));
  }
  return out;
}

recovery::Snapshot Gate::PersistenceSnapshot() {
  std::lock_guard lock(mu_);
  return persistenceSnapshotLocked();
}

// Replaces the live state with a loaded one and starts a new episode. Unlike BeginEpisode it does
// not schedule a write.
void Gate::Restore(const recovery::Snapshot& snap) {
  std::vector<dismissedWaiter> dismissed;
  {
    std::lock_guard lock(mu_);
    // Waiting proposals are dismissed, not dropped: their calls would otherwise wait until
    // their turn is cancelled.
    dismissed = collectWaitersLocked();
    // collectWaitersLocked removed only entries tied to a waiter, so the maps are cleared to drop
    // whatever is left.
    tasks_.clear();
    waiters_.clear();
    task_of_.clear();
    pending_.clear();
    awaiting_.clear();
    // Counts on from the live number and ignores the episode id in the snapshot, so work begun
    // before the restore does not share an id with the new episode.
    episode_seq_ = gateNextNonZero(episode_seq_);
    episode_id_ = "ep:" + std::to_string(episode_seq_);
    generation_ = gateNextNonZero(generation_);
    episode_.clear();
    ++metrics_.EpisodeRotations;
    for (const auto& [task, state] : snap.Tasks) {
      auto rt = taskRuntimeFromState(state);
      if (!rt) continue;
      rt->episodeID = episode_id_;
      tasks_[task] = std::move(*rt);
    }
  }
  finishDismissed(dismissed);
}

// Notes belong to a failure, so one that arrives for an unknown task or a task without a failure
// is dropped.
void Gate::RecordDiagnosis(std::string_view task_id, std::string_view note) {
  const std::string task = normalizeTaskID(task_id);
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task);
  if (it == tasks_.end() || !it->second.lastFailure) return;
  // mu_ is held here, so the write is queued; persist() would take mu_ a second time and do the
  // disk work on this thread.
  if (appendDiagnosisNote(&*it->second.lastFailure, note)) persistUnlocked();
}

// ---- Persistence scheduling -------------------------------------------------------------------

Gate::PersistJob Gate::preparePersist(recovery::Snapshot snap) {
  PersistJob job;
  // The key is read when the snapshot is taken, not when it is written, so a job that waits in the
  // queue keeps its own destination. Both callers hold mu_, so the callback must not call back
  // into the gate.
  job.key = opts_.PersistenceKey ? opts_.PersistenceKey() : "";
  job.snap = std::move(snap);
  std::lock_guard lock(persist_mu_);
  job.seq = ++persist_seq_;
  // Counted before the job runs or is queued, so FlushPersistence waits for it from this moment.
  ++persist_pending_[job.key];
  return job;
}

void Gate::runPersistJob(const PersistJob& job) {
  // write_mu_ keeps the writes of every key one at a time; persist_mu_ is held only around the
  // bookkeeping, so scheduling (under mu_) never waits for a slow disk.
  std::lock_guard write_lock(write_mu_);
  bool stale = false;
  {
    std::lock_guard lock(persist_mu_);
    auto done = persist_done_.find(job.key);
    // Direct writes and the writer thread can overtake each other. If job 8 for a key is written
    // before job 7, the mark stands at 8 and job 7 is skipped, so old state does not replace newer
    // state.
    stale = done != persist_done_.end() && job.seq < done->second;
  }
  // Runs with write_mu_ held, so a callback that schedules a direct write through this gate would
  // wait on itself.
  if (!stale) opts_.Persist(job.key, job.snap);
  std::lock_guard lock(persist_mu_);
  if (!stale) {
    uint64_t& done = persist_done_[job.key];
    if (job.seq > done) done = job.seq;
  }
  auto p = persist_pending_.find(job.key);
  // Skipped jobs are counted down too. At zero no older job for this key is left to compare
  // against, so its mark can be forgotten, which keeps both maps from growing with each key used.
  if (p != persist_pending_.end() && --p->second <= 0) {
    persist_pending_.erase(p);
    persist_done_.erase(job.key);
    persist_cond_.notify_all();
  }
}

// Writes on the calling thread and returns once the job has been written or skipped as stale. Call
// it without mu_.
void Gate::persist() {
  if (!opts_.Persist) return;
  // The snapshot and its sequence number are taken together, so that numbers follow the order
  // of the states they capture.
  PersistJob job;
  {
    std::lock_guard lock(mu_);
    job = preparePersist(persistenceSnapshotLocked());
  }
  runPersistJob(job);
}

// Call with mu_ held. The snapshot and its number are taken under the caller's lock, and the
// writer thread does the slow part.
void Gate::persistUnlocked() {
  if (!opts_.Persist) return;
  enqueueWriteLocked(preparePersist(persistenceSnapshotLocked()));
}

void Gate::enqueueWriteLocked(PersistJob job) {
  std::lock_guard lock(writer_mu_);
  writer_queue_.push_back(std::move(job));
  // The thread starts with the first queued job, so a gate that queues nothing has none.
  if (!writer_.joinable()) {
    writer_ = std::jthread([this] { writerLoop(); });
  }
  writer_cv_.notify_one();
}

void Gate::writerLoop() {
  std::unique_lock lock(writer_mu_);
  for (;;) {
    // The predicate covers both a job queued before the thread began waiting and a spurious
    // wakeup.
    writer_cv_.wait(lock, [&] { return writer_stop_ || !writer_queue_.empty(); });
    if (writer_queue_.empty()) return;  // stopping, and every job is written
    PersistJob job = std::move(writer_queue_.front());
    writer_queue_.pop_front();
    // Released during the write, because enqueueWriteLocked takes this mutex while its caller
    // holds mu_ and would otherwise stall the gate on the disk.
    lock.unlock();
    runPersistJob(job);
    lock.lock();
  }
}

// Waits until no job for the key is outstanding, including jobs scheduled during the wait. It must
// not be called from the Persist callback, whose own job is still counted until the callback
// returns.
void Gate::FlushPersistence(std::string_view key) {
  if (!opts_.Persist) return;
  std::unique_lock lock(persist_mu_);
  const std::string k(key);
  persist_cond_.wait(lock, [&] {
    auto it = persist_pending_.find(k);
    return it == persist_pending_.end() || it->second <= 0;
  });
}

// ---- JSON forms -------------------------------------------------------------------------------

namespace {

using base::Json;

// Parses the argument text so that it is stored as nested JSON and not as a quoted string. Numbers
// keep their written form, and the error names the owner of the bad arguments.
base::Result<Json> gateRawArgs(std::string_view args, std::string_view what) {
  auto parsed = base::ParseJsonKeepNumbers(args);
  if (!parsed) return base::Fail(base::Errorf("{}: args: {}", what, parsed.error()));
  return std::move(*parsed);
}

// This helper and the two below leave out default values, which keeps the file short; a missing
// key reads back as the default.
void gatePutString(Json& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}

void gatePutBool(Json& obj, const char* key, bool v) {
  if (v) obj[key] = true;
}

void gatePutInt(Json& obj, const char* key, int64_t v) {
  if (v != 0) obj[key] = v;
}

std::string gateArgsText(const Json& v) {
  base::JsonWriteOptions opts;
  // Keeps characters such as < and & as they are, so argument text does not change when it is
  // loaded.
  opts.escape_html = false;
  return base::WriteJson(v, opts);
}

}  // namespace

base::Result<Json> FailureEventToJson(const FailureEvent& f) {
  Json o = Json::object();
  gatePutString(o, "class", f.Class);
  o["tool"] = f.Tool;
  gatePutString(o, "args_summary", f.ArgsSummary);
  gatePutString(o, "subject", f.Subject);
  gatePutString(o, "err_summary", f.ErrSummary);
  gatePutString(o, "output_excerpt", f.OutputExcerpt);
  gatePutString(o, "source_agent", f.SourceAgent);
  gatePutString(o, "task_id", f.TaskID);
  gatePutString(o, "task_scope_id", f.TaskScopeID);
  gatePutBool(o, "read_only", f.ReadOnly);
  gatePutBool(o, "verification", f.Verification);
  gatePutBool(o, "mutates", f.Mutates);
  gatePutInt(o, "repeat_count", f.RepeatCount);
  o["created_at"] = base::FormatRfc3339OrZero(f.CreatedAt);
  // Empty text is not valid JSON, so it is skipped instead of parsed. Arguments that do not parse
  // fail the event and, through the callers above it, the whole snapshot.
  if (!f.Args.empty()) {
    auto args = gateRawArgs(f.Args, "failure of tool " + base::Quote(f.Tool));
    if (!args) return base::Fail(args.error());
    o["args"] = std::move(*args);
  }
  gatePutString(o, "fingerprint", f.Fingerprint);
  gatePutInt(o, "safe_retry_left", f.SafeRetryLeft);
  if (!f.DiagnosisNotes.empty()) o["diagnosis_notes"] = f.DiagnosisNotes;
  return o;
}

base::Result<Json> PendingProposalToJson(const PendingProposal& p) {
  Json o = Json::object();
  o["tool"] = p.Tool;
  gatePutString(o, "subject", p.Subject);
  gatePutString(o, "preview", p.Preview);
  if (!p.Args.empty()) {
    auto args = gateRawArgs(p.Args, "proposal of tool " + base::Quote(p.Tool));
    if (!args) return base::Fail(args.error());
    o["args"] = std::move(*args);
  }
  gatePutString(o, "fingerprint", p.Fingerprint);
  gatePutString(o, "source_agent", p.SourceAgent);
  gatePutString(o, "change_kind", p.ChangeKind);
  gatePutString(o, "rationale", p.Rationale);
  gatePutString(o, "diagnosis", p.Diagnosis);
  gatePutString(o, "failure", p.Failure);
  gatePutString(o, "proposed", p.Proposed);
  gatePutString(o, "plan_before", p.PlanBefore);
  gatePutString(o, "plan_after", p.PlanAfter);
  return o;
}

// Only the phase is always written. The optional parts are left out when unset, which differs from
// being present with empty fields.
base::Result<Json> TaskStateToJson(const TaskState& t) {
  Json o = Json::object();
  o["phase"] = t.Phase;
  if (t.Failure) {
    auto f = FailureEventToJson(*t.Failure);
    if (!f) return f;
    o["failure"] = std::move(*f);
  }
  if (t.LastFailure) {
    auto f = FailureEventToJson(*t.LastFailure);
    if (!f) return f;
    o["last_failure"] = std::move(*f);
  }
  if (t.Pending) {
    auto p = PendingProposalToJson(*t.Pending);
    if (!p) return p;
    o["pending"] = std::move(*p);
  }
  gatePutString(o, "approval_id", t.ApprovalID);
  gatePutInt(o, "consecutive_fails", t.ConsecutiveFails);
  gatePutInt(o, "review_blocks", t.ReviewBlocks);
  gatePutBool(o, "tail_injected", t.TailInjected);
  gatePutString(o, "episode_id", t.EpisodeID);
  gatePutBool(o, "episode_stopped", t.EpisodeStopped);
  gatePutString(o, "stop_reason", t.StopReason);
  return o;
}

base::Result<Json> SnapshotToJson(const Snapshot& s) {
  Json o = Json::object();
  // An empty snapshot becomes {} with no "tasks" key, and SnapshotFromJson reads that back as
  // empty.
  if (s.Tasks.empty()) return o;
  Json tasks = Json::object();
  for (const auto& [id, st] : s.Tasks) {  // std::map: sorted bytewise
    auto t = TaskStateToJson(st);
    if (!t) return base::Fail(base::Errorf("task {}: {}", base::Quote(id), t.error()));
    tasks[id] = std::move(*t);
  }
  o["tasks"] = std::move(tasks);
  return o;
}

namespace {

namespace jd = base::jsondecode;

// A missing or null time gives the default Time, replacing whatever out held.
base::Error gateDecodeTime(const Json* v, base::Time& out, std::string_view path) {
  std::optional<base::Time> t;
  if (base::Error err = jd::DecodeOptionalTime(v, t, path)) return err;
  out = t.value_or(base::Time{});
  return {};
}

base::Error gateDecodeInt(const Json* v, int& out, std::string_view path) {
  // Starts from the current value, so a decoder that leaves its output alone leaves the field
  // unchanged.
  int64_t n = out;
  if (base::Error err = jd::DecodeInt(v, n, path)) return err;
  out = static_cast<int>(n);
  return {};
}

// The text is written anew from the parsed value, so its spacing can differ from what was saved.
base::Error gateDecodeArgs(const Json* v, std::string& out) {
  if (v == nullptr || v->is_null()) return {};
  out = gateArgsText(*v);
  return {};
}

// Absent and null both mean no proposal, and anything else must be an object. An error is returned
// separately, so a damaged proposal is not taken for a missing one.
base::Result<std::optional<PendingProposal>> gatePendingFromJson(const Json* v,
                                                                 const std::string& path) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_object()) return base::Fail(jd::TypeError(*v, path, "recovery.PendingProposal"));
  PendingProposal p;
  struct {
    const char* key;
    std::string* out;
  } const fields[] = {{"tool", &p.Tool},
                      {"subject", &p.Subject},
                      {"preview", &p.Preview},
                      {"fingerprint", &p.Fingerprint},
                      {"source_agent", &p.SourceAgent},
                      {"change_kind", &p.ChangeKind},
                      {"rationale", &p.Rationale},
                      {"diagnosis", &p.Diagnosis},
                      {"failure", &p.Failure},
                      {"proposed", &p.Proposed},
                      {"plan_before", &p.PlanBefore},
                      {"plan_after", &p.PlanAfter}};
  for (const auto& f : fields) {
    // The path locates the bad value for the reader, for example
    // Snapshot.tasks[root].pending.tool.
    if (base::Error err = jd::DecodeString(jd::Field(*v, f.key), *f.out, path + "." + f.key)) {
      return base::Fail(err);
    }
  }
  if (base::Error err = gateDecodeArgs(jd::Field(*v, "args"), p.Args)) return base::Fail(err);
  return p;
}

// Follows the same rule as the pending proposal: missing or null gives no event, a malformed one
// gives an error.
base::Result<std::optional<FailureEvent>> gateFailureField(const Json& obj, const char* key,
                                                           const std::string& path) {
  const Json* v = jd::Field(obj, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto f = FailureEventFromJson(*v, path + "." + key);
  if (!f) return base::Fail(f.error());
  return std::optional<FailureEvent>(std::move(*f));
}

base::Result<TaskState> gateTaskStateFromJson(const Json& v, const std::string& path) {
  if (!v.is_object()) return base::Fail(jd::TypeError(v, path, "recovery.TaskState"));
  TaskState t;
  // The helpers return results of other types, so their errors are wrapped again as a TaskState
  // result.
  auto fail = [](base::Error e) { return base::Result<TaskState>(base::Fail(std::move(e))); };
  if (base::Error err = jd::DecodeString(jd::Field(v, "phase"), t.Phase, path + ".phase")) {
    return fail(err);
  }
  auto failure = gateFailureField(v, "failure", path);
  if (!failure) return fail(failure.error());
  t.Failure = std::move(*failure);
  auto last = gateFailureField(v, "last_failure", path);
  if (!last) return fail(last.error());
  t.LastFailure = std::move(*last);
  auto pending = gatePendingFromJson(jd::Field(v, "pending"), path + ".pending");
  if (!pending) return fail(pending.error());
  t.Pending = std::move(*pending);
  if (base::Error err =
          jd::DecodeString(jd::Field(v, "approval_id"), t.ApprovalID, path + ".approval_id")) {
    return fail(err);
  }
  if (base::Error err = jd::DecodeInt(jd::Field(v, "consecutive_fails"), t.ConsecutiveFails,
                                      path + ".consecutive_fails")) {
    return fail(err);
  }
  if (base::Error err =
          jd::DecodeInt(jd::Field(v, "review_blocks"), t.ReviewBlocks, path + ".review_blocks")) {
    return fail(err);
  }
  if (base::Error err =
          jd::DecodeBool(jd::Field(v, "tail_injected"), t.TailInjected, path + ".tail_injected")) {
    return fail(err);
  }
  if (base::Error err =
          jd::DecodeString(jd::Field(v, "episode_id"), t.EpisodeID, path + ".episode_id")) {
    return fail(err);
  }
  if (base::Error err = jd::DecodeBool(jd::Field(v, "episode_stopped"), t.EpisodeStopped,
                                       path + ".episode_stopped")) {
    return fail(err);
  }
  if (base::Error err =
          jd::DecodeString(jd::Field(v, "stop_reason"), t.StopReason, path + ".stop_reason")) {
    return fail(err);
  }
  return t;
}

}  // namespace

// The caller supplies the path, so errors inside a nested event name its full position in the
// document.
base::Result<FailureEvent> FailureEventFromJson(const Json& v, std::string_view path) {
  const std::string p(path);
  if (!v.is_object()) return base::Fail(jd::TypeError(v, p, "recovery.FailureEvent"));
  FailureEvent f;
  struct {
    const char* key;
    std::string* out;
  } const strings[] = {{"class", &f.Class},
                       {"tool", &f.Tool},
                       {"args_summary", &f.ArgsSummary},
                       {"subject", &f.Subject},
                       {"err_summary", &f.ErrSummary},
                       {"output_excerpt", &f.OutputExcerpt},
                       {"source_agent", &f.SourceAgent},
                       {"task_id", &f.TaskID},
                       {"task_scope_id", &f.TaskScopeID},
                       {"fingerprint", &f.Fingerprint}};
  for (const auto& s : strings) {
    if (base::Error err = jd::DecodeString(jd::Field(v, s.key), *s.out, p + "." + s.key)) {
      return base::Fail(err);
    }
  }
  struct {
    const char* key;
    bool* out;
  } const bools[] = {
      {"read_only", &f.ReadOnly}, {"verification", &f.Verification}, {"mutates", &f.Mutates}};
  for (const auto& b : bools) {
    if (base::Error err = jd::DecodeBool(jd::Field(v, b.key), *b.out, p + "." + b.key)) {
      return base::Fail(err);
    }
  }
  if (base::Error err =
          gateDecodeInt(jd::Field(v, "repeat_count"), f.RepeatCount, p + ".repeat_count")) {
    return base::Fail(err);
  }
  if (base::Error err =
          gateDecodeInt(jd::Field(v, "safe_retry_left"), f.SafeRetryLeft, p + ".safe_retry_left")) {
    return base::Fail(err);
  }
  if (base::Error err =
          gateDecodeTime(jd::Field(v, "created_at"), f.CreatedAt, p + ".created_at")) {
    return base::Fail(err);
  }
  if (base::Error err = gateDecodeArgs(jd::Field(v, "args"), f.Args)) return base::Fail(err);
  if (base::Error err = jd::DecodeStringList(jd::Field(v, "diagnosis_notes"), f.DiagnosisNotes,
                                             p + ".diagnosis_notes")) {
    return base::Fail(err);
  }
  return f;
}

// Decoding is all or nothing: one malformed task rejects the snapshot instead of restoring part of
// it. Missing or null tasks are accepted as an empty snapshot.
base::Result<Snapshot> SnapshotFromJson(const Json& v) {
  if (!v.is_object()) return base::Fail(jd::TypeError(v, "Snapshot", "recovery.Snapshot"));
  Snapshot s;
  const Json* tasks = jd::Field(v, "tasks");
  if (tasks == nullptr || tasks->is_null()) return s;
  if (!tasks->is_object()) return base::Fail(jd::TypeError(*tasks, "Snapshot.tasks", "map"));
  for (auto it = tasks->begin(); it != tasks->end(); ++it) {
    auto t = gateTaskStateFromJson(it.value(), "Snapshot.tasks[" + it.key() + "]");
    if (!t) return base::Fail(t.error());
    s.Tasks[it.key()] = std::move(*t);
  }
  return s;
}

// ---- The persistence file ---------------------------------------------------------------------

std::string PathFor(std::string_view session_path) {
  return store::SessionRecoveryState(session_path);
}

base::Error SaveSnapshot(std::string_view session_path, const Snapshot& snap) {
  const std::string path = PathFor(session_path);
  // A session with no state path has nowhere to save, which counts as success.
  if (path.empty()) return {};
  auto json = SnapshotToJson(snap);
  // Encoding happens before the file is touched, so arguments that cannot be encoded leave the
  // last saved state in place.
  if (!json) return base::Errorf("recovery: encode state for {}: {}", path, json.error());
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  std::string data = base::WriteJson(*json, opts);
  // Most saves find the state as the last one left it: replacing it by the same bytes would only
  // cost a flush and a rename.
  if (auto stored = fileutil::ReadFile(path); stored && *stored == data) return {};
  // The atomic write leaves either the old file or the complete new one, and mode 0600 limits
  // access to the owner. The background context keeps a cancelled turn from stopping the save.
  return fileutil::AtomicWriteFile(base::Background(), path, data, 0600);
}

base::Result<Snapshot> LoadSnapshot(std::string_view session_path) {
  const std::string path = PathFor(session_path);
  if (path.empty()) return Snapshot{};
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) {
    // No file yet is the normal start of a session and gives an empty snapshot. Other read errors
    // are reported, so an unreadable state is not mistaken for an empty one.
    if (base::ErrnoOf(text.error()) == ENOENT) return Snapshot{};
    return base::Fail(base::Errorf("recovery: read state: {}", text.error()));
  }
  // Numbers are kept as written, because tool arguments are turned back into text and should not
  // lose digits.
  auto parsed = base::ParseJsonKeepNumbers(*text);
  if (!parsed) return base::Fail(base::Errorf("recovery: parse {}: {}", path, parsed.error()));
  auto snap = SnapshotFromJson(*parsed);
  if (!snap) return base::Fail(base::Errorf("recovery: decode {}: {}", path, snap.error()));
  return snap;
}

}  // namespace kestovan::recovery
