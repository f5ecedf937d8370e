/*
 * Brings configuration, memory files and past sessions from older folders into the current ones,
 * telling the user through an event sink and returning counts and errors. The entry points wrap
 * the sink and then run a full rescue, an import from a named folder, or one of two quiet passes
 * for memory or sessions. Memory and session work runs under one lock shared by threads and
 * processes, while config migration comes before it. A source that fails is recorded and the next
 * one still gets its turn. Memory copying only fills gaps, so the order of the sources decides
 * which version of a file is kept.
 */
#include "migration/rescue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "migration/files.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::migration {

namespace {

// Shared by the option parser and the folder check, so a blank folder gives the same message from
// either.
constexpr std::string_view kFromRequired = "--from requires a legacy directory path";
// Takes the count and then the source label. It is used through fmt::runtime, which turns off the
// compile-time check, so the callers must keep the number and order of arguments in step with this
// text.
constexpr std::string_view kSessionsNote =
    "imported {} past session(s) from {} — resume them with --resume or the history panel";

// Wrap the sink with event::Sync before the first call, as the entry points do; it is dereferenced
// here without a check.
void notify(const std::shared_ptr<event::Sink>& sink, std::string text, bool warn = false) {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Text = std::move(text);
  e.Level = warn ? event::Level::Warn : event::Level::Info;
  sink->Emit(std::move(e));
}

// Trimmed, absolute (as given when that fails), cleaned; "" for a blank path.
std::string cleanAbs(std::string_view p) {
  std::string s = base::Trimmed(p);
  // A blank path returns before it is made absolute, so callers can recognise it by an empty key.
  if (s.empty()) return s;
  if (auto abs = paths::Abs(s)) s = *abs;
  return paths::CleanPath(s);
}

// Compares cleaned text and does not resolve links. A blank path equals nothing, not even another
// blank one, so two unset folders are not taken for the same place.
bool samePath(std::string_view a, std::string_view b) {
  const std::string x = cleanAbs(a);
  return !x.empty() && x == cleanAbs(b);
}

// The same folder once links are resolved (a missing tail is taken as written).
bool sameResolvedDir(std::string_view a, std::string_view b) {
  // When the links cannot be resolved, the cleaned path is compared as written instead of failing.
  auto resolve = [](std::string_view p) {
    const std::string c = cleanAbs(p);
    auto r = paths::EvalSymlinksAllowMissing(c);
    return r ? *r : c;
  };
  return samePath(resolve(a), resolve(b));
}

// How long a rescue waits for another one. A runtime build gives up soon (its rescue is done by
// the one it waited for, or by the next build); "/migrate" waits for the other to finish.
constexpr auto kQuietLockWait = std::chrono::seconds(5);
constexpr auto kVerboseLockWait = std::chrono::minutes(2);

// Serialises rescues: a process-wide mutex, then the lock file in the state folder (another
// process's rescue runs to its end first).
base::Result<std::pair<std::unique_lock<std::timed_mutex>, base::Releaser>> lockRescue(
    base::Duration wait) {
  // One mutex for the whole process, and not a recursive one: a thread that already holds the
  // returned pair must not call this again. Callers keep the pair in a local until the work is
  // done, since dropping it frees the mutex.
  static std::timed_mutex mu;
  std::unique_lock<std::timed_mutex> held(mu, std::defer_lock);
  if (!held.try_lock_for(wait)) {
    return base::Fail(base::NewError("lock legacy rescue: another rescue is still running"));
  }
  const std::string state = paths::MemoryUserDir();
  // Without a state folder there is no place for the lock file, so only the rescues of this
  // process are kept apart.
  if (state.empty()) return std::pair{std::move(held), base::Releaser()};
  if (base::Error err = fileutil::MkdirAll(state, 0755)) {
    return base::Fail(base::Errorf("lock legacy rescue: {}", err));
  }
  // The full wait starts again here, after the mutex. In the worst case a quiet call takes about 5
  // + 5 = 10 s and a verbose one about 4 minutes.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), wait);
  auto lock = filelock::Acquire(ctx, paths::Join({state, ".legacy-rescue.lock"}));
  // The context only limits the wait, which is over once Acquire has returned.
  cancel();
  if (!lock) return base::Fail(base::Errorf("lock legacy rescue: {}", lock.error()));
  return std::pair{std::move(held), std::move(*lock)};
}

// Copies source to dest when dest is absent: created exclusively with the source's permission
// bits; a partial copy is removed. Returns 1 when a file was copied.
base::Result<int> copyFileIfMissing(const std::string& source, const std::string& dest) {
  // stat follows links, so a link to a regular file is copied as a plain file with that content. A
  // missing source, or one that is not a regular file, counts as 0 and is no error.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return base::Fail(base::ErrnoError("stat " + source));
  }
  if (!S_ISREG(st.st_mode)) return 0;
  if (base::Error err = fileutil::MkdirAll(paths::Dir(dest), 0755)) return base::Fail(err);
  // The source is opened before the destination is created, so an unreadable source leaves no
  // empty file that a later run would take for an existing one.
  fileutil::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::Fail(base::ErrnoError("open " + source));
  // O_EXCL makes the check and the creation one step. A file that is already there, or appears at
  // this moment, is kept and gives EEXIST, which counts as 0 copied.
  fileutil::Fd out(
      ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (!out) {
    if (errno == EEXIST) return 0;
    return base::Fail(base::ErrnoError("create " + dest));
  }
  ::fchmod(out.get(), st.st_mode & 07777);  // the umask does not narrow the copy
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built first, because closing and unlinking may overwrite errno. The partial
      // copy has to go, or the next run would find the name taken and skip the file.
      const base::Error err = base::ErrnoError("read " + source);
      out.Reset();
      ::unlink(dest.c_str());
      return base::Fail(err);
    }
    if (n == 0) break;
    // write may take less than it was given. If 65,536 bytes were read and 40,000 went out, the
    // next round writes the remaining 25,536 from that offset.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const base::Error err = base::ErrnoError("write " + dest);
        out.Reset();
        ::unlink(dest.c_str());
        return base::Fail(err);
      }
      off += w;
    }
  }
  // Closed by hand because close can report a late write error, which a destructor could not pass
  // on. Release gives up the descriptor first, so it is not closed a second time.
  if (::close(out.Release()) != 0) {
    const base::Error err = base::ErrnoError("close " + dest);
    ::unlink(dest.c_str());
    return base::Fail(err);
  }
  return 1;
}

