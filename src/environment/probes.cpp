#include "environment/probes.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/clock.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "childenv/childenv.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "proc/command.h"
#include "proc/run.h"
#include "proc/tree.h"
#include "sandbox/shell.h"
#include "shellparse/shellparse.h"

namespace kestovan::environment {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kMemoryTTL = 5min;
constexpr base::Duration kSnapshotTTL = 24h;
constexpr base::Duration kProbeTimeout = 2s;
constexpr base::Duration kOutputGrace = 1s;
// Enough for any version banner; a tool that floods its output is cut off.
constexpr size_t kOutputLimit = 64 * 1024;

struct ProbeCacheEntry {
  base::Time stored;
  std::vector<ProbeResult> results;
};

struct ProbeInflight {
  bool done = false;
  // The run ended with results worth keeping; otherwise its waiters start over on their own.
  bool cached = false;
  int waiters = 0;
  std::vector<ProbeResult> results;
};

// The process-wide memory cache and the runs in flight, under one mutex.
struct ProbeCache {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, ProbeCacheEntry> entries;
  std::map<std::string, std::shared_ptr<ProbeInflight>> inflight;
};

ProbeCache& cache() {
  static ProbeCache c;
  return c;
}

// Completes this caller's run: stores the memory entry, hands the results to the waiters and
// removes the run. A run abandoned (its caller's context ended) or left without results caches
// nothing, and its waiters start over.
class RunCompletion {
 public:
  RunCompletion(std::string fingerprint, std::shared_ptr<ProbeInflight> run)
      : fingerprint_(std::move(fingerprint)), run_(std::move(run)) {}
  ~RunCompletion() {
    if (!done_) finish(nullptr, {});
  }
  void Complete(const std::vector<ProbeResult>& results, base::Time stored) {
    finish(&results, stored);
  }
  void Abandon() { finish(nullptr, {}); }

 private:
  void finish(const std::vector<ProbeResult>* results, base::Time stored) {
    ProbeCache& c = cache();
    {
      std::lock_guard lock(c.mu);
      if (results) {
        c.entries[fingerprint_] = {stored, *results};
        run_->results = *results;
        run_->cached = true;
      }
      run_->done = true;
      c.inflight.erase(fingerprint_);
    }
    c.cv.notify_all();
    done_ = true;
  }

  std::string fingerprint_;
  std::shared_ptr<ProbeInflight> run_;
  bool done_ = false;
};

std::string absOrClean(std::string_view path) {
  auto abs = paths::Abs(path);
  return abs ? *abs : paths::CleanPath(path);
}

bool inRoot(const std::string& path, const std::string& root) {
  if (path == root) return true;
  auto rel = paths::Rel(root, path);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../");
}

// The path with every symbolic link resolved; empty when it cannot be resolved.
std::string resolvedPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out(real);
  std::free(real);
  return out;
}

// The roots a probe's program must lie outside of: the normalised deny roots and, where a root
// reaches its folder through a symbolic link, also the folder itself.
std::vector<std::string> denyCheckRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> normalized = normalizeDenyRoots(roots);
  std::set<std::string> all(normalized.begin(), normalized.end());
  for (const std::string& root : normalized) {
    if (std::string real = resolvedPath(root); !real.empty()) all.insert(std::move(real));
  }
  return {all.begin(), all.end()};
}

// Whether a program lies in a deny root, by its path as found or by where its links lead: a
// search-path folder or an override that is a link into the workspace does not make one of the
// workspace's programs runnable.
bool denied(const std::string& abs, const std::vector<std::string>& roots) {
  const std::string real = resolvedPath(abs);
  for (const std::string& root : roots) {
    if (inRoot(abs, root) || (!real.empty() && inRoot(real, root))) return true;
  }
  return false;
}

std::string firstLine(std::string_view text) {
  text = base::TrimSpace(text);
  text = text.substr(0, text.find('\n'));
  while (text.ends_with('\r')) text.remove_suffix(1);
  return std::string(text);
}

