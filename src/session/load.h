// Loading a transcript into a Session: the messages are read (replayed from the event log when it
// is usable, else parsed from the transcript), repaired and converted from older forms, and the
// session records what is on disk (canonical key, content digest, ".meta" revision) as its
// persisted baseline, so that the next save knows whether the disk is up to date.
//
//   auto s = LoadSession(path);   // the file system's not-found error for a missing transcript
//   if (!s) return s.error();
//
// A list that the repair or the conversion changed is not written back here: the session is
// marked normalised-dirty, keeps the list as read as its raw messages, and the next save writes
// the new list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "provider/types.h"
#include "session/legacy_content.h"
#include "session/session.h"

namespace kestovan::session {

// Loads path under its per-path save mutex (never the ".lock" file lock), so that a load never
// interleaves with a save of the same file in this process. Read errors are returned unchanged;
// a log of a newer schema fails. Metadata read failures (after the retries, paused on clock)
// leave a baseline whose revision is unknown.
base::Result<std::shared_ptr<Session>> LoadSession(std::string_view path,
                                                   const UserTextRules& rules = {},
                                                   base::Clock& clock = base::RealClock());
// LoadSession of a session a front end resumes: "session is pending cleanup" while the
// session's cleanup-pending marker exists (its removal was interrupted and is to be finished).
base::Result<std::shared_ptr<Session>> LoadResumableSession(std::string_view path);
// LoadSession for a caller that already holds the path's per-path save mutex.
base::Result<std::shared_ptr<Session>> loadSessionUnlocked(std::string_view path,
                                                           const UserTextRules& rules = {},
                                                           base::Clock& clock = base::RealClock());

// The loader's clean-up of a message list read from disk: the provider's session-mode repair
// (tool calls, results and arguments), then the conversion of user messages stored by older
// versions. nullopt when neither changed anything.
std::optional<std::vector<provider::Message>> NormalizeSession(
    const std::vector<provider::Message>& msgs, const UserTextRules& rules = {});

// What a session file's final path component is, looked at without following a link and without
// blocking on a pipe: tools that read sessions on the model's behalf load only regular files.
enum class SessionFileKind { Regular, Missing, Link, NotRegular };
// The kind, or the error of an open or stat that failed for another reason than a missing file or
// a link.
base::Result<SessionFileKind> ProbeSessionFile(const std::string& path);

}  // namespace kestovan::session