// Every regular file of the source tree that the destination lacks; folders are created (0755),
// links and special files passed over.
base::Result<int> copyMissingTree(const std::string& source, const std::string& dest) {
  // lstat does not follow links, so a link is neither copied nor entered, even when it is the top
  // of the tree. This also keeps linked folders from causing endless recursion.
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return base::Fail(base::ErrnoError("stat " + source));
  }
  if (S_ISREG(st.st_mode)) return copyFileIfMissing(source, dest);
  if (!S_ISDIR(st.st_mode)) return 0;
  if (base::Error err = fileutil::MkdirAll(dest, 0755)) return base::Fail(err);
  auto entries = listDir(source);
  if (!entries) return base::Fail(base::ErrnoError("read dir " + source));
  int n = 0;
  // Depth first, stopping at the first error. Files copied before that stay in place, and a later
  // run skips them and goes on with what is missing.
  for (const auto& [name, dir] : *entries) {
    auto r = copyMissingTree(paths::Join({source, name}), paths::Join({dest, name}));
    if (!r) return r;
    n += *r;
  }
  return n;
}

// One import to run: where from, where to, the name shown to the user, and the importer that fits
// this kind of folder.
struct legacySource {
  std::string dir;
  std::string dest;
  std::string label;
  ImportResult (*migrate)(const std::string&, const std::string&, const ImportOptions&);
};