void sortResults(std::vector<ProbeResult>& results) {
  std::stable_sort(results.begin(), results.end(), [](const ProbeResult& a, const ProbeResult& b) {
    if (a.Found != b.Found) return a.Found;
    return a.Binary < b.Binary;
  });
}

// The environment of a probe: the filtered process environment with the command's own
// NAME=value assignments on top.
std::vector<std::string> probeEnv(const std::vector<std::string>& assignments) {
  std::vector<std::string> env = childenv::ProcessEnv();
  for (const std::string& a : assignments) {
    std::string_view name = std::string_view(a).substr(0, a.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(a);
  }
  return env;
}

ProbeResult runOne(const base::Context& ctx, const std::string& command, const ProbeOptions& opts,
                   const std::vector<std::string>& deny_roots, base::Clock& clock) {
  ProbeResult r;
  r.Command = command;
  auto parsed = shellparse::ParseStaticCommand(command, /*allow_assignments=*/true,
                                               /*allow_stderr_to_stdout=*/true);
  if (!parsed || parsed->Args.empty()) {
    r.Binary = command;
    r.Error = parsed ? "empty command" : "invalid command: " + parsed.error().Message();
    return r;
  }
  r.Binary = parsed->Args[0];

  std::string exe;
  auto override_it = opts.Overrides.find(r.Binary);
  if (override_it != opts.Overrides.end() && !base::TrimSpace(override_it->second).empty()) {
    exe = expandHome(override_it->second);
    if (!paths::IsAbs(exe)) {
      r.Error = "not trusted";
      return r;
    }
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      r.Error = "not found";
      return r;
    }
  } else {
    exe = sandbox::LookPath(r.Binary);
    if (exe.empty()) {
      r.Error = "not found";
      return r;
    }
  }
  std::string abs = absOrClean(exe);
  if (denied(abs, deny_roots)) {
    r.Error = "not trusted";
    return r;
  }

  auto [probe_ctx, cancel] = base::WithTimeout(ctx, kProbeTimeout, clock);
  std::vector<std::string> args(parsed->Args.begin() + 1, parsed->Args.end());
  auto cmd = std::make_shared<proc::Command>(probe_ctx, abs, std::move(args));
  cmd->Args[0] = r.Binary;
  cmd->Env = probeEnv(parsed->Assignments);
  auto out = proc::Capture::New(kOutputLimit);
  auto err_out = proc::Capture::New(kOutputLimit);
  cmd->Stdout = out->AsStdio();
  cmd->Stderr = parsed->StderrToStdout ? proc::Stdio::SameAsStdout() : err_out->AsStdio();
  cmd->WaitDelay = kOutputGrace;
  proc::HideWindow(cmd.get());
  // A time-out or cancellation kills the probe's whole process tree.
  proc::RunResult run = proc::RunCommand(probe_ctx, cmd, proc::RunOptions{});
  bool timed_out = probe_ctx.Err() == base::DeadlineExceeded;
  cancel();

  std::string text(base::TrimSpace(out->String()));
  if (text.empty()) text = std::string(base::TrimSpace(err_out->String()));
  if (!run.err && !timed_out) {
    r.Found = true;
    r.Output = firstLine(text);
    return r;
  }
  if (timed_out) {
    r.Error = "timeout";
  } else if (!text.empty()) {
    r.Error = firstLine(text);
  } else {
    r.Error = "exit " + run.err.Message();
  }
  return r;
}

std::vector<ProbeResult> runAll(const base::Context& ctx, const std::vector<std::string>& commands,
                                const ProbeOptions& opts, base::Clock& clock) {
  std::vector<std::string> deny_roots = denyCheckRoots(opts.DenyRoots);
  std::vector<ProbeResult> results(commands.size());
  {
    base::TaskGroup group(ctx);
    for (size_t i = 0; i < commands.size(); ++i) {
      // The group has no limit: Go never waits, so never fails.
      (void)group.Go(ctx, [&, i](const base::Context&) {
        results[i] = runOne(ctx, commands[i], opts, deny_roots, clock);
        return base::Error();
      });
    }
    group.Wait();
  }
  sortResults(results);
  return results;
}

