// Older session files that hold event records (one JSON record per event: "user.message",
// "model.final", "tool.result", "notice", ...) read straight into history messages, and the times
// those records carry (seconds, milliseconds, microseconds or nanoseconds since 1970, numbers or
// numeric strings, or RFC 3339 texts).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/history_types.h"

namespace kestovan::desktop {

// The messages of an event-record file and whether the file was recognised as one (some record
// named a "kind" or "type"). Reading stops silently at the first value that does not decode; a
// file whose first value does not decode is not recognised.
struct previewEventSession {
  std::vector<HistoryMessage> messages;
  bool recognised = false;
};
// Errors: opening or reading the file; what is no regular file (a folder, a pipe) is read as not
// recognised.
base::Result<previewEventSession> previewEventSessionMessages(std::string_view path);

// Unix milliseconds of a raw JSON time value (null, empty, non-positive, below 10^9 or not a time:
// none).
std::optional<int64_t> parseJSONTimestampMillis(const base::Json& raw);
// The first of a record's "ts", "time", "timestamp", "createdAt", "created_at", "updatedAt",
// "updated_at" that is a time (exact member names first, then without regard to case).
std::optional<int64_t> promptHistoryEventMillis(const base::Json& record);

// What a record of an event-record text tells of a typed prompt: its kind (the trimmed "kind",
// else the trimmed "type"), its "role", "text" and "content" as stored, and its time
// (promptHistoryEventMillis).
struct previewPromptRecord {
  std::string kind;
  std::string role;
  std::string text;
  std::string content;
  std::optional<int64_t> at;
};
// Calls each for the records of text in order, up to its end or the first value that does not
// decode as a record (read as previewEventSessionMessages reads them).
void forEachPreviewPromptRecord(std::string_view text,
                                const std::function<void(previewPromptRecord&)>& each);

}  // namespace kestovan::desktop
