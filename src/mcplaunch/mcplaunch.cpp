/*
 * Records which MCP server launches a workspace has authorized and which launcher versions it has
 * pinned, in one JSON state file. A caller hashes the launch settings into an identity digest;
 * Authorize stores it and LaunchAuthorized later compares a fresh digest with the stored one.
 * Every change runs through updatePersistent, which takes a lock file, reloads the state, edits
 * it, normalizes it and writes the whole file back, while lookups only load. Within a process
 * ForWorkspace hands out one Manager per state path and workspace, so its mutex orders the threads
 * and the lock file orders the processes.
 */
#include "mcplaunch/mcplaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/random.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"

namespace kestovan::mcplaunch {

namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr auto kStateLockBudget = 2s;
constexpr auto kStateLockPoll = 10ms;
// Age alone does not free a lock: acquireFileLock also requires that the recorded process is gone.
constexpr auto kStaleLockAge = 30s;

// ---------------------------------------------------------------------------------------------
// Decoding with the rules of the state file's readers: object keys are matched without regard to
// ASCII letter case (the last matching member wins), null leaves a value as it was, unknown keys
// are ignored, a value of the wrong type is an error.

using base::jsondecode::DecodeInt;
using base::jsondecode::DecodeString;
using base::jsondecode::Field;
using base::jsondecode::TypeError;

// An absent or null member leaves `out` untouched, so a record without a time keeps the default of
// its field.
base::Error decodeTime(const Json* v, base::Time& out, std::string_view path) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, path, "time");
  auto t = parseTime(v->get<std::string>());
  if (!t) return t.error();
  out = *t;
  return {};
}

// Fills `out` from a JSON array, calling `one` to decode each object into a fresh item. An absent
// or null list keeps what `out` held, while an empty array clears it. The first error stops the
// loop and may leave `out` partly filled, so callers drop the result.
template <typename T, typename Fn>
base::Error decodeList(const Json* v, std::vector<T>& out, std::string_view path, Fn&& one) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return TypeError(*v, path, "list");
  out.clear();
  for (const Json& elem : *v) {
    T item{};
    // A null element still yields a default item, so [null, {...}] decodes to two items.
    if (!elem.is_null()) {
      if (!elem.is_object()) return TypeError(elem, path, "object");
      if (base::Error err = one(elem, item)) return err;
    }
    out.push_back(std::move(item));
  }
  return {};
}

// The reverse of decodeList: sets root[key] to the items, each written into an object by `one`;
// leaves the key out when there are no items.
template <typename T, typename Fn>
void encodeList(Json& root, const char* key, const std::vector<T>& items, Fn&& one) {
  if (items.empty()) return;
  Json list = Json::array();
  for (const T& item : items) {
    Json o = Json::object();
    one(item, o);
    list.push_back(std::move(o));
  }
  root[key] = std::move(list);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Times.

// The zero time of the state file's format (a grant without a time) maps to the epoch.
std::string formatTime(base::Time t) { return base::FormatRfc3339OrZero(t); }

base::Result<base::Time> parseTime(std::string_view text) { return base::ParseRfc3339OrZero(text); }

// ---------------------------------------------------------------------------------------------
// Paths and digests.

std::string StatePath(std::string_view folder) {
  const std::string dir = base::Trimmed(folder);
  if (dir.empty()) return "";
  return paths::CleanPath(dir + "/mcp-security.json");
}

// Gives one spelling for the different ways to name a file, because the result is hashed. With the
// working directory /w, " sub/../x " becomes /w/x, and then the target if that is a symbolic link.
// Blank input stays empty.
std::string canonicalPath(std::string_view path) {
  std::string p = base::Trimmed(path);
  if (p.empty()) return "";
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) p = std::string(cwd) + "/" + p;
  }
  // The path is still relative here only when getcwd failed; it is then just cleaned, not resolved
  // against the file system.
  if (p[0] == '/') {
    p = paths::CleanPath(p);
    // realpath fails for a path that does not exist, and the cleaned absolute path is kept. With a
    // null buffer it allocates the result, which has to be freed here.
    if (char* real = ::realpath(p.c_str(), nullptr)) {
      p = real;
      std::free(real);
    }
  }
  return paths::CleanPath(p);
}

