/*
 * Shrinks old tool results held in a session, either by keeping parts of the text (snip) or by
 * leaving only a placeholder (prune). Both public operations run one pass: take a snapshot, choose
 * a message range, collect candidates, archive them, build the new contents and rewrite the
 * session once. The markers written into the content are also the state between passes: their
 * opening text decides whether a result is handled again, and pruning parses size and archive path
 * back out of a snipped marker. Archiving has to come before the rewrite, since the new markers
 * carry the archive's path.
 */
#include "agent/staleresults.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "agent/agent.h"
#include "agent/compactplan.h"
#include "agent/options.h"
#include "agent/summarise.h"
#include "base/format.h"
#include "session/session.h"
#include "tool/registry.h"

namespace kestovan::agent {

namespace {

// The snip and prune formats below spell these words out themselves, so the wording must change in
// both places, or pruning can no longer read what a snip recorded.
constexpr std::string_view kArchivedTo = " bytes archived to ";
constexpr std::string_view kNotArchived = "not archived";

std::string_view place(std::string_view archive_path) {
  return archive_path.empty() ? kNotArchived : archive_path;
}

// The pieces of s between line feeds (n + 1 pieces for n line feeds).
std::vector<std::string_view> splitLines(std::string_view s) {
  // The pieces are views into s and stay valid only while its text does. A final line feed adds
  // one empty piece, so "a\n" counts as two lines.
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t nl = s.find('\n', from);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, nl - from));
    from = nl + 1;
  }
}

void appendJoined(std::string& out, std::span<const std::string_view> lines) {
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first line of a snipped marker.
std::string_view markerLine(std::string_view content) {
  // Stopping at the first line keeps tool output below the marker from being read as marker
  // fields.
  return content.substr(0, content.find('\n'));
}

// The full size a snipped marker records; none when it cannot be read.
std::optional<int64_t> originalToolBytes(std::string_view content) {
  std::string_view line = markerLine(content);
  const size_t at = line.find(kArchivedTo);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view before = line.substr(0, at);
  // For "grep, 3000 bytes archived to /a" the text before the phrase ends in "grep, 3000", and
  // cutting after the last space or comma leaves "3000".
  const size_t sp = before.find_last_of(" ,");
  std::string_view word = sp == std::string_view::npos ? before : before.substr(sp + 1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || ptr != word.data() + word.size() || v <= 0) return std::nullopt;
  return v;
}

// The archive a snipped marker names; empty when none.
std::string originalToolArchive(std::string_view content) {
  std::string_view line = markerLine(content);
  const size_t at = line.find(kArchivedTo);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + kArchivedTo.size());
  std::string archive = base::Trimmed(rest.substr(0, rest.find(';')));
  return archive == kNotArchived ? std::string() : archive;
}

}  // namespace

bool shouldMaintainToolResult(MaintainMode mode, const provider::Message& m) {
  // Unapplied steer records are stored with the tool role and LocalOnly set, so a check of the
  // role alone would let them through.
  if (m.LocalOnly || m.Role != provider::RoleTool) return false;
  if (m.Content.starts_with(kElidedMarkerOpen)) return false;
  const bool snipped = m.Content.starts_with(kSnippedMarkerOpen);
  if (mode == MaintainMode::Snip) return !snipped && m.Content.size() >= kStaleResultFloor;
  return snipped || m.Content.size() >= kStaleResultFloor;
}

std::string snipToolResult(std::string_view archive_path, const tool::SnipHint& hint,
                           const provider::Message& m) {
  std::string_view content = m.Content;
  const int64_t total = static_cast<int64_t>(content.size());
  std::vector<std::string_view> lines = splitLines(content);
  const int64_t n = static_cast<int64_t>(lines.size());
  std::string out;
  // The comparison is strict because something must be left to omit: 80 + 12 against 500 lines
  // drops 408, while 40 + 40 against 80 lines goes to the byte rule.
  if (hint.Head + hint.Tail < n) {
    out = fmt::format("{}{}, {} bytes archived to {}; showing first {} lines and last {} lines]\n",
                      kSnippedMarkerOpen, m.Name, total, place(archive_path), hint.Head, hint.Tail);
    std::span<const std::string_view> all(lines);
    appendJoined(out, all.first(static_cast<size_t>(hint.Head)));
    out.append(fmt::format("\n[... {} lines omitted ...]\n", n - hint.Head - hint.Tail));
    appendJoined(out, all.last(static_cast<size_t>(hint.Tail)));
    return out;
  }
  // The caps at a half and a quarter leave at least a quarter of the content out, even when the
  // hint exceeds the total: 2000 bytes with 10000 and 2000 give 1000 and 500.
  const int64_t head = std::min(hint.HeadChars, total / 2);
  const int64_t tail = std::min(hint.TailChars, total / 4);
  const int64_t omitted = std::max<int64_t>(total - head - tail, 0);
  // While the first dropped byte is a continuation byte, the cut is inside a character, so it
  // moves back; the tail start below moves forward. Neither part then holds half a character.
  size_t cut = static_cast<size_t>(std::max<int64_t>(head, 0));
  while (cut > 0 && cut < content.size() && isContinuation(content[cut])) cut--;
  size_t from = static_cast<size_t>(std::clamp<int64_t>(total - tail, 0, total));
  while (from < content.size() && isContinuation(content[from])) from++;
  out = fmt::format("{}{}, {} bytes archived to {}; single large line truncated]\n",
                    kSnippedMarkerOpen, m.Name, total, place(archive_path));
  out.append(content.substr(0, cut));
  out.append(fmt::format("\n[... {} bytes omitted ...]\n", omitted));
  out.append(content.substr(from));
  return out;
}

