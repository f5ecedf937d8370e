/*
 * Keeps a JSON file of running code-graph servers, each with the desktop that started it, and ends
 * servers whose desktop is gone. The installed hook records starts and ends, and the sweep later
 * judges each entry against the live processes. Recorders and sweep change the file through
 * editCodeGraphState, whose lock keeps desktops from overwriting each other's edits. A process is
 * identified by pid and start time together, because the system reuses pids, and the sweep signals
 * only through a pidfd after a second check.
 */
#include "desktop/codegraph_reaper.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "desktop/app.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "mcp/stdio.h"
#include "paths/locations.h"
#include "proc/process.h"

namespace kestovan::desktop {

namespace {

using namespace std::chrono_literals;

// How long a recorder or the sweep waits for another desktop's edit of the file.
constexpr auto kStateLockWait = 5s;

// The real uid of a "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> statusRealUid(std::string_view status) {
  // The line lists the real, effective, saved and filesystem ids in that order, separated by tabs,
  // so the text up to the first blank is the real one.
  std::istringstream in{std::string(status)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::string_view rest = base::TrimSpace(std::string_view(line).substr(4));
    const size_t end = rest.find_first_of(" \t");
    rest = rest.substr(0, end);
    uid_t uid = 0;
    // A malformed number leads to no uid at all rather than to 0, which would be root.
    if (std::from_chars(rest.data(), rest.data() + rest.size(), uid).ec != std::errc()) break;
    return uid;
  }
  return std::nullopt;
}

// A non-negative integer member that fits T.
template <typename T>
bool jsonInteger(const base::Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return false;
  // Signed and unsigned values are read separately so that a large unsigned one does not turn
  // negative. The range is checked before the cast: a pid of 4294967297 is refused for a 32-bit
  // int instead of being cut down to 1.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->template get<uint64_t>();
    if (!std::in_range<T>(v)) return false;
    out = static_cast<T>(v);
    return true;
  }
  const int64_t v = it->template get<int64_t>();
  if (v < 0 || !std::in_range<T>(v)) return false;
  out = static_cast<T>(v);
  return true;
}

std::optional<codeGraphServerEntry> entryFromJson(const base::Json& j) {
  // All or nothing: one missing or mistyped member discards this entry, while readCodeGraphState
  // carries on with the others.
  if (!j.is_object()) return std::nullopt;
  codeGraphServerEntry e;
  if (!jsonInteger(j, "pid", e.server.pid) || !jsonInteger(j, "start_time", e.server.startTime) ||
      !jsonInteger(j, "uid", e.uid) || !jsonInteger(j, "desktop_pid", e.desktop.pid) ||
      !jsonInteger(j, "desktop_start_time", e.desktop.startTime)) {
    return std::nullopt;
  }
  auto cmd = j.find("cmdline");
  if (cmd == j.end() || !cmd->is_array()) return std::nullopt;
  for (const auto& w : *cmd) {
    if (!w.is_string()) return std::nullopt;
    e.cmdline.push_back(w.get<std::string>());
  }
  // Pid 1 is the init process, and values of 0 or less do not name a single process, so such an
  // entry must never get as far as a signal.
  if (e.server.pid <= 1 || e.desktop.pid <= 0) return std::nullopt;
  return e;
}

base::Json entryToJson(const codeGraphServerEntry& e) {
  base::Json j = base::Json::object();
  j["pid"] = e.server.pid;
  j["start_time"] = e.server.startTime;
  j["uid"] = static_cast<uint64_t>(e.uid);
  j["cmdline"] = e.cmdline;
  j["desktop_pid"] = e.desktop.pid;
  j["desktop_start_time"] = e.desktop.startTime;
  return j;
}

// Runs edit on the entries of the file under its lock and writes back what edit leaves.
base::Error editCodeGraphState(
    const std::string& path, const std::function<void(std::vector<codeGraphServerEntry>&)>& edit) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (base::Error err = fileutil::MkdirAll(dir, 0700)) return err;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kStateLockWait);
  // Held until the method returns, so reading, editing and writing form one step. A list read
  // before the lock could bring back an entry another desktop had just removed. If the wait runs
  // out, the error is returned and edit does not run.
  auto lock = filelock::Acquire(ctx, path + ".lock");
  if (!lock) return lock.error();
  std::vector<codeGraphServerEntry> entries = readCodeGraphState(path);
  const std::vector<codeGraphServerEntry> before = entries;
  edit(entries);
  // An unchanged list is not written again, except that a missing file is created, with an empty
  // list if need be.
  if (entries == before && std::filesystem::exists(path)) return {};
  return writeCodeGraphState(path, entries);
}