// Adds one source per project folder under root. When root is the state folder itself, the
// projects already sit where they belong and nothing is added.
void addProjectSources(std::vector<legacySource>& out, const std::string& root,
                       const std::string& state) {
  if (base::TrimSpace(root).empty() || samePath(root, state)) return;
  const std::string projects = paths::Join({root, "projects"});
  auto entries = listDir(projects);
  // A root without a readable "projects" folder is ordinary and adds nothing.
  if (!entries) return;
  for (const auto& [name, dir] : *entries) {
    if (!dir) continue;
    // For a project "app", <root>/projects/app/sessions goes to <state>/projects/app/sessions. The
    // project name is kept, so no workspace lookup is needed to choose this destination.
    const std::string src = paths::Join({projects, name, "sessions"});
    out.push_back({src, paths::Join({state, "projects", name, "sessions"}), src,
                   &MigrateLegacySessionsFromConfigDir});
  }
}

// Returns an empty string when the home folder is unknown, so callers can leave the source out
// rather than use a path relative to the working folder.
std::string legacyHomeRoot() {
  const std::string home = paths::userHomeDir();
  return home.empty() ? std::string() : paths::Join({home, ".kestovan"});
}

// Successful imports are announced even when verbose is off; failures and the "nothing needed"
// line are not. Failures go into errors in both modes.
std::vector<MemoryImport> migrateMemory(const std::shared_ptr<event::Sink>& sink, bool verbose,
                                        std::vector<base::Error>& errors) {
  std::vector<MemoryImport> imports;
  const std::string state = paths::MemoryUserDir();
  if (base::TrimSpace(state).empty()) return imports;
  // The order counts: a file that exists is not replaced, so when two roots hold the same one, the
  // home folder's version wins over those of the config folders.
  std::vector<std::pair<std::string, std::string>> roots;  // root, label
  if (const std::string home_root = legacyHomeRoot();
      !home_root.empty() && !samePath(home_root, state)) {
    roots.emplace_back(home_root, "~/.kestovan");
  }
  for (const std::string& cfg : paths::LegacyUserConfigPaths()) {
    const std::string dir = base::Trimmed(paths::Dir(cfg));
    if (!dir.empty() && !samePath(dir, state)) roots.emplace_back(dir, dir);
  }
  std::set<std::string> seen;
  bool failed = false;
  for (const auto& [root, label] : roots) {
    const std::string key = cleanAbs(root);
    // Two config files in one folder yield the same root twice; the cleaned path lets it through
    // once.
    if (key.empty() || !seen.insert(key).second) continue;
    auto n = copyLegacyMemoryRoot(root, state);
    if (!n) {
      failed = true;
      errors.push_back(base::Errorf("{}: {}", label, n.error()));
      if (verbose) {
        notify(
            sink,
            fmt::format("migration rescue: skipped memory from {}: {}", label, n.error().Message()),
            true);
      }
      continue;
    }
    if (*n > 0) {
      imports.push_back({label, state, *n});
      notify(sink, fmt::format("imported {} memory file(s) from {}", *n, label));
    }
  }
  // Said only when nothing failed, since a skipped root may well have held memory to import.
  if (verbose && imports.empty() && !failed) {
    notify(sink, "migration rescue: no legacy memory needed migration");
  }
  return imports;
}

