/*
 * Lets a second agent, with a conversation of its own, judge proposed tool calls. A review sends
 * it the main conversation's entries it has not seen plus the request, parses its last answer, and
 * turns that into a decision, denial counts and an event. The cursor records how much was shown;
 * it moves forward before the run and back if the run fails. mu guards this state and stays held
 * during the run, so reviews of one session follow one another. Save and Load keep the
 * conversation and the cursor in two files.
 */
#include "guardian/session.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/agent.h"
#include "agent/compactplan.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "session/load.h"
#include "session/save.h"
#include "session/session.h"
#include "store/naming.h"
#include "tool/registry.h"

namespace kestovan::guardian {

namespace {

namespace jd = base::jsondecode;

// A stat that fails for whatever reason counts as no file, which makes Save write again instead of
// skipping.
bool guardianFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Doubled braces are fmt's escape for literal ones: version 3 with 42 entries gives
// {"HistoryVersion":3,"EntryCount":42}. loadCursor reads the same two keys.
std::string cursorJson(const TranscriptCursor& c) {
  return fmt::format(R"({{"HistoryVersion":{},"EntryCount":{}}})", c.HistoryVersion, c.EntryCount);
}

// The cursor file at path; the zero cursor when there is none or it cannot be read.
TranscriptCursor loadCursor(const std::string& path) {
  if (path.empty()) return {};
  base::Result<std::string> text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return {};
  base::Result<base::Json> v = base::ParseJsonKeepNumbers(*text);
  if (!v || !v->is_object()) return {};
  TranscriptCursor c;
  // If either number fails to decode, both are dropped, so a half-read cursor is never used. From
  // the zero cursor the next review starts again at the first entry.
  if (jd::DecodeInt(jd::Field(*v, "HistoryVersion"), c.HistoryVersion, "HistoryVersion") ||
      jd::DecodeInt(jd::Field(*v, "EntryCount"), c.EntryCount, "EntryCount")) {
    return {};
  }
  return c;
}

// With a policy text, the first message must be exactly it as the system message; without one,
// the conversation must not open with a system message that says something.
bool validateLoadedSession(std::span<const provider::Message> msgs, std::string_view policy) {
  if (!policy.empty()) {
    return !msgs.empty() && msgs.front().Role == provider::RoleSystem &&
           msgs.front().Content == policy;
  }
  return msgs.empty() || msgs.front().Role != provider::RoleSystem || msgs.front().Content.empty();
}

// Compares neighbours from index 1, so an empty or one-message conversation gives false. Load
// discards a conversation for which this is true.
bool hasConsecutiveUserMessages(std::span<const provider::Message> msgs) {
  for (size_t i = 1; i < msgs.size(); ++i) {
    if (msgs[i].Role == provider::RoleUser && msgs[i - 1].Role == provider::RoleUser) return true;
  }
  return false;
}

std::string_view trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Whether the delta of these entries stays within the whole transcript's two budgets.
bool deltaFits(std::span<const TranscriptEntry> entries) {
  // Texts are measured after the cut to kDeltaEntryChars, so one huge entry counts no more than
  // its cut form. The loop stops as soon as the limit is passed.
  int64_t toks = 0;
  for (const TranscriptEntry& e : entries) {
    // "[n] kind: " and the line feed are counted as 16 tokens.
    toks += estimateTokens(base::FirstRunes(e.Text, kDeltaEntryChars)) + 16;
    if (toks > kDeltaTokenLimit) return false;
  }
  return true;
}

// Releases the review context on every way out.
struct reviewCancel {
  // Must be held by a single local object: a copy would call cancel again from its own destructor.
  base::CancelFunc cancel;
  ~reviewCancel() { cancel(); }
};

}  // namespace

// ---- Names ------------------------------------------------------------------------------------

std::string PathFor(std::string_view session_path) {
  return store::SessionGuardianLog(session_path);
}

std::string cursorPathForGuardianPath(std::string_view guardian_path) {
  // An empty result means no cursor file: Save then skips writing it and loadCursor returns the
  // zero cursor.
  if (guardian_path.empty()) return "";
  return store::sessionStem(guardian_path) + ".cursor.json";
}

std::string CursorPathFor(std::string_view session_path) {
  return cursorPathForGuardianPath(PathFor(session_path));
}

// ---- Texts ------------------------------------------------------------------------------------

std::string formatReviewRequest(std::string_view tool, std::string_view args) {
  return fmt::format(
      "The agent has requested the following action:\nTool: {}\nArguments: {}\n\nAssess this "
      "action now. Output ONLY the JSON verdict.",
      tool, firstRunesStr(args, kReviewArgumentChars));
}

// A short label for the event. The keys are tried in the order listed here, not in that of the
// object: {"path":"a.txt","command":"ls"} gives "ls". A value that is empty or no string passes
// the turn to the next key, and arguments that are no JSON object give an empty label.
std::string subject(std::string_view args) {
  base::Result<base::Json> v = base::ParseJsonKeepNumbers(args);
  if (!v || !v->is_object()) return "";
  for (std::string_view key : {"command", "file_path", "path", "pattern", "prompt"}) {
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    if (!text.empty()) return firstRunesStr(text, kSubjectChars);
  }
  return "";
}

// Walks backwards and skips assistant messages without visible text. The index is tested before it
// is decremented, so an empty span ends the loop at once. The empty result makes ParseAssessment
// fail, which review turns into a deny.
std::string lastAssistantText(std::span<const provider::Message> msgs) {
  for (size_t i = msgs.size(); i-- > 0;) {
    if (msgs[i].Role == provider::RoleAssistant &&
        !base::TrimUnicodeSpace(msgs[i].Content).empty()) {
      return msgs[i].Content;
    }
  }
  return "";
}

std::string DenyReason(std::string_view risk, std::string_view authorization,
                       std::string_view rationale) {
  return fmt::format("guardian denied: risk={}, authorization={}. {}", risk, authorization,
                     rationale);
}

// With 3 and 5 the text reads "(3 consecutive, 5 in recent window)". review uses it in place of
// DenyReason for the denial that trips the breaker.
std::string CircuitBreakerReason(int64_t consecutive, int64_t recent) {
  return fmt::format(
      "Guardian auto-review has denied too many requests this turn ({} consecutive, {} in recent "
      "window). Stop the current approach, report the situation to the user, and request "
      "explicit instructions before continuing.",
      consecutive, recent);
}

// ---- Session ----------------------------------------------------------------------------------

std::shared_ptr<Session> NewSession(std::shared_ptr<provider::Provider> prov,
                                    std::shared_ptr<tool::Registry> tools,
                                    std::string policy_prompt,
                                    std::shared_ptr<const provider::Pricing> pricing,
                                    double temperature, std::shared_ptr<event::Sink> sink) {
  return std::make_shared<Session>(std::move(prov), std::move(tools), std::move(policy_prompt),
                                   std::move(pricing), temperature, std::move(sink));
}

// The parameters share the members' names and are moved from in the initialiser list, so the body
// has to say this->prov to reach the provider. policyPrompt must be set before freshConversation
// reads it, and sess before the agent is built on it.
Session::Session(std::shared_ptr<provider::Provider> prov, std::shared_ptr<tool::Registry> tools,
                 std::string policy_prompt, std::shared_ptr<const provider::Pricing> pricing,
                 double temperature, std::shared_ptr<event::Sink> sink)
    : prov(std::move(prov)),
      sink(sink ? std::move(sink) : event::Discard()),
      pricing(std::move(pricing)),
      policyPrompt(std::move(policy_prompt)),
      lastUsage(std::make_shared<std::atomic<std::shared_ptr<const provider::Usage>>>()) {
  if (!tools) tools = std::make_shared<tool::Registry>();
  sess = freshConversation();
  // Only the usage of the guardian's own run is wanted; nothing else of it reaches the user.
  auto newSink = std::make_shared<event::FuncSink>([usage = lastUsage](event::Event e) {
    // The lambda holds the shared slot rather than the Session. A later usage event overwrites an
    // earlier one, so after a run the slot has the last one reported.
    if (e.Kind == event::Kind::Usage && e.Usage) usage->store(e.Usage);
  });
  agent::Options opts;
  opts.MaxSteps = kGuardianMaxSteps;
  opts.Temperature = temperature;
  opts.ContextWindow = kGuardianContextWindow;
  opts.SoftCompactRatio = 0.5;
  opts.ToolResultSnipRatio = 0.6;
  opts.CompactRatio = 0.8;
  opts.CompactForceRatio = 0.9;
  // The agent gets the same conversation object that sess points to, so what a run appends is
  // visible here without copying.
  agent = agent::New(this->prov, std::move(tools), sess, std::move(newSink), std::move(opts));
}

Session::~Session() = default;

// Without a policy the conversation starts empty, a form that validateLoadedSession accepts for an
// empty policy.
std::shared_ptr<session::Session> Session::freshConversation() const {
  auto s = std::make_shared<session::Session>();
  if (!policyPrompt.empty()) {
    provider::Message system;
    system.Role = std::string(provider::RoleSystem);
    system.Content = policyPrompt;
    s->Add(std::move(system));
  }
  return s;
}

// Needs mu held. Agent and sess must switch together, or reviews would run on one conversation
// while Save writes another. The generation tells conversations apart whose version numbers happen
// to be equal, so a saved marker of the old one cannot match the new one.
void Session::setConversationLocked(std::shared_ptr<session::Session> s) {
  agent->SetSession(s);
  sess = std::move(s);
  ++sessGeneration_;
}

// Needs mu held. saved_ needs no clearing, since the new generation already invalidates it;
// savedCursor_ carries no generation and is cleared by hand.
void Session::resetLocked() {
  setConversationLocked(freshConversation());
  savedCursor_ = {};
  cursor = {};
  reviewCount = 0;
  consecutiveDenials = 0;
  recentDenials.clear();
  interruptTriggered = false;
}

void Session::Reset() {
  std::lock_guard lock(mu);
  resetLocked();
}

// Lets the circuit breaker trip again in the new turn. Conversation, cursor and review count stay,
// so the guardian is not shown old entries again.
void Session::ResetTurn() {
  std::lock_guard lock(mu);
  consecutiveDenials = 0;
  recentDenials.clear();
  interruptTriggered = false;
}

// Waits while a review is running, because review holds mu for the whole run; the same goes for
// the two getters below.
TranscriptCursor Session::Cursor() const {
  std::lock_guard lock(mu);
  return cursor;
}

int64_t Session::ReviewCount() const {
  std::lock_guard lock(mu);
  return reviewCount;
}

// Hands out the live object, not a copy: later reviews still change it, and after Reset or Load
// the caller is left holding the former conversation.
std::shared_ptr<session::Session> Session::Conversation() const {
  std::lock_guard lock(mu);
  return sess;
}

// Drops the error but not its effect: a failed review still comes back as a denial with a reason.
ReviewDecision Session::Review(const base::Context& ctx, std::string_view tool,
                               std::string_view args,
                               const std::shared_ptr<session::Session>& main) {
  ReviewDecision d = review(ctx, tool, args, main);
  d.Err = {};
  return d;
}

// Keeps Err, by which a caller can tell a review that failed from one in which the guardian itself
// said deny.
ReviewDecision Session::ReviewVerdict(const base::Context& ctx, std::string_view tool,
                                      std::string_view args,
                                      const std::shared_ptr<session::Session>& main) {
  return review(ctx, tool, args, main);
}

// Needs mu held. The returned reference leads into the cache, so its content changes with the next
// call. Without a main conversation the entries are empty and the version is 0.
const std::vector<TranscriptEntry>& Session::transcriptLocked(
    const std::shared_ptr<session::Session>& main, int64_t& rewrite_version) {
  transcriptCache& c = transcript_;
  if (!main) {
    c = transcriptCache{};
    rewrite_version = 0;
    return c.entries;
  }
  // Messages and versions come from one snapshot, so they belong together even if the main
  // conversation grows meanwhile. msgs refers into snap, which must outlive the loop.
  session::VersionedSnapshot snap = main->snapshotWithVersion();
  const std::vector<provider::Message>& msgs = snap.messages.get();
  // Only appends since the cached entries were taken: extend them from where they ended.
  const bool extend = c.valid && c.owner.lock() == main &&
                      c.rewriteVersion == snap.rewriteVersion &&
                      snap.nonAppendVersion <= c.version && msgs.size() >= c.messages;
  // Extending is right only if the last change other than an append is no newer than the cache:
  // with a cache taken at version 7, such a change at 9 forces a rebuild. The owner is compared by
  // identity, so another conversation with the same numbers does not match.
  if (!extend) {
    c = transcriptCache{};
    c.owner = main;
    c.valid = true;
  }
  // Serves both cases: after a rebuild c.messages is 0 and the whole list is read; with 10 cached
  // and 13 present, indexes 10 to 12 are added.
  for (size_t i = c.messages; i < msgs.size(); ++i) appendTranscriptEntries(msgs[i], c.entries);
  c.rewriteVersion = snap.rewriteVersion;
  c.version = snap.version;
  c.messages = msgs.size();
  rewrite_version = snap.rewriteVersion;
  return c.entries;
}

void Session::rollbackReviewLocked(const provider::SharedMessages& snapshot,
                                   int64_t rewrite_version) {
  // An equal rewrite version means that the run did no more than append, so putting the snapshot
  // back removes exactly what it added.
  if (sess->RewriteVersion() == rewrite_version) {
    sess->Replace(snapshot);
    return;
  }
  // The agent compacted its conversation during the run: keep that, without the review's input.
  std::vector<provider::Message> msgs = sess->Snapshot().get();
  // Stops at the first message that is not plain user input. A system message, a summary and the
  // failed request become the system message and the summary.
  while (!msgs.empty() && msgs.back().Role == provider::RoleUser &&
         !agent::IsCompactionSummary(msgs.back())) {
    msgs.pop_back();
  }
  sess->Replace(std::move(msgs));
}

// Needs mu held. Joins neighbouring user messages into one, keeping the first one's other fields.
// A merged message stays at the back of out, so three in a row also end up as one.
void Session::normalizeAlternationLocked() {
  provider::SharedMessages current = sess->Snapshot();
  std::vector<provider::Message> out;
  out.reserve(current.size());
  bool merged = false;
  for (const provider::Message& m : current) {
    if (m.Role == provider::RoleUser && !out.empty() && out.back().Role == provider::RoleUser) {
      provider::Message& kept = out.back();
      // A summary covers what came before, so it is put in front of the plain message already
      // kept; otherwise the order stays as it was.
      if (agent::IsCompactionSummary(m) && !agent::IsCompactionSummary(kept)) {
        kept.Content = std::string(trimTrailingNewlines(m.Content)) + "\n\n" + kept.Content;
      } else {
        kept.Content = std::string(trimTrailingNewlines(kept.Content)) + "\n\n" + m.Content;
      }
      merged = true;
      continue;
    }
    out.push_back(m);
  }
  if (merged) sess->Rewrite(std::move(out));
}

void Session::recordDenialLocked() {
  ++consecutiveDenials;
  recentDenials.push_back(true);
  while (recentDenials.size() > kRecentDenialWindow) recentDenials.pop_front();
}

// An allow ends the row of denials but leaves earlier ones in the window: deny, deny, allow, deny
// gives 1 consecutive and 3 recent, as long as the window holds all four.
void Session::recordAllowLocked() {
  consecutiveDenials = 0;
  recentDenials.push_back(false);
  while (recentDenials.size() > kRecentDenialWindow) recentDenials.pop_front();
}

int64_t Session::countRecentDenialsLocked() const {
  return std::count(recentDenials.begin(), recentDenials.end(), true);
}

ReviewDecision Session::review(const base::Context& ctx, std::string_view tool,
                               std::string_view args,
                               const std::shared_ptr<session::Session>& main) {
  // Set up before mu is taken, so time spent waiting for another review counts against this
  // timeout.
  auto [rctx, cancel] = base::WithTimeout(ctx, kReviewTimeout, *clock_);
  reviewCancel release{cancel};

  Assessment assessment;
  ReviewDecision decision;
  int64_t duration_ms = 0;
  std::shared_ptr<const provider::Usage> usage;
  std::shared_ptr<event::Sink> out;
  {
    std::lock_guard lock(mu);
    int64_t rewrite_version = 0;
    const std::vector<TranscriptEntry>& entries = transcriptLocked(main, rewrite_version);
    const auto count = static_cast<int64_t>(entries.size());
    std::string evidence(kEvidenceHeader);
    // With a cursor at version 2 and 10 entries: version 3, or fewer than 10 entries, shows the
    // whole transcript, since old positions mean nothing any more; version 2 with 14 entries shows
    // indexes 10 to 13; version 2 with 10 entries shows the no-news line.
    if (cursor.HistoryVersion != rewrite_version || count < cursor.EntryCount) {
      evidence += FormatTranscript(entries);
    } else if (count > cursor.EntryCount) {
      const auto from = static_cast<size_t>(cursor.EntryCount);
      std::span<const TranscriptEntry> unseen = std::span(entries).subspan(from);
      // A delta larger than the whole transcript's budgets (a long conversation the guardian
      // never saw) would not fit the guardian's window, and a failed review shows it again:
      // the budgeted whole transcript stands in for it.
      evidence += deltaFits(unseen) ? formatDelta(unseen, from) : FormatTranscript(entries);
    } else {
      evidence += kNoNewEntries;
    }
    const TranscriptCursor shown_before = cursor;
    cursor = TranscriptCursor{rewrite_version, count};
    ++reviewCount;
    // Cleared so that a run that reports no usage is not credited with the previous review's.
    lastUsage->store(nullptr);

    // Has to be taken before Run adds the request; rollbackReviewLocked needs both the messages
    // and the rewrite version from this moment.
    session::VersionedSnapshot before = sess->snapshotWithVersion();
    const base::Duration started = clock_->Monotonic();
    base::Error run_err = agent->Run(rctx, evidence + "\n" + formatReviewRequest(tool, args));
    duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Monotonic() - started)
            .count();
    // Read before a possible compaction, whose own usage events would otherwise replace the
    // figures of the run.
    usage = lastUsage->load();

    if (!run_err && reviewCount % kCompactEveryReviews == 0) {
      (void)agent->CompactNow(rctx, "");
    }
    if (run_err) {
      rollbackReviewLocked(before.messages, before.rewriteVersion);
      // The guardian has not seen these entries after all: show them again next time.
      cursor = shown_before;
      assessment = Assessment{"high", "unknown", "deny",
                              fmt::format("guardian review failed: {}", run_err.Message())};
      decision.Err = base::Errorf("guardian review failed: {}", run_err);
    } else {
      base::Result<Assessment> parsed = ParseAssessment(lastAssistantText(sess->Snapshot().get()));
      if (parsed) {
        assessment = std::move(*parsed);
      } else {
        // Unlike a failed run, an unreadable answer is not rolled back: the guardian did receive
        // the entries, so the cursor stays forward.
        assessment = Assessment{"high", "unknown", "deny", parsed.error().Message()};
        decision.Err = base::Errorf("guardian verdict unparseable: {}", parsed.error());
      }
    }
    normalizeAlternationLocked();

    // Failed runs and unreadable answers arrive here as "deny" too, so they count towards the
    // breaker like real verdicts.
    if (assessment.Outcome == "deny") {
      recordDenialLocked();
      const int64_t recent = countRecentDenialsLocked();
      // Either limit trips the breaker, but once only: until ResetTurn or Reset clears the flag,
      // further denials get the ordinary reason.
      if ((consecutiveDenials >= kConsecutiveDenialLimit || recent >= kRecentDenialLimit) &&
          !interruptTriggered) {
        interruptTriggered = true;
        decision.Reason = CircuitBreakerReason(consecutiveDenials, recent);
      } else {
        decision.Reason =
            DenyReason(assessment.RiskLevel, assessment.UserAuthorization, assessment.Rationale);
      }
    } else {
      recordAllowLocked();
      decision.Allowed = true;
    }
    decision.Rationale = assessment.Rationale;
    out = sink;
  }
  // Emitted after mu is released, so a sink that calls back into this session, for example to read
  // the cursor, does not wait on a lock held by its own caller.
  emitTo(out, tool, args, assessment, duration_ms, std::move(usage));
  return decision;
}

