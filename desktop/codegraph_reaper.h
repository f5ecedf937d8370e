// Code-graph MCP servers left behind by a desktop that did not get to close them (killed, or
// crashed): every code-graph server a desktop starts is recorded in a private state file with its
// identity (pid, start time, uid, command line) and the identity of the desktop that started it,
// and removed again when it ends. At start-up a desktop ends the recorded servers whose desktop is
// gone, but only while /proc still shows the very process that was recorded. Processes nobody
// recorded are never touched, and neither are the servers of a desktop still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestovan::desktop {

// The state file: "desktop-codegraph-servers.json" in the desktop's state folder (beside
// "desktop-window.json"). Edited under the lock file of the same name with ".lock" appended.
std::string codeGraphStatePath();

// A process by the identity that outlives pid reuse: its id and its start time (field 22 of
// /proc/<pid>/stat, clock ticks after boot).
struct processIdentity {
  int pid = 0;
  uint64_t startTime = 0;
  bool operator==(const processIdentity&) const = default;
};

// This process's identity (read once).
processIdentity selfProcessIdentity();

// One recorded server.
struct codeGraphServerEntry {
  processIdentity server;
  uid_t uid = 0;
  std::vector<std::string> cmdline;  // the NUL-separated words of /proc/<pid>/cmdline
  processIdentity desktop;           // the desktop that started it
  bool operator==(const codeGraphServerEntry&) const = default;
};

// The entries of the file; none when it is missing or damaged. An entry with a missing or
// mistyped member is left out.
std::vector<codeGraphServerEntry> readCodeGraphState(const std::string& path);
// Replaces the file atomically (temporary file, fsync, rename) with mode 0600.
base::Error writeCodeGraphState(const std::string& path,
                                const std::vector<codeGraphServerEntry>& entries);

// What /proc shows of a process now.
struct codeGraphProcessView {
  uint64_t startTime = 0;
  uid_t uid = 0;  // real uid
  std::vector<std::string> cmdline;
  bool ended = false;  // a zombie, or dying
};
// None when there is no such process or its files cannot be read.
std::optional<codeGraphProcessView> readCodeGraphProcessView(int pid);

// Records the server pid (as /proc shows it now) as started by desktop, replacing an older entry
// of the same pid. Nothing is recorded when the process is gone already.
base::Error recordCodeGraphServerStart(const std::string& path, int pid,
                                       const processIdentity& desktop);
// Removes the entries of pid that desktop recorded.
base::Error recordCodeGraphServerEnd(const std::string& path, int pid,
                                     const processIdentity& desktop);

// What the start-up sweep does with one entry.
enum class codeGraphVerdict {
  kKeep,  // its desktop still runs: the entry stays and its server is left alone
  kReap,  // its desktop is gone and the server is still the recorded process: end it
  kDrop,  // its desktop is gone and the server is gone or another process: forget the entry
};
// desktop and server are what /proc shows now under the recorded pids.
codeGraphVerdict judgeCodeGraphEntry(const codeGraphServerEntry& entry,
                                     const std::optional<codeGraphProcessView>& desktop,
                                     const std::optional<codeGraphProcessView>& server,
                                     uid_t ourUid);

// How long an orphan has to end on SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::milliseconds kCodeGraphReapGrace{1500};

// The start-up sweep: judges every entry, writes back the kept ones, then ends the orphans
// (pinned by pidfd and checked again through it; SIGTERM, then SIGKILL after grace). Logs
// "reaped orphan codegraph" with "pid" at debug level for each. Returns the pids it signalled.
std::vector<int> reapOrphanCodeGraphServers(const std::string& path,
                                            std::chrono::milliseconds grace = kCodeGraphReapGrace);

// Sets the stdio transport's code-graph hook of this process to record starts and ends in
// codeGraphStatePath() under this process's identity. The desktop program calls it once.
void installCodeGraphServerRecorder();

}  // namespace kestovan::desktop