// Builds the whole list of sources first and then runs them in that order: the home folder, its
// projects, then each config folder with its projects. Without a current session folder there is
// nowhere to import to, and it returns empty.
std::vector<SessionImport> migrateSessions(const std::shared_ptr<event::Sink>& sink, bool verbose,
                                           const RescueOptions& ropts,
                                           std::vector<base::Error>& errors) {
  std::vector<SessionImport> imports;
  const std::string global = paths::SessionDir();
  if (base::TrimSpace(global).empty()) return imports;
  const std::string state = paths::MemoryUserDir();
  std::vector<legacySource> sources;
  if (const std::string home_root = legacyHomeRoot(); !home_root.empty()) {
    sources.push_back({paths::Join({home_root, "sessions"}), global, "~/.kestovan/sessions",
                       &MigrateLegacySessions});
    addProjectSources(sources, home_root, state);
  }
  for (const std::string& cfg : paths::LegacyUserConfigPaths()) {
    const std::string dir = paths::Dir(cfg);
    const std::string src = paths::Join({dir, "sessions"});
    sources.push_back({src, global, src, &MigrateLegacySessionsFromConfigDir});
    addProjectSources(sources, dir, state);
  }
  sources.push_back({global, global, global, &MigrateLegacySessionsFromConfigDir});

  ImportOptions opts;
  // Lets the importer turn a session's workspace into its project session folder, so that a
  // session can be filed there instead of in the common destination.
  opts.resolver = [](std::string_view ws) { return paths::ProjectSessionDir(ws); };
  opts.copySubagentArtifacts = ropts.copySubagentArtifacts;
  opts.rules = ropts.rules;
  std::set<std::string> seen;
  bool failed = false;
  for (legacySource& s : sources) {
    if (base::TrimSpace(s.dir).empty()) continue;
    if (base::TrimSpace(s.dest).empty()) s.dest = global;
    // The key joins source and destination, so the same folder may still be imported to a
    // different place, but the same pair runs once.
    if (!seen.insert(paths::CleanPath(s.dir) + "=>" + paths::CleanPath(s.dest)).second) continue;
    // A source that is its own destination would be imported onto itself and, through the
    // project routing, duplicated into project folders.
    if (sameResolvedDir(s.dir, s.dest)) continue;
    const ImportResult r = s.migrate(s.dir, s.dest, opts);
    // An error and a count above 0 can come together. Both are reported, so what arrived before a
    // failure is not lost from the summary.
    if (r.err) {
      failed = true;
      errors.push_back(base::Errorf("{}: {}", s.label, r.err));
      if (verbose) {
        notify(sink, fmt::format("migration rescue: skipped {}: {}", s.label, r.err.Message()),
               true);
      }
    }
    if (r.count > 0) {
      imports.push_back({s.label, s.dest, r.count});
      notify(sink, fmt::format(fmt::runtime(kSessionsNote), r.count, s.label));
    }
  }
  if (verbose && imports.empty() && !failed) {
    notify(sink, "migration rescue: no legacy sessions needed migration");
  }
  return imports;
}

// A folder that holds a transcript or backup, directly or in a sub-folder other than
// "subagents".
bool dirLooksLikeLegacySessionDir(const std::string& dir) {
  // Goes by file names alone and opens nothing. A ".jsonl.bak" is enough, because a session may
  // survive only as its backup.
  auto holdsSession = [](const std::string& d) {
    auto entries = listDir(d);
    return entries && std::any_of(entries->begin(), entries->end(), [](const auto& e) {
             return !e.dir && (e.name.ends_with(".jsonl") || e.name.ends_with(".jsonl.bak"));
           });
  };
  auto entries = listDir(dir);
  if (!entries) return false;
  if (holdsSession(dir)) return true;
  // Looks one level down and no further.
  return std::any_of(entries->begin(), entries->end(), [&](const auto& e) {
    return e.dir && e.name != "subagents" && holdsSession(paths::Join({dir, e.name}));
  });
}