std::optional<codeGraphProcessView> viewOf(const std::optional<proc::ProcessRecord>& rec, int pid) {
  // Without a start time a process cannot be told from a later one that got the same pid, so there
  // is no view of it.
  if (!rec || !rec->hasTimes) return std::nullopt;
  auto status = fileutil::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  auto uid = statusRealUid(*status);
  if (!uid) return std::nullopt;
  auto cmdline = proc::ReadCommandLine(pid);
  if (!cmdline) return std::nullopt;
  return codeGraphProcessView{.startTime = rec->created,
                              .uid = *uid,
                              .cmdline = std::move(*cmdline),
                              .ended = rec->Ended()};
}

}  // namespace

std::string codeGraphStatePath() {
  return (std::filesystem::path(paths::userSupportDir()) / "desktop-codegraph-servers.json")
      .string();
}

processIdentity selfProcessIdentity() {
  // Read once per process and then kept. If the own record cannot be read, the start time is 0.
  static const processIdentity self = [] {
    const int pid = static_cast<int>(::getpid());
    auto rec = proc::ReadProcess(pid);
    return processIdentity{.pid = pid, .startTime = rec ? rec->created : 0};
  }();
  return self;
}

std::vector<codeGraphServerEntry> readCodeGraphState(const std::string& path) {
  // A missing, unreadable or malformed file counts as having no entries, and callers are not told
  // the difference.
  auto text = fileutil::ReadRegularFile(path);
  if (!text) return {};
  auto parsed = base::ParseJson(*text);
  if (!parsed || !parsed->is_object()) return {};
  auto servers = parsed->find("servers");
  if (servers == parsed->end() || !servers->is_array()) return {};
  std::vector<codeGraphServerEntry> out;
  for (const auto& s : *servers) {
    if (auto e = entryFromJson(s)) out.push_back(std::move(*e));
  }
  return out;
}

base::Error writeCodeGraphState(const std::string& path,
                                const std::vector<codeGraphServerEntry>& entries) {
  base::Json servers = base::Json::array();
  for (const auto& e : entries) servers.push_back(entryToJson(e));
  base::Json doc = base::Json::object();
  doc["servers"] = std::move(servers);
  return fileutil::AtomicWriteFile(base::Background(), path, base::IndentJson(doc) + "\n", 0600);
}

std::optional<codeGraphProcessView> readCodeGraphProcessView(int pid) {
  if (pid <= 0) return std::nullopt;
  return viewOf(proc::ReadProcess(pid), pid);
}

base::Error recordCodeGraphServerStart(const std::string& path, int pid,
                                       const processIdentity& desktop) {
  auto view = readCodeGraphProcessView(pid);
  // A server that has already ended or cannot be read is left unrecorded, and that is not an
  // error.
  if (!view || view->ended) return {};
  codeGraphServerEntry entry{.server = {.pid = pid, .startTime = view->startTime},
                             .uid = view->uid,
                             .cmdline = std::move(view->cmdline),
                             .desktop = desktop};
  return editCodeGraphState(path, [&](std::vector<codeGraphServerEntry>& entries) {
    // The pid now belongs to the new server, so an older entry with it describes a process that is
    // gone, whichever desktop wrote it.
    std::erase_if(entries, [&](const auto& e) { return e.server.pid == pid; });
    entries.push_back(std::move(entry));
  });
}

base::Error recordCodeGraphServerEnd(const std::string& path, int pid,
                                     const processIdentity& desktop) {
  // With no file there is nothing to remove, and leaving here avoids creating one along with its
  // lock.
  if (!std::filesystem::exists(path)) return {};
  return editCodeGraphState(path, [&](std::vector<codeGraphServerEntry>& entries) {
    // The desktop has to match as well, because another one may since have recorded a new server
    // under the same pid.
    std::erase_if(entries,
                  [&](const auto& e) { return e.server.pid == pid && e.desktop == desktop; });
  });
}

