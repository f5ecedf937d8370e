// The user messages of a saved session with the time each was recorded, read for the desktop's
// history, prompt list and topic titles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kestovan::desktop {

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

}  // namespace kestovan::desktop
