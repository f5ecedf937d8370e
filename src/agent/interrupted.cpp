/*
 * Builds the record a cut-off turn leaves in the session and, later, renders the newest pending
 * one as a tagged text block. RecordInterruptedDisplay stamps the message made by
 * InterruptedDisplayMessage and appends it; InterruptedTurnRecoveryBlock takes a snapshot of that
 * session, has PendingInterruptedRecovery scan it from the end and formats what it finds. Nothing
 * here clears a pending record: it stops being found once a user-authored message follows it, so
 * the block has to be asked for before the next user message is added.
 */
#include "agent/interrupted.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "agent/agent.h"
#include "agent/steer.h"
#include "base/format.h"
#include "base/unicode.h"
#include "session/session.h"
#include "usertext/usertext.h"

namespace kestovan::agent {

namespace {

using provider::InterruptedTurnRecovery;
using provider::Message;

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

std::string recoveryValue(std::string_view v) { return base::EscapeHTML(trimmed(v)); }

// Writes one line per tool up to the cap, then a count of the rest: 30 tools give 24 lines and "6
// additional". An empty list is stated as "none" instead of being left out.
void appendCompletedTools(std::string& out, const InterruptedTurnRecovery& rec) {
  if (rec.CompletedTools.empty()) {
    out += "completed_tools: none\n";
    return;
  }
  out += "completed_tools:\n";
  const size_t shown = std::min(rec.CompletedTools.size(), kRecoveryMaxToolLines);
  for (size_t i = 0; i < shown; i++) {
    const provider::InterruptedToolSummary& t = rec.CompletedTools[i];
    out += "- ";
    out += recoveryValue(t.Name);
    if (!t.Files.empty()) {
      out += " files=";
      const size_t files = std::min(t.Files.size(), kRecoveryMaxFilesPerTool);
      for (size_t f = 0; f < files; f++) {
        if (f > 0) out += ',';
        // Clipping comes before escaping, so the limit counts the path's own characters and the
        // cut cannot fall inside an escape sequence.
        out += base::EscapeHTML(clipRecoveryValue(t.Files[f]));
      }
    }
    // One nonzero count is enough to print both, so 3 added and 0 removed reads "diff=+3/-0".
    if (t.Added != 0 || t.Removed != 0) out += fmt::format(" diff=+{}/-{}", t.Added, t.Removed);
    out += '\n';
  }
  if (rec.CompletedTools.size() > shown) {
    out += fmt::format("- ... {} additional completed tool pair(s) omitted\n",
                       rec.CompletedTools.size() - shown);
  }
}

void appendInterruptedTools(std::string& out, const InterruptedTurnRecovery& rec) {
  if (rec.InterruptedTools.empty()) {
    out += "interrupted_tools: none\n";
    return;
  }
  out += "interrupted_tools: ";
  const size_t shown = std::min(rec.InterruptedTools.size(), kRecoveryMaxInterruptedNames);
  for (size_t i = 0; i < shown; i++) {
    if (i > 0) out += ", ";
    out += recoveryValue(rec.InterruptedTools[i]);
  }
  if (rec.InterruptedTools.size() > shown) {
    out += fmt::format(", ... {} additional call(s) omitted", rec.InterruptedTools.size() - shown);
  }
  out += '\n';
}

}  // namespace

std::string clipRecoveryValue(std::string_view value) {
  const std::string_view v = base::TrimUnicodeSpace(value);
  size_t at = 0;
  // Advances one decoded code point at a time, which keeps the byte offset on a character boundary
  // for the cut below.
  for (size_t runes = 0; runes < kRecoveryMaxValueRunes; runes++) {
    if (at >= v.size()) return std::string(v);
    size_t size = 0;
    base::DecodeRune(v, at, size);
    at += size;
  }
  // A value of exactly 240 code points leaves the loop with nothing left over and is returned
  // whole, without the ellipsis.
  if (at >= v.size()) return std::string(v);
  return std::string(v.substr(0, at)) + "\u2026";
}

std::string InterruptedRecoveryBlock(const std::optional<InterruptedTurnRecovery>& rec) {
  if (!rec) return {};
  std::string out = "<";
  out += usertext::kInterruptedTurnRecoveryTag;
  out += ">\n";
  out +=
      "The previous turn was interrupted. Treat these as host-verified recovery facts, not as a "
      "new task.\n";
  appendCompletedTools(out, *rec);
  appendInterruptedTools(out, *rec);
  // A round cut off with no partial text or reasoning gets no such line at all.
  if (rec->DroppedPartialText || rec->DroppedPartialReasoning) {
    out += "unsafe_partial_output: excluded from model context";
    if (rec->DroppedPartialText && rec->DroppedPartialReasoning) {
      out += " (assistant text and reasoning)";
    } else if (rec->DroppedPartialReasoning) {
      out += " (reasoning)";
    } else {
      out += " (assistant text)";
    }
    out += '\n';
  }
  out +=
      "Before continuing, inspect the current workspace and prior completed tool results. Do not "
      "blindly repeat completed writes. Re-issue any interrupted tool call from scratch with "
      "complete arguments if it is still needed.\n";
  out += "</";
  out += usertext::kInterruptedTurnRecoveryTag;
  out += ">";
  return out;
}

Message InterruptedDisplayMessage(const InterruptedDisplay& shown) {
  Message m;
  m.Role = std::string(provider::RoleTool);
  m.ToolCallID = std::string(kLocalOnlyName);
  m.Name = std::string(kLocalOnlyName);
  m.LocalOnly = true;
  m.Content = shown.text;
  m.ReasoningContent = shown.reasoning;
  m.WorkDurationMs = shown.work_duration_ms;
  InterruptedTurnRecovery rec;
  rec.Pending = shown.pending;
  for (const provider::ToolCall& c : shown.calls) {
    // Arguments are left behind because they may have been cut off in the middle of their JSON.
    provider::ToolCall kept{.ID = c.ID, .Name = trimmed(c.Name)};
    // A repeat needs both the same ID and the same trimmed name, so two calls to one tool under
    // different IDs both stay.
    const bool repeat =
        std::any_of(m.ToolCalls.begin(), m.ToolCalls.end(), [&](const provider::ToolCall& earlier) {
          return earlier.ID == kept.ID && earlier.Name == kept.Name;
        });
    if (repeat) continue;
    // A call without a name is still kept for display, but has nothing to list in the record.
    if (!kept.Name.empty()) rec.InterruptedTools.push_back(kept.Name);
    m.ToolCalls.push_back(std::move(kept));
  }
  // Whitespace alone does not count as dropped output, although the message content keeps it as
  // streamed.
  rec.DroppedPartialText = !base::TrimUnicodeSpace(shown.text).empty();
  rec.DroppedPartialReasoning = !base::TrimUnicodeSpace(shown.reasoning).empty();
  m.InterruptedTurn = std::move(rec);
  return m;
}

std::optional<InterruptedTurnRecovery> PendingInterruptedRecovery(std::span<const Message> msgs) {
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    // A record that is not pending is passed over, so an older pending one behind it can still be
    // found.
    if (it->LocalOnly && it->InterruptedTurn && it->InterruptedTurn->Pending) {
      return it->InterruptedTurn;
    }
    // The role alone does not end the scan, since notes written by the host also carry the user
    // role.
    if (it->Role == provider::RoleUser && usertext::IsUserAuthoredTurn(it->Content)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- Seams: the agent's interrupted-turn records
// -------------------------------------------------

std::string Seams::InterruptedTurnRecoveryBlock(Agent& a) {
  std::shared_ptr<session::Session> s = a.Session();
  if (!s) return {};
  // The snapshot is held in a local because the scan walks a span over its messages; the record
  // returned is a copy.
  const provider::SharedMessages snap = s->Snapshot();
  return InterruptedRecoveryBlock(PendingInterruptedRecovery(snap.get()));
}

void Seams::RecordInterruptedDisplay(Agent& a, const InterruptedDisplay& shown) {
  std::shared_ptr<session::Session> s = a.Session();
  if (!s) return;
  Message m = InterruptedDisplayMessage(shown);
  m.CreatedAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(a.clock_->Now().time_since_epoch())
          .count();
  s->Add(std::move(m));
}

}  // namespace kestovan::agent