// ---- Snapshots --------------------------------------------------------------------------------

struct ProbeSnapshot {
  base::Time stored;
  std::vector<ProbeResult> results;
};

std::optional<ProbeSnapshot> loadSnapshot(std::string_view dir, const std::string& fingerprint) {
  if (base::TrimSpace(dir).empty()) return std::nullopt;
  auto text = fileutil::encoding::ReadFileUTF8(snapshotPath(dir, fingerprint));
  if (!text) return std::nullopt;
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  try {
    const base::Json& v = *doc;
    if (!v.contains("version") || !v["version"].is_number_integer() ||
        v["version"].get<int64_t>() != 1) {
      return std::nullopt;
    }
    if (!v.contains("fingerprint") || v["fingerprint"].get<std::string>() != fingerprint) {
      return std::nullopt;
    }
    ProbeSnapshot snap;
    if (!v.contains("stored_at") ||
        !parseTimestamp(v["stored_at"].get<std::string>(), snap.stored)) {
      return std::nullopt;
    }
    if (v.contains("results") && !v["results"].is_null()) {
      for (const base::Json& item : v["results"]) {
        if (!item.is_object()) return std::nullopt;
        ProbeResult r;
        auto text_field = [&](const char* key, std::string& out) {
          if (item.contains(key) && !item[key].is_null()) out = item[key].get<std::string>();
        };
        text_field("Command", r.Command);
        text_field("Binary", r.Binary);
        text_field("Output", r.Output);
        text_field("Error", r.Error);
        if (item.contains("Found") && !item["Found"].is_null()) r.Found = item["Found"].get<bool>();
        snap.results.push_back(std::move(r));
      }
    }
    return snap;
  } catch (const std::exception&) {
    // Wrong types: not a snapshot of ours.
    return std::nullopt;
  }
}

// Best effort: any failure abandons the snapshot.
void saveSnapshot(const base::Context& ctx, std::string_view dir, const std::string& fingerprint,
                  base::Time stored, const std::vector<ProbeResult>& results) {
  if (base::TrimSpace(dir).empty()) return;
  base::Json doc = base::Json::object();
  doc["version"] = 1;
  doc["fingerprint"] = fingerprint;
  doc["stored_at"] = formatTimestamp(stored);
  base::Json list = nullptr;
  for (const ProbeResult& r : results) {
    base::Json item = base::Json::object();
    item["Command"] = r.Command;
    item["Binary"] = r.Binary;
    item["Output"] = r.Output;
    item["Found"] = r.Found;
    item["Error"] = r.Error;
    list.push_back(std::move(item));
  }
  doc["results"] = std::move(list);
  std::string data = base::WriteJson(doc);

  // The folder is shared with other caches (0755); the snapshot itself stays private.
  std::string path = snapshotPath(dir, fingerprint);
  if (fileutil::MkdirAll(paths::Dir(path), 0755)) return;
  (void)fileutil::AtomicWriteFile(ctx, path, data, 0600);
}

// A stale snapshot keeps the last good answer of a tool that only timed out or failed now.
void mergeStale(std::vector<ProbeResult>& results, const std::vector<ProbeResult>& old) {
  std::map<std::string, const ProbeResult*> found;
  for (const ProbeResult& r : old) {
    if (r.Found) found[r.Command] = &r;
  }
  for (ProbeResult& r : results) {
    if (r.Found || !(r.Error == "timeout" || r.Error.starts_with("exit "))) continue;
    if (auto it = found.find(r.Command); it != found.end()) r = *it->second;
  }
  sortResults(results);
}

}  // namespace

std::vector<std::string> DefaultProbes() {
  return {"go version",     "python3 --version", "python --version", "node --version",
          "npm --version",  "rustc --version",   "cargo --version",  "git version",
          "make --version", "rg --version",      "docker --version"};
}

