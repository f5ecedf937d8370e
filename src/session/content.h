// What the desktop reads of a saved session's content: its user messages with the time each was
// recorded (history times, prompt list, topic titles), and whether two session files hold the
// same conversation (a trashed copy against the live session).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kestovan::session {

struct SessionUserMessage {
  std::string Text;  // the message's stored content
  base::Time At{};   // the zero time when none is known
};

// The session's "user" messages in order. A usable, non-empty event log that replays at least
// one record gives them with the times its "append" records carry; otherwise (no usable log, a
// log of a newer schema, a failed replay) the transcript is read and only the messages' own
// creation times are known. A message's own creation time wins over the log's. Errors: those of
// reading or decoding the transcript.
base::Result<std::vector<SessionUserMessage>> LoadSessionUserMessages(std::string_view path);

// Whether the two session files hold the same conversation: the messages of each (the replayed
// event log when usable, else the transcript) digested with their creation times cleared, the
// digests compared. Errors: the first load or digest failure (a log of a newer schema fails).
base::Result<bool> SessionsShareContent(std::string_view first, std::string_view second);

}  // namespace kestovan::session