// Finds the session folders below a path named by the user. An empty list is a success that means
// nothing was found, while a blank, unreadable or non-folder path is an error.
base::Result<std::vector<std::string>> explicitLegacySessionSources(std::string_view folder) {
  const std::string dir = base::Trimmed(folder);
  if (dir.empty()) return base::Fail(base::NewError(std::string(kFromRequired)));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("legacy directory {} is not readable: {}", dir,
                                   base::ErrnoError("stat " + dir)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::NewError(fmt::format("legacy path {} is not a directory", dir)));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The user may name the folder that holds "sessions" directly, or one level above it, such as a
  // home or config folder.
  for (const std::string& c :
       {paths::Join({dir, "sessions"}), paths::Join({dir, ".kestovan", "sessions"}),
        paths::Join({dir, "kestovan", "sessions"})}) {
    const std::string key = cleanAbs(c);
    if (key.empty() || seen.contains(key) || !dirLooksLikeLegacySessionDir(c)) continue;
    seen.insert(key);
    out.push_back(c);
  }
  // The folder itself is a last resort. With /old/sessions/a.jsonl, /old would also pass the check
  // through its sub-folder, and taking both would import the same sessions twice.
  if (out.empty() && dirLooksLikeLegacySessionDir(dir)) out.push_back(dir);
  return out;
}

Result runRescue(const std::shared_ptr<event::Sink>& sink, const RescueOptions& opts) {
  Result res;
  // With KESTOVAN_HOME set, the implicit search is left out entirely and the empty result is
  // returned with its summary.
  if (!paths::IsolatedHomeDir().empty()) {
    notify(sink, "migration rescue: KESTOVAN_HOME is set; implicit legacy migration is skipped");
    notify(sink, res.Summary());
    return res;
  }
  notify(sink, "migration rescue: checking legacy config and credentials");
  auto cfg = config::MigrateLegacyIfNeededForRoot(base::Background(), ".");
  res.ConfigMigration = std::move(cfg.result);
  // A failed config migration becomes a warning in the result; memory and sessions are still
  // handled.
  res.ConfigError = cfg.error;
  if (res.ConfigError) {
    notify(sink, "migration rescue: config migration warning: " + res.ConfigError.Message(), true);
  } else if (res.ConfigMigration) {
    notify(sink, res.ConfigMigration->Notice());
  } else {
    notify(sink,
           "migration rescue: current config is already present or no legacy config was found");
  }
  auto locked = lockRescue(kVerboseLockWait);
  if (!locked) {
    // A lock failure is filed under the session errors, so the summary counts it as a warning. No
    // memory or sessions are touched in that case.
    res.SessionErrors.push_back(locked.error());
    notify(sink, "migration rescue: " + locked.error().Message(), true);
    notify(sink, res.Summary());
    return res;
  }
  notify(sink, "migration rescue: scanning legacy memory");
  // Memory and then sessions, both under the lock taken above, which lasts until this function
  // returns.
  res.MemoryImports = migrateMemory(sink, true, res.MemoryErrors);
  notify(sink, "migration rescue: scanning legacy sessions");
  res.SessionImports = migrateSessions(sink, true, opts, res.SessionErrors);
  notify(sink, res.Summary());
  return res;
}

// Unlike the full rescue, this does not look at KESTOVAN_HOME: a folder the user names is imported
// either way. Config and memory are left alone.
Result runImportFrom(std::string_view folder, const std::shared_ptr<event::Sink>& sink,
                     const RescueOptions& ropts) {
  Result res;
  const std::string dir = base::Trimmed(folder);
  notify(sink, "migration rescue: scanning explicit legacy sessions from " + dir);
  // The common way out: records and announces an error if there is one, then sends the summary. An
  // empty error gives just the summary.
  auto finish = [&](base::Error err) {
    if (err) {
      res.SessionErrors.push_back(err);
      notify(sink, "migration rescue: " + err.Message(), true);
    }
    notify(sink, res.Summary());
    return res;
  };
  auto found = explicitLegacySessionSources(dir);
  if (!found) return finish(found.error());
  if (found->empty()) {
    notify(sink, "migration rescue: no legacy session directories found under " + dir);
    return finish({});
  }
  // Taken only after folders were found, so a mistyped path is reported at once instead of after a
  // wait for another rescue.
  auto locked = lockRescue(kVerboseLockWait);
  if (!locked) return finish(locked.error());
  const std::string global = paths::SessionDir();
  ImportOptions opts;
  opts.resolver = [](std::string_view ws) { return paths::ProjectSessionDir(ws); };
  opts.copySubagentArtifacts = ropts.copySubagentArtifacts;
  opts.rules = ropts.rules;
  // A failing folder does not stop the ones after it.
  for (const std::string& src : *found) {
    const ImportResult r = MigrateLegacySessionsFromExplicitDir(src, global, opts);
    if (r.err) {
      res.SessionErrors.push_back(base::Errorf("{}: {}", src, r.err));
      notify(sink, fmt::format("migration rescue: skipped {}: {}", src, r.err.Message()), true);
    }
    if (r.count > 0) {
      res.SessionImports.push_back({src, global, r.count});
      notify(sink, fmt::format(fmt::runtime(kSessionsNote), r.count, src));
    }
  }
  if (res.SessionImports.empty() && res.SessionErrors.empty()) {
    notify(sink, "migration rescue: no legacy sessions needed migration from " + dir);
  }
  return finish({});
}