// Grants and launcher locks are stored under this value, so reaching a workspace through a
// symbolic link finds the same entries as its real path. An empty path has no digest and gives an
// empty string.
std::string WorkspaceFingerprint(std::string_view path) {
  const std::string canonical = canonicalPath(path);
  if (canonical.empty()) return "";
  return base::Sha256Hex(canonical);
}

// Folds the aliases of a transport into one name so that they hash alike: " Streamable-HTTP "
// becomes "http" and a blank becomes "stdio". Other names pass through trimmed and in lower case.
std::string normalizeTransport(std::string_view transport) {
  const std::string t = base::ToLowerASCII(base::TrimSpace(transport));
  if (t.empty() || t == "stdio") return "stdio";
  if (t == "http" || t == "streamable-http" || t == "streamable_http") return "http";
  return t;
}

// Turns a list into a sorted set, so order, letter case and repeats do not affect the digest:
// {"B", " a", "b", ""} becomes {"a", "b"}. Sorting has to come first because std::unique drops
// only adjacent repeats.
std::vector<std::string> cleanStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string t = base::ToLowerASCII(base::TrimSpace(v));
    if (!t.empty()) out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Builds the text that is hashed as the launch identity. Member names, the handling of empty
// values and the normalization are all part of the digest: changing any of them makes digests
// stored earlier stop matching, and LaunchAuthorized then reports those servers as changed.
std::string projectLaunchIdentityJSON(const ProjectLaunchIdentity& id) {
  std::vector<std::string> env_keys = id.EnvKeys;
  std::map<std::string, std::string> env_values;
  // A variable counts twice: its name joins EnvKeys, where case is folded, and its value goes
  // under the trimmed name with case kept. If two names trim to the same text, the one visited
  // later supplies the value.
  for (const auto& [name, value] : id.Env) {
    std::string n = base::Trimmed(name);
    if (n.empty()) continue;
    env_keys.push_back(n);
    env_values[n] = value;
  }
  Json obj = Json::object();
  obj["Server"] = base::Trimmed(id.Server);
  obj["Transport"] = normalizeTransport(id.Transport);
  obj["CommandPath"] = canonicalPath(id.CommandPath);
  obj["CommandSHA256"] = id.CommandSHA256;
  obj["Dir"] = canonicalPath(id.Dir);
  obj["URL"] = base::Trimmed(id.URL);
  // Arguments keep their order, case and repeats, since these matter to the command. No arguments
  // are written as null, not as an empty array, and the two would hash differently.
  obj["Args"] = id.Args.empty() ? Json(nullptr) : Json(id.Args);
  obj["EnvKeys"] = Json::array();
  for (std::string& k : cleanStrings(env_keys)) obj["EnvKeys"].push_back(std::move(k));
  obj["HeaderKeys"] = Json::array();
  for (std::string& k : cleanStrings(id.HeaderKeys)) obj["HeaderKeys"].push_back(std::move(k));
  obj["PackageDigest"] = "";
  obj["LauncherDigest"] = id.LauncherDigest;
  // The member is left out when there are no values, so such an identity hashes without any trace
  // of it.
  if (!env_values.empty()) {
    Json values = Json::object();
    for (const auto& [name, value] : env_values) values[name] = value;
    obj["EnvValues"] = std::move(values);
  }
  return base::WriteJson(obj);
}

base::Result<std::string> ProjectLaunchIdentityDigest(const ProjectLaunchIdentity& identity) {
  return base::Sha256Hex(projectLaunchIdentityJSON(identity));
}

namespace file_digest_detail {

// A file as stat describes it. Replacing or rewriting a file changes its change time, which no
// caller can set, so equal stamps mean equal bytes unless the file changed within the clock
// tick of the last stamp; files changed that recently are not remembered.
struct stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const stamp&) const = default;
};

