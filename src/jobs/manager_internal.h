// Helpers shared by the files of the job manager.
#pragma once

#include <string>
#include <string_view>

#include "base/format.h"
#include "event/event.h"

namespace kestovan::jobs::internal {

// The key of a job (or of a reservation): trimmed session id, NUL, trimmed job id (or kind).
inline std::string jobKey(std::string_view session, std::string_view id) {
  std::string key(base::TrimSpace(session));
  key.push_back('\0');
  key.append(base::TrimSpace(id));
  return key;
}

// Adds a reason to a job's artifact error ("; " between reasons); the files are then incomplete.
inline void noteArtifactErr(std::string& err, bool& complete, std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return;
  if (!err.empty()) err += "; ";
  err += text;
  complete = false;
}

inline event::Event notice(std::string text, event::Level level, std::string detail = "") {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Text = std::move(text);
  e.Detail = std::move(detail);
  e.Level = level;
  return e;
}

}  // namespace kestovan::jobs::internal