// One pair of matching quotes around a text of at least two characters.
std::string_view trimMatchingQuotes(std::string_view s) {
  // A lone quote is left as it is, because it would match itself at both ends. Only one pair comes
  // off, and a mixed pair such as "a' stays.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

}  // namespace

// One warning is enough to choose the first wording, which names both counts but not the config.
// With one session error, 2 memory files and 3 sessions it reads "completed with 1 warning(s):
// imported 2 memory file(s) and 3 past session(s)".
std::string Result::Summary() const {
  const size_t warnings =
      SessionErrors.size() + MemoryErrors.size() + (ConfigError ? size_t{1} : size_t{0});
  int memory = 0;
  int sessions = 0;
  for (const MemoryImport& m : MemoryImports) memory += m.Count;
  for (const SessionImport& s : SessionImports) sessions += s.Count;
  if (warnings > 0) {
    return fmt::format(
        "migration rescue completed with {} warning(s): imported {} memory file(s) and {} past "
        "session(s)",
        warnings, memory, sessions);
  }
  if (!ConfigMigration && memory == 0 && sessions == 0) {
    return "migration rescue complete: no legacy data needed migration";
  }
  // At least one part is present, because the case with none has returned above. Config plus 3
  // sessions gives "config/credentials and 3 past session(s)".
  std::vector<std::string> parts;
  if (ConfigMigration) parts.emplace_back("config/credentials");
  if (memory > 0) parts.push_back(fmt::format("{} memory file(s)", memory));
  if (sessions > 0) parts.push_back(fmt::format("{} past session(s)", sessions));
  return "migration rescue complete: imported " + fmt::format("{}", fmt::join(parts, " and "));
}

// Three outcomes: an empty optional for no arguments, which means a full rescue; a folder; or an
// error with the text to show.
base::Result<std::optional<std::string>> parseLegacyRescueArgs(std::string_view args) {
  const std::string_view s = base::TrimSpace(args);
  if (s.empty()) return std::nullopt;
  std::string_view rest;
  if (s == "--from") return base::Fail(base::NewError(std::string(kFromRequired)));
  if (s.starts_with("--from=")) {
    rest = s.substr(7);
  } else if (s.starts_with("--from ") || s.starts_with("--from\t")) {
    // Cuts the six characters of "--from" and leaves the blank or tab to the trimming below.
    // Something like "--fromage" matches neither form and is reported as unknown.
    rest = s.substr(6);
  } else {
    const std::string_view word = s.substr(0, s.find_first_of(" \t"));
    return base::Fail(base::NewError(fmt::format(
        "unknown /migrate option {}; use /migrate --from <legacy-dir>", base::Quote(word))));
  }
  // The rest of the line is the folder, so blanks inside it work with or without quotes. An empty
  // pair of quotes is an error here; quoted blanks pass, and the folder check turns them down
  // later.
  const std::string_view dir = trimMatchingQuotes(base::TrimSpace(rest));
  if (dir.empty()) return base::Fail(base::NewError(std::string(kFromRequired)));
  return std::optional<std::string>(dir);
}

