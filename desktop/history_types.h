// The rendered records of the history views: one message of a conversation as the page shows it,
// and one tool call of an assistant message as a compact card. The same records are built from a
// session's transcript, from the live display of a running turn, and stored in the planner-display
// side file, so their JSON form is fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/types.h"

namespace kestovan::desktop {

// One tool call as the history shows it.
struct HistoryToolCall {
  std::string ID;
  std::string Name;       // as the model called it
  std::string Arguments;  // JSON text; only for "todo_write" calls and calls without an id
  std::string ResolvedName;
  std::string CapabilityID;
  std::optional<bool> ResolvedReadOnly;  // absent when the call was not resolved
  std::string Subject;                   // one line taken from the arguments
  std::string Summary;                   // short summary of the result
  std::string Diff;
  int64_t Added = 0;
  int64_t Removed = 0;
  bool ArgumentsArchived = false;  // the call had arguments that Arguments leaves out

  bool operator==(const HistoryToolCall&) const = default;
};

// One rendered message of the history views.
struct HistoryMessage {
  std::string Role;  // "user", "assistant", "tool", "notice", "phase", "compaction", or stored
  std::string Content;
  std::string Detail;      // of a notice
  std::string Code;        // of a notice: "unapplied_steer", "cancelled_turn_display", ...
  std::string SubmitText;  // of a user message: what an edit or rewind submits, when different
  std::optional<int64_t> CheckpointTurn;  // 0 is a valid turn
  int64_t CreatedAt = 0;                  // Unix milliseconds
  std::string Reasoning;
  std::vector<provider::MemoryCitation> MemoryCitations;
  int64_t WorkDurationMs = 0;
  std::string Level;  // "info" or "warn" for notices
  std::vector<HistoryToolCall> ToolCalls;
  std::string ToolCallID;
  std::string ToolName;
  bool ToolResultArchived = false;  // the shown result is not the stored one
  std::string ToolResultError;
  bool Pending = false;  // a compaction that has not finished
  std::string Trigger;
  int64_t Messages = 0;
  std::string Summary;
  std::string Archive;

  bool operator==(const HistoryMessage&) const = default;
};

// The JSON forms: keys in the order above, optional members left out when empty. Decoding
// ignores unknown keys, reads null as absent and rejects a member of the wrong type.
base::Json ToJson(const HistoryToolCall& c);
base::Json ToJson(const HistoryMessage& m);
base::Result<HistoryToolCall> HistoryToolCallFromJson(const base::Json& j);
base::Result<HistoryMessage> HistoryMessageFromJson(const base::Json& j);

}  // namespace kestovan::desktop
