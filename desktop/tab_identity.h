// The identities a tab deals in: tab and topic ids, the global workspace folder of global tabs,
// the canonical form of a tab's session path, pinned session paths found again in a session
// directory, and the goal a tab restores with its session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kestovan::desktop {

struct WorkspaceTab;

// "tab_" and 32 lower-case hex digits (16 random bytes). When the random source fails: "tab_",
// the UTC time as YYYYMMDDhhmmss, "_" and the nanoseconds of that second as 9 digits.
std::string newTabID();
// "topic_", the UTC date YYYYMMDD, "-", the time hhmmss, "_" and 16 lower-case hex digits (8
// random bytes), or the 9 nanosecond digits when the random source fails.
std::string newTopicID();
// The UTC time as YYYYMMDDhhmmss, the separator and the nanoseconds of that second as 9 digits:
// the tail of an id made when the random source fails.
std::string utcIDStamp(base::Time now, char separator);
// The two above with the random digits (or the random source's failure) and the time given.
std::string tabIDFrom(const base::Result<std::string>& random_hex, base::Time now);
std::string topicIDFrom(const base::Result<std::string>& random_hex, base::Time now);

// "global-workspace" in the program's home folder: the workspace root of every global tab. No
// disk access; "" when the home folder is unknown.
std::string globalWorkspaceRoot();
// Creates it with its parents (0755); the error and no path on failure.
base::Result<std::string> ensureGlobalWorkspaceRoot();
// The created folder, or the plain path when it could not be created.
std::string globalTabWorkspaceRoot();

// The trimmed path; "" for a blank one; the validated absolute path when it is a session path
// of the user session folder; else the cleaned path made absolute (cleaned only when that
// fails).
std::string canonicalTabSessionPath(std::string_view path);

// A pinned session path found in a session folder: validated as given (relative paths inside the
// folder), or, for a relative path, its last element when that names a ".jsonl" file.
std::optional<std::string> pinnedTabSessionPath(std::string_view dir, std::string_view pinned);
// An absolute pinned path whose file does not exist any more, found under its own name in the
// folder (a session file moved there).
std::optional<std::string> migratedPinnedTabSessionPath(std::string_view dir,
                                                        std::string_view pinned);

// The goal to restore with a session: "" for a blank goal; the goal as given (trimmed) when the
// session's goal state cannot be read or is no JSON; the goal state's own goal (or the given one
// when it has none) while its status is "running"; "" for any other status.
std::string runningTabSessionGoal(std::string_view sessionPath, std::string_view goal);
// The tab's goal while it runs (trimmed), else "". Callers hold mu at least shared.
std::string persistedTabGoal(const WorkspaceTab* tab);

}  // namespace kestovan::desktop
