// Paging back through the prompts the user typed, across every saved session of the active
// session folder, newest first, the active session's prompts before all others. A cached "tape"
// of the session files reads each session's prompts only when a page reaches it; a cursor
// continues where a page ended, and a nonce tells the front end the tape was rebuilt.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::desktop {

struct PromptHistoryEntry {
  std::string Text;
  int64_t At = 0;  // Unix ms
  std::string SessionPath;
  int64_t Turn = 0;
};

struct PromptHistoryResult {
  std::vector<PromptHistoryEntry> Entries;
  std::string Nonce;
  std::string OlderCursor;
  bool HasOlder = false;
};
base::Json ToJson(const PromptHistoryResult& r);

struct promptHistoryRequest {
  std::string Nonce;
  std::string Cursor;
  int64_t Limit = 0;
  bool legacy = false;
};
promptHistoryRequest parsePromptHistoryRequest(std::string_view text);

struct promptHistoryCursor {
  std::string Nonce;
  int64_t Session = 0;
  int64_t Offset = 0;
};
std::string encodePromptHistoryCursor(const promptHistoryCursor& c);
// None for blank text, a Base64 or JSON error.
std::optional<promptHistoryCursor> decodePromptHistoryCursor(std::string_view text);

// The cached reader of one folder (defined in prompt_history.cpp).
class promptHistoryTape;

}  // namespace kestovan::desktop