std::string expandHome(std::string_view path) {
  std::string p = base::Trimmed(path);
  if (!p.starts_with("~/")) return p;
  std::string home = paths::userHomeDir();
  if (home.empty()) return p;
  return paths::Join({home, std::string_view(p).substr(2)});
}

std::vector<std::string> normalizeDenyRoots(const std::vector<std::string>& roots) {
  std::set<std::string> unique;
  for (const std::string& root : roots) {
    if (base::TrimSpace(root).empty()) continue;
    unique.insert(absOrClean(expandHome(root)));
  }
  return {unique.begin(), unique.end()};
}

std::string probeFingerprint(const std::vector<std::string>& commands, const ProbeOptions& opts) {
  std::string fp = "v1";
  for (const std::string& command : commands) {
    fp += '\0';
    fp += base::TrimSpace(command);
  }
  for (const auto& [name, path] : opts.Overrides) {
    if (base::TrimSpace(name).empty()) continue;
    fp += '\0';
    fp += name;
    fp += '=';
    fp += expandHome(path);
  }
  for (const std::string& root : normalizeDenyRoots(opts.DenyRoots)) {
    fp += '\0';
    fp += "deny=";
    fp += root;
  }
  return fp;
}

std::string snapshotPath(std::string_view snapshot_dir, std::string_view fingerprint) {
  const std::string hex = base::Sha256Hex(fingerprint, 8);
  return paths::Join({base::Trimmed(snapshot_dir), "environment", "probes-" + hex + ".json"});
}

std::string formatTimestamp(base::Time t) { return base::FormatRfc3339(t); }

bool parseTimestamp(std::string_view text, base::Time& out) {
  auto t = base::ParseRfc3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

int inflightWaiters(const std::string& fingerprint) {
  ProbeCache& c = cache();
  std::lock_guard lock(c.mu);
  auto it = c.inflight.find(fingerprint);
  return it == c.inflight.end() ? 0 : it->second->waiters;
}

std::vector<ProbeResult> RunProbesWithOptions(const base::Context& ctx,
                                              const std::vector<std::string>& commands,
                                              const ProbeOptions& opts) {
  base::Clock& clock = opts.Clock ? *opts.Clock : base::RealClock();
  std::string fingerprint = probeFingerprint(commands, opts);

  ProbeCache& c = cache();
  for (;;) {
    base::Time t0 = clock.Now();
    std::shared_ptr<ProbeInflight> run;
    {
      std::unique_lock lock(c.mu);
      if (auto it = c.entries.find(fingerprint); it != c.entries.end()) {
        if (t0 - it->second.stored < kMemoryTTL) return it->second.results;
        c.entries.erase(it);
      }
      if (auto it = c.inflight.find(fingerprint); it != c.inflight.end()) {
        auto shared = it->second;
        ++shared->waiters;
        c.cv.wait(lock, [&] { return shared->done; });
        --shared->waiters;
        if (shared->cached) return shared->results;
        continue;  // that run was abandoned: look again, and run if nobody else does
      }
      run = std::make_shared<ProbeInflight>();
      c.inflight[fingerprint] = run;
    }
    RunCompletion completion(fingerprint, run);

    std::optional<ProbeSnapshot> snap = loadSnapshot(opts.SnapshotDir, fingerprint);
    if (snap && t0 - snap->stored < kSnapshotTTL) {
      completion.Complete(snap->results, t0);
      return snap->results;
    }
    std::vector<ProbeResult> results = runAll(ctx, commands, opts, clock);
    if (snap) mergeStale(results, snap->results);
    if (ctx.Err()) {
      // Probes cut short by the caller's cancellation say nothing about the tools: they are
      // neither cached nor stored, so the next caller probes afresh.
      completion.Abandon();
      return results;
    }
    saveSnapshot(ctx, opts.SnapshotDir, fingerprint, t0, results);
    completion.Complete(results, clock.Now());
    return results;
  }
}

}  // namespace kestovan::environment