// Yields nothing for a path that cannot be examined or is not a regular file; fileSHA256At then
// reads it without using the cache.
std::optional<stamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp{st.st_dev, st.st_ino, st.st_size,
               int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
               int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

constexpr size_t kMaxEntries = 256;
// A file has to be unchanged for two seconds before its digest is remembered, which covers file
// systems with coarse time stamps.
constexpr int64_t kSettledNs = 2'000'000'000;

// Keyed by device and inode, so several paths to one file share an entry. `mu` guards both the
// entries and the hit counter.
struct cache {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, std::pair<stamp, std::string>> entries;
  uint64_t hits = 0;
};
// The object is created on first use and deliberately never destroyed, so it stays usable while
// other static objects are torn down at exit.
cache& digests() {
  static cache* c = new cache();
  return *c;
}

}  // namespace file_digest_detail

// Returns the remembered digest when the file's stamp is the same as before, and otherwise reads
// and hashes the file. The mutex is not held during the read, so two threads may hash the same
// file at once, but slow reads do not block others. `now` is a parameter so that the settling rule
// can be driven by a chosen time.
base::Result<std::string> fileSHA256At(const std::string& path, base::Time now) {
  using namespace file_digest_detail;
  const std::optional<stamp> before = stampOf(path);
  cache& c = digests();
  if (before) {
    std::lock_guard lock(c.mu);
    auto it = c.entries.find({before->dev, before->ino});
    if (it != c.entries.end() && it->second.first == *before) {
      ++c.hits;
      return it->second.second;
    }
  }
  auto data = fileutil::ReadFile(path);
  if (!data) return base::Fail(data.error());
  std::string sum = base::Sha256Hex(*data);
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The second stamp shows that the file did not change during the read, so the digest belongs to
  // `before`. Both times must also have settled: a change time of 10 s is not stored at 11 s, but
  // is at 12 s. A modification time set in the future keeps the file out of the cache too.
  if (before && stampOf(path) == before && before->ctime_ns + kSettledNs <= now_ns &&
      before->mtime_ns + kSettledNs <= now_ns) {
    std::lock_guard lock(c.mu);
    // A full cache is emptied as a whole instead of evicting single entries; the cost is only that
    // files are hashed again.
    if (c.entries.size() >= kMaxEntries) c.entries.clear();
    c.entries[{before->dev, before->ino}] = {*before, sum};
  }
  return sum;
}

base::Result<std::string> FileSHA256(const std::string& path) {
  return fileSHA256At(path, std::chrono::system_clock::now());
}

uint64_t fileDigestCacheHits() {
  auto& c = file_digest_detail::digests();
  std::lock_guard lock(c.mu);
  return c.hits;
}

// UpdatedAt is left out, so storing the same launcher again at a later time gives the same
// fingerprint.
std::string LauncherLockFingerprint(const LauncherLock& lock) {
  Json obj = Json::object();
  obj["Server"] = lock.Server;
  obj["Workspace"] = lock.Workspace;
  obj["Locator"] = lock.Locator;
  obj["ResolvedVersion"] = lock.ResolvedVersion;
  obj["ContentSHA256"] = lock.ContentSHA256;
  return base::Sha256Hex(base::WriteJson(obj));
}

// ---------------------------------------------------------------------------------------------
// The state file.

void normalizeState(State& state) {
  if (state.Version == 0) state.Version = 1;
  std::vector<LaunchGrant> grants;
  for (LaunchGrant& g : state.LaunchGrants) {
    auto same = std::find_if(grants.begin(), grants.end(), [&](const LaunchGrant& e) {
      return e.WorkspaceFingerprint == g.WorkspaceFingerprint && e.Server == g.Server &&
             e.ConfigSource == g.ConfigSource;
    });
    if (same == grants.end()) {
      grants.push_back(std::move(g));
    } else {
      // The time has to be saved first, because the assignment overwrites the whole grant.
      const base::Time created = same->CreatedAt;
      *same = std::move(g);
      same->CreatedAt = created;
    }
  }
  // The workspace is not part of the sort key, so grants that differ only in it keep their
  // relative order.
  std::stable_sort(grants.begin(), grants.end(), [](const LaunchGrant& a, const LaunchGrant& b) {
    return std::tie(a.Server, a.ConfigSource) < std::tie(b.Server, b.ConfigSource);
  });
  state.LaunchGrants = std::move(grants);
  // Launcher locks are only sorted, not merged; PutLauncherLock avoids duplicates by replacing the
  // matching entry.
  std::stable_sort(state.LauncherLocks.begin(), state.LauncherLocks.end(),
                   [](const LauncherLock& a, const LauncherLock& b) {
                     return std::tie(a.Server, a.Locator) < std::tie(b.Server, b.Locator);
                   });
}

