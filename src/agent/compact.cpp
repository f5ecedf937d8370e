/*
 * Keeps a session's message history within the model's context window by replacing older messages
 * with a summary. After a turn's usage is known, maybeCompact picks a zone from the prompt size
 * and then warns, snips tool results, or prunes them and calls compact. The compact method and the
 * two Summarize methods share one pattern: take a snapshot, choose messages by index in it, obtain
 * a summary, and write a rebuilt list back with Rewrite. The stuck flag and the counter of
 * consecutive compactions carry state between automatic runs, so that a window too small to
 * benefit is not compacted again on every call.
 */
#include "agent/compact.h"

#include <fmt/format.h>

#include <vector>

#include "agent/agent.h"
#include "agent/compactplan.h"
#include "agent/summarise.h"
#include "session/session.h"

namespace kestovan::agent {

CompactThresholds compactThresholds(int64_t window, double soft, double snip, double compact,
                                    double force) {
  // The cast drops the fraction, so a window of 1001 at ratio 0.5 gives 500.
  auto at = [window](double r) { return static_cast<int64_t>(static_cast<double>(window) * r); };
  return {.soft = at(soft), .snip = at(snip), .compact = at(compact), .force = at(force)};
}

// The tests run in order and the first match wins. With soft 50000, snip 60000 and compact 80000,
// a prompt of 55000 gives SoftNotice until the notice was shown and Relief afterwards, 60000 gives
// Snip and 80000 gives Compact. Each threshold belongs to the zone above it.
CompactZone compactZone(int64_t window, int64_t prompt, const CompactThresholds& t,
                        bool soft_noticed) {
  // An unknown window or prompt size gives Off rather than Relief, so missing usage does not reset
  // the stuck state.
  if (window <= 0 || prompt <= 0) return CompactZone::Off;
  if (t.soft <= prompt && prompt < t.snip && !soft_noticed) return CompactZone::SoftNotice;
  if (prompt < t.snip && prompt < t.compact) return CompactZone::Relief;
  if (t.snip <= prompt && prompt < t.compact) return CompactZone::Snip;
  return CompactZone::Compact;
}

provider::Message compactionSummaryMessage(std::string_view summary) {
  provider::Message m;
  m.Role = std::string(provider::RoleUser);
  // The closing tag is a literal here while the opening text comes from a constant, so a change to
  // the tag has to be made in both places.
  m.Content = std::string(kCompactionSummaryOpen) + "\n" + std::string(kCompactionSummaryLead) +
              std::string(summary) + "\n</compaction-summary>";
  return m;
}

// ---- The agent's compaction --------------------------------------------------------------------

CompactionPlanner Agent::compactionPlanner(std::span<const provider::Message> msgs) const {
  std::shared_ptr<const provider::Usage> last = last_usage_.load();
  return CompactionPlanner(
      msgs,
      {.context_window = context_window_, .recent_keep = recent_keep_, .keep_policy = keep_policy_},
      last.get());
}

Summarizer Agent::summarizer() const {
  // The provider and sink are passed as plain pointers, which do not keep them alive; use the
  // result while the agent still holds both.
  return {.prov = prov_.get(),
          .clock = clock_,
          .temperature = temperature_,
          .sink = sink_.get(),
          .pricing = pricing_};
}

void Agent::maybeCompact(const base::Context& ctx, const provider::Usage* usage) {
  const int64_t w = context_window_;
  const int64_t p = usage ? usage->PromptTokens : 0;
  const CompactThresholds t = compactThresholds(w, soft_compact_ratio_, tool_result_snip_ratio_,
                                                compact_ratio_, compact_force_ratio_);
  std::shared_ptr<session::Session> sess = Session();
  // The ratio as measured before a rewrite, for the tokens a maintenance call saved.
  auto ratioNow = [&] {
    provider::SharedMessages snap = sess ? sess->Snapshot() : provider::SharedMessages();
    return tokPerChar(last_usage_.load().get(), charsOfMessages(snap.get()));
  };

  switch (compactZone(w, p, t, soft_compact_noticed_)) {
    case CompactZone::Off:
      return;
    case CompactZone::SoftNotice:
      // Set before the notice so that it appears once: the next prompt of the same size falls
      // through to Relief.
      soft_compact_noticed_ = true;
      emitNotice("", "Context is getting large; preserving cache until cleanup is needed.",
                 fmt::format("context reached {:.0f}% of window; keeping cache-first prefix until "
                             "compact threshold {:.0f}%",
                             soft_compact_ratio_ * 100, compact_ratio_ * 100));
      return;
    case CompactZone::Relief:
      // Only this zone lifts the pause. A prompt that drops merely to the Snip zone leaves both
      // the counter and the flag as they were.
      consecutive_compacts_ = 0;
      compact_stuck_ = false;
      return;
    case CompactZone::Snip: {
      const double ratio = ratioNow();
      auto stats = SnipStaleToolResults();
      if (!stats || stats->Results == 0) return;
      emitNotice("",
                 fmt::format("snipped {} stale tool results (~{} tokens est.) before compaction",
                             stats->Results,
                             static_cast<int64_t>(static_cast<double>(stats->SavedChars) * ratio)),
                 "");
      return;
    }
    case CompactZone::Compact:
      break;
  }

  // Checked before pruning, so a paused agent does no automatic work in this zone, even above the
  // force threshold.
  if (compact_stuck_) return;
  const bool force = p >= t.force;
  // Must be taken before pruning. Afterwards the session has fewer characters but the last usage
  // still describes the old prompt, which would distort the ratio.
  const double ratio = ratioNow();
  auto stats = PruneStaleToolResults();
  if (stats && stats->Results > 0) {
    const int64_t saved = static_cast<int64_t>(static_cast<double>(stats->SavedChars) * ratio);
    emitNotice("",
               fmt::format("pruned {} stale tool results (~{} tokens est.) before compaction",
                           stats->Results, saved),
               "");
    // Pruning alone may be enough: with a compact threshold of 80000, a prompt of 85000 and 6000
    // tokens saved, 79000 remain and no summary is requested. At or above the force threshold the
    // fold goes ahead regardless.
    if (!force && p - saved < t.compact) return;
  }

  if (base::Error err = compact(ctx, "auto", "", force)) {
    emitNotice("", "Context cleanup skipped for now.",
               fmt::format("compaction skipped: {}", err.Message()));
    return;
  }
  // A call that found nothing to fold also returns no error and counts here. Two such returns
  // without a Relief between them mean compaction is not bringing the prompt down.
  if (++consecutive_compacts_ >= 2) {
    compact_stuck_ = true;
    emitNotice(
        "", "Automatic context cleanup paused because the context window is too small.",
        fmt::format("context_window={} is too small for compaction to help (the system prompt "
                    "plus one turn already exceeds {:.0f}% of it); raise context_window or shrink "
                    "tool output. Auto-compaction paused until the prompt drops.",
                    w, compact_ratio_ * 100));
  }
}

base::Error Agent::compact(const base::Context& ctx, std::string_view trigger,
                           std::string instructions, bool force) {
  std::shared_ptr<session::Session> sess = Session();
  if (!sess) return {};
  // The snapshot must outlive msgs, and every index below, in the range and in the partition,
  // refers to it.
  provider::SharedMessages snap = sess->Snapshot();
  const std::vector<provider::Message>& msgs = snap.get();
  CompactionPlanner planner = compactionPlanner(msgs);
  FoldRange range = planner.planCompaction(1);
  if (!range.valid) return {};

  // The current turn's user message and what follows it are never folded.
  if (const int64_t created = active_turn_created_at_.load(); created != 0) {
    for (size_t i = 0; i < msgs.size(); i++) {
      if (msgs[i].Role != provider::RoleUser || msgs[i].CreatedAt != created) continue;
      if (i >= range.start && i < range.end) {
        // With a range of 3 to 12 and the turn's user message at 9, the fold shrinks to 3 to 9,
        // end excluded. If that message opens the range, nothing is left to fold.
        if (i == range.start) return {};
        range.end = i;
      }
      break;
    }
  }

  // Partitioned only after the range is narrowed, so that both the folded and the kept indexes
  // respect the current turn.
  FoldPartition parts = planner.partitionFold(range);
  std::vector<provider::Message> folded;
  folded.reserve(parts.folded.size());
  for (size_t i : parts.folded) folded.push_back(msgs[i]);
  // Force waives the minimum size but not the need for at least one message. Returning here,
  // before the started event, keeps a skipped fold silent.
  if (folded.empty() || (!force && estimateMessagesTokens(folded) < kMinFoldTokens)) return {};

  event::Event started;
  started.Kind = event::Kind::CompactionStarted;
  started.Compaction.Trigger = std::string(trigger);
  sink_->Emit(std::move(started));

  if (hooks_) {
    // The hook's text is added to the caller's instructions on a new line and does not replace
    // them.
    std::string extra = hooks_->PreCompact(ctx, trigger);
    if (!extra.empty()) {
      if (!instructions.empty()) instructions.push_back('\n');
      instructions.append(extra);
    }
  }

  std::string archive;
  if (!archive_dir_.empty()) {
    auto path = archiveMessages(archive_dir_, folded, clock_->Now());
    if (!path) {
      // The started event is already out, so a closing one is sent before the error return; it
      // carries the trigger and no summary. The session is still unchanged.
      event::Event aborted;
      aborted.Kind = event::Kind::CompactionDone;
      aborted.Compaction.Trigger = std::string(trigger);
      sink_->Emit(std::move(aborted));
      return base::Errorf("archive: {}", path.error());
    }
    archive = *path;
  }

  std::string summary;
  if (auto s = summarizer().summarizeWithRetry(ctx, folded, instructions)) {
    summary = std::move(*s);
  } else {
    emitNotice("", "Context was compacted without a generated summary.",
               "compaction summary unavailable (" + s.error().Message() + "); folded mechanically");
    // A failed summary does not stop the fold. The digest is given the archive path, which is
    // empty when no archive directory is set.
    summary = mechanicalFoldDigest(static_cast<int64_t>(folded.size()), archive);
  }

  std::vector<provider::Message> next;
  next.reserve(range.start + parts.kept.size() + 1 + (msgs.size() - range.end));
  // The messages before the range stay identical and in front, then come those the partition kept,
  // the summary, and the untouched tail.
  next.insert(next.end(), msgs.begin(), msgs.begin() + static_cast<ptrdiff_t>(range.start));
  for (size_t i : parts.kept) next.push_back(msgs[i]);
  next.push_back(compactionSummaryMessage(summary));
  next.insert(next.end(), msgs.begin() + static_cast<ptrdiff_t>(range.end), msgs.end());
  sess->Rewrite(std::move(next));

  event::Event done;
  done.Kind = event::Kind::CompactionDone;
  done.Compaction.Trigger = std::string(trigger);
  done.Compaction.Messages = static_cast<int64_t>(folded.size());
  done.Compaction.Summary = summary;
  done.Compaction.Archive = archive;
  sink_->Emit(std::move(done));
  return {};
}

namespace {

// Local-only messages of a part, and the rest.
std::pair<std::vector<provider::Message>, std::vector<provider::Message>> splitLocalOnlyMessages(
    std::span<const provider::Message> msgs) {
  std::pair<std::vector<provider::Message>, std::vector<provider::Message>> out;
  // Both branches name a vector of the pair, so the message is appended to the chosen one, and
  // each part keeps the original order.
  for (const provider::Message& m : msgs) (m.LocalOnly ? out.first : out.second).push_back(m);
  return out;
}

}  // namespace

base::Error Agent::SummarizeFrom(const base::Context& ctx, int64_t index) {
  std::shared_ptr<session::Session> sess = Session();
  if (!sess) return {};
  provider::SharedMessages snap = sess->Snapshot();
  const std::vector<provider::Message>& msgs = snap.get();
  if (index < 0 || index >= static_cast<int64_t>(msgs.size())) return {};
  const size_t at = static_cast<size_t>(index);
  auto [local, rest] = splitLocalOnlyMessages(std::span(msgs).subspan(at));
  if (rest.empty()) return {};
  // Archiving is best effort here: its result is discarded, whereas compact gives up when it
  // fails.
  if (!archive_dir_.empty()) (void)archiveMessages(archive_dir_, rest, clock_->Now());
  auto summary = summarizer().summarize(ctx, rest, "");
  // There is no mechanical fallback on this path; an error returns before Rewrite and leaves the
  // history as it was.
  if (!summary) return summary.error();

  std::vector<provider::Message> next(msgs.begin(), msgs.begin() + static_cast<ptrdiff_t>(at));
  provider::Message m;
  m.Role = std::string(provider::RoleUser);
  m.Content = "Summary of the later conversation (compacted from here on):\n" + *summary;
  next.push_back(std::move(m));
  // Local-only messages were not given to the summarizer, so they are put back after the summary
  // instead of being lost.
  next.insert(next.end(), local.begin(), local.end());
  sess->Rewrite(std::move(next));
  emitNotice("", fmt::format("summarized {} later messages → summary", rest.size()), "");
  return {};
}

base::Error Agent::SummarizeUpTo(const base::Context& ctx, int64_t index) {
  std::shared_ptr<session::Session> sess = Session();
  if (!sess) return {};
  provider::SharedMessages snap = sess->Snapshot();
  const std::vector<provider::Message>& msgs = snap.get();
  // A leading system message is left out of the summary and stays first in the new history.
  const size_t s = (!msgs.empty() && msgs[0].Role == provider::RoleSystem) ? 1 : 0;
  // The index is exclusive and may equal the size. With a system message and nine others, index 4
  // summarizes messages 1 to 3 and keeps 4 to 9 verbatim.
  if (!(static_cast<int64_t>(s) < index && index <= static_cast<int64_t>(msgs.size()))) return {};
  const size_t at = static_cast<size_t>(index);
  auto [local, rest] = splitLocalOnlyMessages(std::span(msgs).subspan(s, at - s));
  if (rest.empty()) return {};
  if (!archive_dir_.empty()) (void)archiveMessages(archive_dir_, rest, clock_->Now());
  auto summary = summarizer().summarize(ctx, rest, "");
  if (!summary) return summary.error();

  std::vector<provider::Message> next(msgs.begin(), msgs.begin() + static_cast<ptrdiff_t>(s));
  provider::Message m;
  m.Role = std::string(provider::RoleUser);
  m.Content = "Summary of earlier conversation (compacted up to here):\n" + *summary;
  next.push_back(std::move(m));
  next.insert(next.end(), local.begin(), local.end());
  next.insert(next.end(), msgs.begin() + static_cast<ptrdiff_t>(at), msgs.end());
  sess->Rewrite(std::move(next));
  emitNotice("", fmt::format("summarized {} earlier messages → summary", rest.size()), "");
  return {};
}

// ---- Seams -------------------------------------------------------------------------------------

void Seams::MaybeCompact(Agent& a, const base::Context& ctx, const provider::Usage* usage) {
  a.maybeCompact(ctx, usage);
}

base::Error Seams::CompactNow(Agent& a, const base::Context& ctx, std::string_view instructions) {
  // Forced, so the minimum fold size does not apply, and as maybeCompact is bypassed, neither the
  // pause nor its counter is consulted or changed.
  return a.compact(ctx, "manual", std::string(instructions), true);
}

}  // namespace kestovan::agent