// Copies what the state folder lacks and returns the number of files. On an error the count is
// lost but the files already copied stay, so a repeated call carries on from there.
base::Result<int> copyLegacyMemoryRoot(const std::string& root, const std::string& state) {
  if (samePath(root, state)) return 0;
  int n = 0;
  for (const char* name : {"KESTOVAN.md", "AGENTS.md", "CLAUDE.md"}) {
    auto r = copyFileIfMissing(paths::Join({root, name}), paths::Join({state, name}));
    if (!r) return r;
    n += *r;
  }
  auto tree = copyMissingTree(paths::Join({root, "memory"}), paths::Join({state, "memory"}));
  if (!tree) return tree;
  n += *tree;
  const std::string projects = paths::Join({root, "projects"});
  auto entries = listDir(projects);
  // Having no projects folder is normal; what was copied so far is the result.
  if (!entries) return n;
  for (const auto& [name, dir] : *entries) {
    if (!dir) continue;
    auto r = copyMissingTree(paths::Join({projects, name, "memory"}),
                             paths::Join({state, "projects", name, "memory"}));
    if (!r) return r;
    n += *r;
  }
  return n;
}

Result RunLegacyRescueCommand(std::string_view args, std::shared_ptr<event::Sink> sink,
                              const RescueOptions& opts) {
  // Wrapped before the arguments are parsed, because a parse error is already announced through
  // it.
  sink = event::Sync(std::move(sink));
  auto folder = parseLegacyRescueArgs(args);
  if (!folder) {
    Result res;
    // Returned as a session error so that the caller sees a failed command; no summary is sent on
    // this path.
    res.SessionErrors.push_back(folder.error());
    notify(sink, "migration rescue: " + folder.error().Message(), true);
    return res;
  }
  // The outer Result is known to hold a value here; this tests the optional inside it.
  if (*folder) return runImportFrom(**folder, sink, opts);
  return runRescue(sink, opts);
}

Result RunLegacyRescue(std::shared_ptr<event::Sink> sink, const RescueOptions& opts) {
  return runRescue(event::Sync(std::move(sink)), opts);
}

// Takes the folder as given: blanks around it are trimmed, but quotes are not removed as they are
// for the command's arguments.
Result RunLegacySessionImportFrom(std::string_view folder, std::shared_ptr<event::Sink> sink,
                                  const RescueOptions& opts) {
  return runImportFrom(folder, event::Sync(std::move(sink)), opts);
}

// The quiet pass. An empty list can mean nothing to import, KESTOVAN_HOME set, a lock that stayed
// busy or a failed source; callers cannot tell these apart.
std::vector<MemoryImport> MigrateLegacyMemorySources(std::shared_ptr<event::Sink> sink) {
  if (!paths::IsolatedHomeDir().empty()) return {};
  sink = event::Sync(std::move(sink));
  auto locked = lockRescue(kQuietLockWait);
  if (!locked) return {};
  // Collects the errors only because migrateMemory needs a place for them; they are not passed on.
  std::vector<base::Error> dropped;
  return migrateMemory(sink, false, dropped);
}

// The session counterpart of the quiet memory pass. Each of the two takes the lock for itself, so
// another rescue may run between them.
std::vector<SessionImport> MigrateLegacySessionSources(std::shared_ptr<event::Sink> sink,
                                                       const RescueOptions& opts) {
  if (!paths::IsolatedHomeDir().empty()) return {};
  sink = event::Sync(std::move(sink));
  auto locked = lockRescue(kQuietLockWait);
  if (!locked) return {};
  std::vector<base::Error> dropped;
  return migrateSessions(sink, false, opts, dropped);
}

}  // namespace kestovan::migration