void Session::emitTo(const std::shared_ptr<event::Sink>& to, std::string_view tool,
                     std::string_view args, const Assessment& a, int64_t duration_ms,
                     std::shared_ptr<const provider::Usage> usage) const {
  event::Event e;
  e.Kind = event::Kind::GuardianAssessment;
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
          .count();
  // Built from the wall clock, whereas the duration was measured on the monotonic one, which clock
  // adjustments do not disturb.
  e.Guardian.ID = fmt::format("guardian-{}", now_ns);
  e.Guardian.Tool = std::string(tool);
  e.Guardian.Subject = subject(args);
  e.Guardian.Outcome = a.Outcome;
  e.Guardian.RiskLevel = a.RiskLevel;
  e.Guardian.UserAuthorization = a.UserAuthorization;
  e.Guardian.Rationale = a.Rationale;
  e.Guardian.DurationMs = duration_ms;
  e.Guardian.Usage = std::move(usage);
  e.Guardian.Pricing = pricing;
  to->Emit(std::move(e));
}

// ---- Files ------------------------------------------------------------------------------------

base::Error Session::Save(const std::string& path) {
  // Held across both writes, so the two files describe the same moment.
  std::lock_guard lock(mu);
  if (path.empty()) return base::NewError("guardian: save: no guardian path");
  const uint64_t version = sess->Version();
  // The version is compared together with path and generation, and the file must still exist: a
  // file deleted since the last save is written again even if nothing changed.
  const bool unchanged = saved_.valid && saved_.path == path &&
                         saved_.generation == sessGeneration_ && saved_.version == version &&
                         guardianFileExists(path);
  if (!unchanged) {
    if (base::Error err = session::Save(*sess, path)) return err;
    saved_ = savedMarker{path, sessGeneration_, version, true};
  }
  const std::string cursor_path = cursorPathForGuardianPath(path);
  if (cursor_path.empty()) return {};
  // Checked apart from the conversation. If the cursor write fails after the conversation was
  // saved, the marker stays old and the next Save retries just the cursor.
  if (savedCursor_.valid && savedCursor_.path == cursor_path && savedCursor_.cursor == cursor &&
      guardianFileExists(cursor_path)) {
    return {};
  }
  if (base::Error err =
          fileutil::AtomicWriteFile(base::Background(), cursor_path, cursorJson(cursor), 0600)) {
    return base::Errorf("guardian: write cursor: {}", err);
  }
  savedCursor_ = cursorMarker{cursor_path, cursor, true};
  return {};
}