// Parses the file text without judging its version or merging duplicates, which Load does
// afterwards. Any wrong type fails the whole decode, so a partly read state is not returned.
base::Result<State> decodeState(std::string_view data) {
  auto parsed = base::ParseJsonKeepNumbers(data);
  if (!parsed) return base::Fail(parsed.error());
  const Json& root = *parsed;
  State state;
  // Zero marks a file without a version, which Load then treats as version 1.
  state.Version = 0;
  if (root.is_null()) return state;
  if (!root.is_object()) return base::Fail(TypeError(root, "State", "object"));
  if (base::Error err = DecodeInt(Field(root, "version"), state.Version, "State.version")) {
    return base::Fail(err);
  }
  base::Error err = decodeList(
      Field(root, "launch_grants"), state.LaunchGrants, "State.launch_grants",
      [](const Json& o, LaunchGrant& g) -> base::Error {
        constexpr std::string_view p = "LaunchGrant";
        if (auto e = DecodeString(Field(o, "scope"), g.Scope, p)) return e;
        if (auto e = DecodeString(Field(o, "workspace_fingerprint"), g.WorkspaceFingerprint, p))
          return e;
        if (auto e = DecodeString(Field(o, "server"), g.Server, p)) return e;
        if (auto e = DecodeString(Field(o, "config_source"), g.ConfigSource, p)) return e;
        if (auto e = DecodeString(Field(o, "identity_fingerprint"), g.IdentityDigest, p)) return e;
        return decodeTime(Field(o, "created_at"), g.CreatedAt, p);
      });
  if (err) return base::Fail(err);
  err = decodeList(Field(root, "launcher_locks"), state.LauncherLocks, "State.launcher_locks",
                   [](const Json& o, LauncherLock& l) -> base::Error {
                     constexpr std::string_view p = "LauncherLock";
                     if (auto e = DecodeString(Field(o, "server"), l.Server, p)) return e;
                     if (auto e = DecodeString(Field(o, "workspace_fingerprint"), l.Workspace, p))
                       return e;
                     if (auto e = DecodeString(Field(o, "locator"), l.Locator, p)) return e;
                     if (auto e = DecodeString(Field(o, "resolved_version"), l.ResolvedVersion, p))
                       return e;
                     if (auto e = DecodeString(Field(o, "content_sha256"), l.ContentSHA256, p))
                       return e;
                     return decodeTime(Field(o, "updated_at"), l.UpdatedAt, p);
                   });
  if (err) return base::Fail(err);
  if (const Json* legacy = Field(root, "legacy_imports")) {
    // Never interpreted; carried over as it was read.
    base::JsonWriteOptions compact;
    compact.escape_html = false;
    state.LegacyImports = base::WriteJson(*legacy, compact);
  }
  return state;
}

// Writes the member names that decodeState reads, so the two must be changed together. An empty
// workspace fingerprint is omitted and decodes back to empty.
std::string encodeState(const State& state) {
  Json root = Json::object();
  root["version"] = state.Version;
  encodeList(root, "launch_grants", state.LaunchGrants, [](const LaunchGrant& g, Json& o) {
    o["scope"] = g.Scope;
    if (!g.WorkspaceFingerprint.empty()) o["workspace_fingerprint"] = g.WorkspaceFingerprint;
    o["server"] = g.Server;
    o["config_source"] = g.ConfigSource;
    o["identity_fingerprint"] = g.IdentityDigest;
    o["created_at"] = formatTime(g.CreatedAt);
  });
  encodeList(root, "launcher_locks", state.LauncherLocks, [](const LauncherLock& l, Json& o) {
    o["server"] = l.Server;
    if (!l.Workspace.empty()) o["workspace_fingerprint"] = l.Workspace;
    o["locator"] = l.Locator;
    o["resolved_version"] = l.ResolvedVersion;
    o["content_sha256"] = l.ContentSHA256;
    o["updated_at"] = formatTime(l.UpdatedAt);
  });
  // The stored text is already JSON and is inserted as such; as an ordinary string it would be
  // quoted and change on every rewrite.
  if (!state.LegacyImports.empty()) root["legacy_imports"] = base::RawJson(state.LegacyImports);
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return base::WriteJson(root, opts);
}

