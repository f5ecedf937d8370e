/*
 * Makes tab and topic ids and turns the session paths and goals stored for a tab into usable
 * values. Ids are built from random hex, with UTC time digits standing in when there is none.
 * Stored paths are validated against a session folder, and some that fail are retried there by
 * file name alone. A goal is dropped once its status is known not to be running.
 */
#include "desktop/tab_identity.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "desktop/session_paths.h"
#include "desktop/tab.h"
#include "desktop/tab_runtime.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "store/naming.h"

namespace kestovan::desktop {

namespace {

struct utcParts {
  std::tm tm{};
  int64_t nanos = 0;
};

utcParts utcOf(base::Time now) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // duration_cast rounds toward zero, so a time before the epoch leaves a negative rest, which is
  // borrowed from the seconds: -0.5 s becomes second -1 plus 500,000,000 ns. nanos therefore lies
  // in 0 to 999,999,999 and fits nine digits.
  if (nanos < 0) {
    secs -= seconds(1);
    nanos += 1'000'000'000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  utcParts out;
  ::gmtime_r(&t, &out.tm);
  out.nanos = nanos;
  return out;
}

std::string dateDigits(const std::tm& tm) {
  return fmt::format("{:04d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string timeDigits(const std::tm& tm) {
  return fmt::format("{:02d}{:02d}{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The last element of a path, unless it is "." or the root.
std::optional<std::string> jsonlLastElement(std::string_view path) {
  const std::string name = paths::Base(path);
  if (name == "." || name == "/" || !name.ends_with(".jsonl")) return std::nullopt;
  return name;
}

std::optional<std::string> validatedIn(std::string_view dir, std::string_view path) {
  auto ok = validateSessionPath(dir, path);
  if (!ok) return std::nullopt;
  return ok->path;
}

}  // namespace

// The padding keeps the width fixed: 2024-01-05 07:08:09 UTC plus 42 ns with '_' gives
// 20240105070809_000000042.
std::string utcIDStamp(base::Time now, char separator) {
  const utcParts u = utcOf(now);
  return fmt::format("{}{}{}{:09d}", dateDigits(u.tm), timeDigits(u.tm), separator, u.nanos);
}

std::string tabIDFrom(const base::Result<std::string>& random_hex, base::Time now) {
  if (random_hex) return "tab_" + *random_hex;
  return "tab_" + utcIDStamp(now, '_');
}

// The time is part of the id even when random hex is available; only the tail falls back to
// nanoseconds.
std::string topicIDFrom(const base::Result<std::string>& random_hex, base::Time now) {
  const utcParts u = utcOf(now);
  const std::string tail = random_hex ? *random_hex : fmt::format("{:09d}", u.nanos);
  return fmt::format("topic_{}-{}_{}", dateDigits(u.tm), timeDigits(u.tm), tail);
}

std::string newTabID() { return tabIDFrom(base::RandomHex(16), base::RealClock().Now()); }

std::string newTopicID() { return topicIDFrom(base::RandomHex(8), base::RealClock().Now()); }

std::string globalWorkspaceRoot() {
  const std::string home = paths::KestovanHomeDir();
  if (home.empty()) return "";
  return paths::Join({home, "global-workspace"});
}

base::Result<std::string> ensureGlobalWorkspaceRoot() {
  const std::string root = globalWorkspaceRoot();
  if (root.empty()) return base::Fail(base::NewError("desktop: home folder unknown"));
  if (base::Error err = fileutil::MkdirAll(root, 0755)) return base::Fail(err);
  return root;
}

// A failure to create the folder is not reported here: the caller gets the path anyway, or an
// empty string when the home folder is unknown.
std::string globalTabWorkspaceRoot() {
  auto root = ensureGlobalWorkspaceRoot();
  return root ? *root : globalWorkspaceRoot();
}

std::string canonicalTabSessionPath(std::string_view path) {
  const std::string trimmed(base::TrimSpace(path));
  if (trimmed.empty()) return "";
  // An unknown user session folder must not turn into the working folder.
  if (const std::string dir = paths::SessionDir(); !dir.empty()) {
    if (auto ok = validateSessionPath(dir, trimmed)) return ok->path;
  }
  // A path that does not validate in the user session folder is not refused; it is cleaned and
  // made absolute, or only cleaned when that fails.
  const std::string cleaned = paths::CleanPath(trimmed);
  auto abs = paths::Abs(cleaned);
  return abs ? *abs : cleaned;
}

std::optional<std::string> pinnedTabSessionPath(std::string_view dir, std::string_view pinned) {
  const std::string path(base::TrimSpace(pinned));
  if (path.empty() || base::TrimSpace(dir).empty()) return std::nullopt;
  if (auto ok = validatedIn(dir, path)) return ok;
  // An absolute path that fails validation is not remapped, but a relative one is tried by its
  // last element: old/a.jsonl becomes a.jsonl inside dir.
  if (paths::IsAbs(path)) return std::nullopt;
  auto name = jsonlLastElement(path);
  if (!name) return std::nullopt;
  return validatedIn(dir, paths::Join({dir, *name}));
}

std::optional<std::string> migratedPinnedTabSessionPath(std::string_view dir,
                                                        std::string_view pinned) {
  const std::string path(base::TrimSpace(pinned));
  if (!paths::IsAbs(path) || dir.empty()) return std::nullopt;
  struct stat st {};
  // Only a file known to be missing is looked for by name in dir. When stat succeeds, or fails for
  // another reason such as denied access, there is no migration.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  auto name = jsonlLastElement(path);
  if (!name) return std::nullopt;
  return validatedIn(dir, paths::Join({dir, *name}));
}

std::string runningTabSessionGoal(std::string_view sessionPath, std::string_view goal) {
  const std::string trimmed(base::TrimSpace(goal));
  if (trimmed.empty()) return "";
  const std::string state_path = store::SessionGoalState(sessionPath);
  if (state_path.empty()) return trimmed;
  // A state file that can't be read or parsed does not show that the goal ended, so the given goal
  // stays.
  auto text = fileutil::encoding::ReadFileUTF8(state_path);
  if (!text) return trimmed;
  auto parsed = base::ParseJson(*text);
  if (!parsed || !parsed->is_object()) return trimmed;
  std::string status, state_goal;
  for (auto [key, out] : {std::pair{"status", &status}, std::pair{"goal", &state_goal}}) {
    auto it = parsed->find(key);
    // An absent or null field leaves its string empty, so a state without a status counts as not
    // running and the goal is dropped.
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return trimmed;
    *out = it->get<std::string>();
  }
  if (status != "running") return "";
  std::string running(base::TrimSpace(state_goal));
  // The goal in the state file wins over the given one unless it is blank.
  return running.empty() ? trimmed : running;
}

std::string persistedTabGoal(const WorkspaceTab* tab) {
  const std::string goal(base::TrimSpace(currentTabGoal(tab)));
  if (goal.empty() || currentTabGoalStatus(tab) != "running") return "";
  return goal;
}

}  // namespace kestovan::desktop