base::Error Session::Load(const std::string& path) {
  base::Result<std::shared_ptr<session::Session>> loaded = session::LoadSession(path);
  if (!loaded) return loaded.error();
  provider::SharedMessages msgs = (*loaded)->Snapshot();
  if (!validateLoadedSession(msgs.get(), policyPrompt)) {
    // Reset locks mu itself, so it must be called before the lock_guard further down. A file that
    // cannot be loaded returns earlier and leaves the current conversation in place.
    Reset();
    return ErrPolicyPromptChanged;
  }
  if (hasConsecutiveUserMessages(msgs.get())) {
    Reset();
    return {};
  }
  const std::string cursor_path = cursorPathForGuardianPath(path);
  std::lock_guard lock(mu);
  // Both values are read before the move below empties *loaded. as_stored is false when loading
  // altered the messages; the file then differs from memory and the next Save writes it.
  const bool as_stored = !(*loaded)->normalizedDirty();
  const uint64_t version = (*loaded)->Version();
  // Has to come before saved_ is filled, because it raises the generation that the marker records.
  setConversationLocked(std::move(*loaded));
  cursor = loadCursor(cursor_path);
  savedCursor_ = {};
  reviewCount = 0;
  // What was read is what the file holds: the next save need not write it again.
  if (as_stored) saved_ = savedMarker{path, sessGeneration_, version, true};
  return {};
}

}  // namespace kestovan::guardian