codeGraphVerdict judgeCodeGraphEntry(const codeGraphServerEntry& entry,
                                     const std::optional<codeGraphProcessView>& desktop,
                                     const std::optional<codeGraphProcessView>& server,
                                     uid_t ourUid) {
  // The start time decides whether this is still the same desktop. If 500 was recorded and the pid
  // now shows 900, the desktop is gone and its server is judged next.
  if (desktop && !desktop->ended && desktop->startTime == entry.desktop.startTime) {
    return codeGraphVerdict::kKeep;
  }
  // The pid may belong to another process by now: only the very process recorded, still
  // running, of our own user and with the same command line, is ended.
  const bool same = server && !server->ended && server->startTime == entry.server.startTime &&
                    entry.uid == ourUid && server->uid == ourUid && !entry.cmdline.empty() &&
                    server->cmdline == entry.cmdline;
  return same ? codeGraphVerdict::kReap : codeGraphVerdict::kDrop;
}

std::vector<int> reapOrphanCodeGraphServers(const std::string& path,
                                            std::chrono::milliseconds grace) {
  if (!std::filesystem::exists(path)) return {};
  const uid_t ours = ::getuid();
  std::vector<codeGraphServerEntry> orphans;
  // Entries to reap or drop leave the file before any signal is sent. The orphans are carried out
  // of the edit, so the lock is not held during the grace period.
  base::Error err = editCodeGraphState(path, [&](std::vector<codeGraphServerEntry>& entries) {
    std::vector<codeGraphServerEntry> kept;
    for (auto& e : entries) {
      switch (judgeCodeGraphEntry(e, readCodeGraphProcessView(e.desktop.pid),
                                  readCodeGraphProcessView(e.server.pid), ours)) {
        case codeGraphVerdict::kKeep:
          kept.push_back(std::move(e));
          break;
        case codeGraphVerdict::kReap:
          orphans.push_back(std::move(e));
          break;
        case codeGraphVerdict::kDrop:
          break;
      }
    }
    entries = std::move(kept);
  });
  // If the edit fails, nothing is signalled, even when orphans were already collected.
  if (err) {
    base::log::Debug("desktop: code-graph server records unreadable", {{"err", err}});
    return {};
  }

  // Pinned first, then checked again: from here on the pidfd names the recorded process only.
  std::vector<proc::PinnedProcess> pinned;
  for (const auto& e : orphans) {
    proc::ProcessRecord rec{.pid = e.server.pid, .created = e.server.startTime, .hasTimes = true};
    auto p = proc::PinnedProcess::Pin(rec);
    if (!p || p->fd() < 0) continue;
    // The desktop was settled in the sweep, so it is passed as absent. What is asked now is
    // whether the pinned process is still the recorded server.
    if (judgeCodeGraphEntry(e, std::nullopt, readCodeGraphProcessView(e.server.pid), ours) !=
        codeGraphVerdict::kReap) {
      continue;
    }
    if (proc::PidfdSendSignal(p->fd(), SIGTERM) != 0) continue;
    base::log::Debug("reaped orphan codegraph", {{"pid", e.server.pid}});
    pinned.push_back(std::move(*p));
  }
  // The pointers are taken only once pinned has stopped growing, since a push_back could move its
  // elements and leave them dangling.
  std::vector<const proc::PinnedProcess*> waiting;
  for (const auto& p : pinned) waiting.push_back(&p);
  // The grace period can pass twice, once after SIGTERM and once after SIGKILL, so the call may
  // take about double that time.
  if (!proc::WaitAllExited(waiting, grace)) {
    for (const auto& p : pinned) {
      if (!p.Exited()) (void)proc::PidfdSendSignal(p.fd(), SIGKILL);
    }
    (void)proc::WaitAllExited(waiting, grace);
  }
  std::vector<int> out;
  for (const auto& p : pinned) out.push_back(p.pid());
  return out;
}

void installCodeGraphServerRecorder() {
  mcp::SetCodeGraphServerHook([](const mcp::CodeGraphServerEvent& ev) {
    const std::string path = codeGraphStatePath();
    const processIdentity self = selfProcessIdentity();
    // A failure is only logged, so trouble with the file does not reach whoever started or ended
    // the server.
    base::Error err = ev.ended ? recordCodeGraphServerEnd(path, ev.pid, self)
                               : recordCodeGraphServerStart(path, ev.pid, self);
    if (err) {
      base::log::Warn("desktop: code-graph server record failed",
                      {{"pid", ev.pid}, {"ended", ev.ended}, {"err", err}});
    }
  });
}

void App::reapOrphanCodeGraph() { (void)reapOrphanCodeGraphServers(codeGraphStatePath()); }

}  // namespace kestovan::desktop
