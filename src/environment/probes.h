// Which developer tools are installed, for the environment section of the system prompt.
//
// Each probe command ("go version", ...) is run with a 2-second limit; the results are cached
// three ways: in memory for 5 minutes, in a snapshot file for 24 hours (shared by every process
// of the user), and by sharing one run among concurrent callers with the same configuration.
// Probing never fails: a probe that cannot run is a result with Found false and a reason.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace kestovan::environment {

struct ProbeResult {
  std::string Command;  // the probe command as given
  std::string Binary;   // its first word, the tool's name (the whole command when it has none)
  std::string Output;   // the first line of the tool's output on success
  bool Found = false;   // the command ran and exited successfully
  // Empty on success, else: "invalid command: <parser message>", "empty command", "not found",
  // "not trusted", "timeout", the first line of the failure's output, or "exit <failure>".
  std::string Error;

  bool operator==(const ProbeResult&) const = default;
};

struct ProbeOptions {
  // Tool name to the path of its executable ("~/" allowed); only absolute paths are run.
  std::map<std::string, std::string> Overrides;
  // Folders whose programs are never run by a probe (the workspace).
  std::vector<std::string> DenyRoots;
  // The cache folder; snapshots live in its "environment" folder. Empty: no snapshot.
  std::string SnapshotDir;
  // The clock of the cache ages, snapshot times and the probes' time limit; null: the real one.
  base::Clock* Clock = nullptr;
};

// The built-in probe commands, in order.
std::vector<std::string> DefaultProbes();

// The results of the probe commands (found tools first, then by tool name). Concurrent calls
// with the same commands, overrides and deny roots share one run. A run that ctx cuts short is
// returned to its caller but neither cached nor stored; callers waiting for it probe afresh. A
// program is never run when it lies in a deny root by its path or by where its links lead.
std::vector<ProbeResult> RunProbesWithOptions(const base::Context& ctx,
                                              const std::vector<std::string>& commands,
                                              const ProbeOptions& opts);

// The "## Environment" section of the system prompt: the platform ("linux/amd64" style; the
// host's when empty), the shell (home folder shown as "~"), configured tools, detected and
// unavailable tools (at most 24 of each list). Empty when there are no results, no overrides and
// both texts are empty.
std::string FormatSection(const std::vector<ProbeResult>& results, std::string_view platform,
                          std::string_view shell,
                          const std::map<std::string, std::string>& overrides);

// This host as "<os>/<processor>", e.g. "linux/amd64".
std::string HostPlatform();

// ---- Internal, shared by the package's files and its tests ---------------------------------

// The text identifying one probe configuration: "v1", then NUL + each trimmed command, NUL +
// "name=path" for each override by name (blank names skipped, "~/" expanded), NUL + "deny=" +
// each normalised deny root.
std::string probeFingerprint(const std::vector<std::string>& commands, const ProbeOptions& opts);
// <snapshot dir>/environment/probes-<first 8 bytes of SHA-256(fingerprint) in hex>.json.
std::string snapshotPath(std::string_view snapshot_dir, std::string_view fingerprint);
// Deny roots trimmed (blank dropped), "~/" expanded, made absolute, cleaned, unique, sorted.
std::vector<std::string> normalizeDenyRoots(const std::vector<std::string>& roots);
// A trimmed path starting with "~/" under the home folder; anything else unchanged (trimmed).
std::string expandHome(std::string_view path);
// The path for display: "~" for the home folder, "/" separators.
std::string redactHome(std::string_view path);
// RFC 3339 with fractional seconds (trailing zeros dropped) in UTC, and its reader (any offset).
std::string formatTimestamp(base::Time t);
bool parseTimestamp(std::string_view text, base::Time& out);
// How many callers wait for the in-flight run of a fingerprint (0 when none runs).
int inflightWaiters(const std::string& fingerprint);

}  // namespace kestovan::environment