// ---------------------------------------------------------------------------------------------
// The state lock file.

bool fileLockOwnerAlive(std::string_view content) {
  const std::string_view t = base::TrimSpace(content);
  const std::string_view first = t.substr(0, t.find_first_of(" \t\n\v\f\r"));
  if (first.empty()) return false;
  std::string_view digits = first;
  // std::from_chars does not accept a leading plus sign.
  if (digits[0] == '+') digits.remove_prefix(1);
  long long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // Zero and negative ids must be refused, since kill would take them as process groups instead of
  // one process.
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 delivers nothing and only checks whether the process exists and may be signalled.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // it exists, it is someone else's
}

namespace {

base::Result<std::string> readSmallFile(const std::string& path) {
  return fileutil::ReadFile(path);
}

// Removes the lock file only when it still holds exactly `content`.
void removeOwnedFileLock(const std::string& path, std::string_view content) {
  auto now = readSmallFile(path);
  if (now && *now == content) ::unlink(path.c_str());
}

}  // namespace

// Takes the lock by creating a file that must not yet exist, retrying until `budget` runs out or
// the context ends the sleep. The returned releaser deletes the file, so it has to be kept for as
// long as the protected work lasts.
base::Result<base::Releaser> acquireFileLock(const base::Context& ctx, const std::string& lock_path,
                                             base::Duration budget, base::Clock& clock) {
  auto nonce = base::RandomHex(16);
  if (!nonce) {
    return base::Fail(base::Errorf("generate MCP authorization lock owner: {}", nonce.error()));
  }
  // The process id lets others test whether the owner lives; the random part tells apart two locks
  // taken by the same process.
  const std::string owner = fmt::format("{} {}\n", ::getpid(), *nonce);
  const base::Time deadline = base::AddClamped(clock.Now(), budget);
  for (;;) {
    // Repeated in each round, as the directory may vanish while waiting.
    if (base::Error err = fileutil::MkdirAll(paths::Dir(lock_path), 0700)) return base::Fail(err);
    // O_EXCL makes creation fail when the file exists, so of several contenders just one gets a
    // descriptor.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      size_t done = 0;
      int write_err = 0;
      // write may accept fewer bytes than asked or be interrupted by a signal, so the loop goes on
      // from where it stopped.
      while (done < owner.size()) {
        const ssize_t n = ::write(fd, owner.data() + done, owner.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          write_err = errno;
          break;
        }
        done += static_cast<size_t>(n);
      }
      const int close_rc = ::close(fd);
      // A lock without its complete owner text could not be recognized for release, so it is
      // removed and the attempt fails. The error code is taken before unlink, which may overwrite
      // errno.
      if (write_err != 0 || close_rc != 0) {
        const int code = write_err != 0 ? write_err : errno;
        ::unlink(lock_path.c_str());
        return base::Fail(
            base::ErrnoError((write_err != 0 ? "write " : "close ") + lock_path, code));
      }
      return base::Releaser([lock_path, owner] { removeOwnedFileLock(lock_path, owner); });
    }
    if (const int err = errno; err != EEXIST) {
      return base::Fail(base::ErrnoError("open " + lock_path, err));
    }
    struct stat st;
    if (::stat(lock_path.c_str(), &st) == 0) {
      const base::Time mtime{std::chrono::duration_cast<base::Time::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
      // Creating the file and writing the owner are two steps, so a new lock can briefly look
      // empty and therefore ownerless. The age test keeps waiters from removing it in that moment.
      // A live owner keeps its lock even after 30 seconds.
      if (clock.Now() - mtime > kStaleLockAge) {
        auto content = readSmallFile(lock_path);
        if (content && !fileLockOwnerAlive(*content)) {
          removeOwnedFileLock(lock_path, *content);
          continue;
        }
      }
    }
    // Checked after the attempt, so even a zero budget tries once. With two seconds and a 10 ms
    // pause, a waiter makes roughly 200 attempts.
    if (clock.Now() > deadline) return base::Fail(errLockTimeout);
    if (base::Error err = clock.Sleep(ctx, kStateLockPoll)) {
      return base::Fail(base::Errorf("wait for MCP authorization state lock: {}", err));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Manager.

Manager::Manager(std::string path, std::string workspace_fingerprint, base::Clock& clock)
    : path_(std::move(path)),
      workspace_fingerprint_(std::move(workspace_fingerprint)),
      clock_(clock) {}

// Takes no lock itself; callers hold the mutex, and updatePersistent the lock file as well. A
// missing path or file is an ordinary empty state, while unreadable or malformed content is an
// error.
base::Result<State> Manager::Load() const {
  if (base::Trimmed(path_).empty()) return State{};
  auto data = fileutil::ReadFile(path_);
  if (!data) {
    if (base::ErrnoOf(data.error()) == ENOENT) return State{};
    return base::Fail(data.error());
  }
  auto state = decodeState(*data);
  if (!state) {
    return base::Fail(base::Errorf("parse MCP launch authorization state: {}", state.error()));
  }
  if (state->Version == 0) state->Version = 1;
  // Refusing other versions also protects them: updatePersistent stops on this error before it
  // writes, so a file in another format is not overwritten.
  if (state->Version != 1) {
    return base::Fail(base::NewError(
        fmt::format("unsupported MCP launch authorization state version {}", state->Version)));
  }
  normalizeState(*state);
  return state;
}

// Runs `change` on a freshly loaded state and saves the result; callers must already hold mu_. Any
// failure before the write leaves the state file as it was.
template <typename Fn>
base::Error Manager::updatePersistent(const base::Context& ctx, Fn&& change) {
  if (base::Trimmed(path_).empty()) {
    return base::NewError("MCP launch authorization state path is unavailable");
  }
  auto lock = acquireFileLock(ctx, path_ + ".lock", kStateLockBudget, clock_);
  if (!lock) return lock.error();
  // Loading has to happen after the lock is taken. With an earlier copy, a grant saved by another
  // process in the meantime would be lost in the write.
  auto state = Load();
  if (!state) return state.error();
  change(*state);
  state->Version = 1;
  // `change` may append at the end, so order and uniqueness are restored before encoding.
  normalizeState(*state);
  return fileutil::AtomicWriteFile(ctx, path_, encodeState(*state), 0600);
}

// Grants this workspace the right to launch a server with exactly this identity. A further call
// for the same server and config source replaces the digest, so the former identity is no longer
// authorized.
base::Error Manager::Authorize(const base::Context& ctx, std::string_view server,
                               std::string_view config_source, std::string_view identity_digest) {
  LaunchGrant grant;
  grant.Scope = "workspace";
  grant.WorkspaceFingerprint = workspace_fingerprint_;
  grant.Server = base::Trimmed(server);
  grant.ConfigSource = base::Trimmed(config_source);
  grant.IdentityDigest = base::Trimmed(identity_digest);
  if (grant.Server.empty() || grant.ConfigSource.empty() || grant.IdentityDigest.empty()) {
    return base::NewError("MCP launch authorization requires server, config source, and identity");
  }
  grant.CreatedAt = clock_.Now();
  std::lock_guard lock(mu_);
  return updatePersistent(ctx, [&](State& state) {
    for (LaunchGrant& g : state.LaunchGrants) {
      if (g.WorkspaceFingerprint == grant.WorkspaceFingerprint && g.Server == grant.Server &&
          g.ConfigSource == grant.ConfigSource) {
        // Authorizing again keeps the time of the first grant.
        const base::Time created = g.CreatedAt;
        g = grant;
        g.CreatedAt = created;
        return;
      }
    }
    state.LaunchGrants.push_back(grant);
  });
}

// Reads the file anew on each call, so grants and revocations by other processes take effect
// without a restart. It does not take the lock file and so does not wait for writers elsewhere.
base::Result<Manager::Authorization> Manager::LaunchAuthorized(std::string_view server,
                                                               std::string_view config_source,
                                                               std::string_view identity_digest) {
  const std::string s = base::Trimmed(server), src = base::Trimmed(config_source),
                    digest = base::Trimmed(identity_digest);
  std::lock_guard lock(mu_);
  auto state = Load();
  if (!state) return base::Fail(state.error());
  Authorization out;
  for (const LaunchGrant& g : state->LaunchGrants) {
    if (g.Server != s || g.ConfigSource != src ||
        g.WorkspaceFingerprint != workspace_fingerprint_) {
      continue;
    }
    if (g.IdentityDigest == digest) return Authorization{true, false};
    // The server is known here under another digest, which lets the caller tell altered settings
    // from a server that was never granted.
    out.changed = true;
  }
  return out;
}

// Drops the server's grants from all config sources, but only in this workspace; its launcher
// locks stay. The file is rewritten even when nothing matched.
base::Error Manager::Revoke(const base::Context& ctx, std::string_view server) {
  const std::string s = base::Trimmed(server);
  std::lock_guard lock(mu_);
  return updatePersistent(ctx, [&](State& state) {
    std::erase_if(state.LaunchGrants, [&](const LaunchGrant& g) {
      return g.Server == s && g.WorkspaceFingerprint == workspace_fingerprint_;
    });
  });
}

// An empty optional means that nothing is pinned for this server and locator, as opposed to an
// error, which means the state could not be read.
base::Result<std::optional<LauncherLock>> Manager::GetLauncherLock(std::string_view server,
                                                                   std::string_view locator) {
  const std::string s = base::Trimmed(server), loc = base::Trimmed(locator);
  std::lock_guard lock(mu_);
  auto state = Load();
  if (!state) return base::Fail(state.error());
  for (const LauncherLock& l : state->LauncherLocks) {
    if (l.Server == s && l.Locator == loc && l.Workspace == workspace_fingerprint_) return l;
  }
  return std::optional<LauncherLock>();
}

// Pins a launcher for this workspace, whatever Workspace and UpdatedAt the input carries. An
// existing entry is replaced whole, including its time, unlike a grant, which keeps its creation
// time.
base::Error Manager::PutLauncherLock(const base::Context& ctx, const LauncherLock& in) {
  LauncherLock lock;
  lock.Server = base::Trimmed(in.Server);
  lock.Workspace = workspace_fingerprint_;
  lock.Locator = base::Trimmed(in.Locator);
  lock.ResolvedVersion = base::Trimmed(in.ResolvedVersion);
  lock.ContentSHA256 = base::Trimmed(in.ContentSHA256);
  if (lock.Server.empty() || lock.Locator.empty() || lock.ResolvedVersion.empty() ||
      lock.ContentSHA256.empty()) {
    return base::NewError("incomplete MCP launcher lock");
  }
  lock.UpdatedAt = clock_.Now();
  std::lock_guard guard(mu_);
  return updatePersistent(ctx, [&](State& state) {
    for (LauncherLock& l : state.LauncherLocks) {
      if (l.Server == lock.Server && l.Locator == lock.Locator && l.Workspace == lock.Workspace) {
        l = lock;
        return;
      }
    }
    state.LauncherLocks.push_back(lock);
  });
}

// Returns the same Manager for equal state path and workspace, which is what makes its mutex
// effective between callers. The registry holds a reference, so managers live until the process
// ends.
std::shared_ptr<Manager> ForWorkspace(std::string_view home, std::string_view workspace_root) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Manager>> registry;
  std::string path = StatePath(home);
  std::string fingerprint = WorkspaceFingerprint(workspace_root);
  // The NUL byte cannot occur in a path, so it keeps the two parts apart. The key has to be built
  // before both strings are moved into the Manager.
  std::string key = path + '\0' + fingerprint;
  std::lock_guard lock(mu);
  auto& slot = registry[key];
  if (!slot) slot = std::make_shared<Manager>(std::move(path), std::move(fingerprint));
  return slot;
}

}  // namespace kestovan::mcplaunch