std::string pruneToolResult(std::string_view archive_path, const provider::Message& m) {
  int64_t bytes = static_cast<int64_t>(m.Content.size());
  std::string archive(archive_path);
  if (m.Content.starts_with(kSnippedMarkerOpen)) {
    // Without this the placeholder would report the length of the snipped text. An unreadable size
    // keeps that length, and the archive path is parsed independently of it.
    if (auto recorded = originalToolBytes(m.Content)) bytes = *recorded;
    if (std::string named = originalToolArchive(m.Content); !named.empty()) archive = named;
  }
  return fmt::format("{}{}, {} bytes archived to {}; re-run the tool if the data is needed again]",
                     kElidedMarkerOpen, m.Name, bytes, place(archive));
}

tool::SnipHint snipStrategyFor(const tool::Registry* tools, std::string_view name) {
  tool::ToolPtr t = tools ? tools->Get(name) : nullptr;
  if (t) {
    // A tool's own hint is looked for first, so it wins whether or not the tool is read-only.
    if (auto* hinter = dynamic_cast<const tool::SnipHinter*>(t.get())) return hinter->SnipHint();
    if (!t->ReadOnly()) return {.Head = 40, .Tail = 40, .HeadChars = 8000, .TailChars = 8000};
  }
  return {.Head = 80, .Tail = 12, .HeadChars = 10000, .TailChars = 2000};
}

// ---- The agent's operations ----------------------------------------------------------------

base::Result<PruneStats> Agent::SnipStaleToolResults() {
  return maintainStaleToolResults(MaintainMode::Snip);
}

base::Result<PruneStats> Agent::PruneStaleToolResults() {
  return maintainStaleToolResults(MaintainMode::Prune);
}

base::Result<PruneStats> Agent::maintainStaleToolResults(MaintainMode mode) {
  PruneStats stats;
  std::shared_ptr<session::Session> sess = Session();
  if (context_window_ <= 0 || !sess) return stats;
  provider::SharedMessages snap = sess->Snapshot();
  const std::vector<provider::Message>& msgs = snap.get();

  CompactionPlanner planner = compactionPlanner(msgs);
  FoldRange range = planner.planCompaction(1);
  if (!range.valid) {
    if (mode == MaintainMode::Snip) return stats;
    // Signed arithmetic lets a short conversation give a negative end, which the next check
    // catches. With 11 messages and 3 kept, end is 8 and indexes 1 to 7 are examined.
    const int64_t end = static_cast<int64_t>(msgs.size()) - recent_keep_;
    if (end < 1) return stats;
    range = {.start = 1, .end = static_cast<size_t>(end), .valid = true};
  }

  std::vector<size_t> candidates;
  for (size_t i = range.start; i < range.end; i++) {
    const provider::Message& m = msgs[i];
    if (!shouldMaintainToolResult(mode, m)) continue;
    if ((keep_policy_ & KeepErrorResults) && isErrorMessage(m)) continue;
    candidates.push_back(i);
  }
  if (candidates.empty()) return stats;

  if (!archive_dir_.empty()) {
    std::vector<provider::Message> archived;
    for (size_t i : candidates) {
      // A snipped result's full text was archived when it was snipped.
      if (mode == MaintainMode::Prune && msgs[i].Content.starts_with(kSnippedMarkerOpen)) continue;
      archived.push_back(msgs[i]);
    }
    if (!archived.empty()) {
      auto path = archiveMessages(archive_dir_, archived, clock_->Now());
      // Returning here leaves the session as it was, because nothing has been rewritten yet.
      if (!path) return base::Fail(base::Errorf("archive: {}", path.error()));
      stats.Archive = *path;
    }
  }

  std::shared_ptr<tool::Registry> tools = Tools();
  // The edits go to a copy, with indexes matching the snapshot, and reach the session in the
  // single Rewrite below.
  std::vector<provider::Message> next = msgs;
  for (size_t i : candidates) {
    provider::Message& m = next[i];
    std::string content =
        mode == MaintainMode::Snip
            ? snipToolResult(stats.Archive, snipStrategyFor(tools.get(), m.Name), m)
            : pruneToolResult(stats.Archive, m);
    if (content == m.Content) continue;
    stats.Results++;
    stats.SavedChars +=
        static_cast<int64_t>(m.Content.size()) - static_cast<int64_t>(content.size());
    m.Content = std::move(content);
  }
  if (stats.Results > 0) sess->Rewrite(std::move(next));
  return stats;
}

}  // namespace kestovan::agent
