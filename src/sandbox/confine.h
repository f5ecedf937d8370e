// Confinement of shell commands with bubblewrap: the file system read-only except the write
// roots, forbidden roots hidden behind empty read-only tmpfs mounts, a private network namespace
// unless the session allows the network, a private process-id namespace, fresh /dev and (where the
// host allows it) /proc, a session of its own (no controlling terminal to push input into), and a
// sandbox that dies with its parent.
//
// The host's /proc is never shown inside: its /proc/<pid>/root and /cwd entries of processes
// outside the sandbox lead into their unconfined, writable view of the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/shell.h"

namespace kestovan::sandbox {

// How bubblewrap runs on this host.
struct BwrapProfile {
  std::string path;  // the bwrap executable
  // A private /proc of the sandbox's process-id namespace can be mounted. Where the host refuses
  // it (some containers), /proc is an empty read-only tmpfs instead.
  bool own_proc = true;

  bool operator==(const BwrapProfile&) const = default;
};

// Tries bwrap at path with the mounts and namespaces Command uses (first with a private /proc,
// then without); nullopt when it cannot start a sandbox at all, or when ctx ends first.
std::optional<BwrapProfile> ProbeBwrap(const base::Context& ctx, std::string_view bwrap_path);

// The host's profile: bwrap found on PATH, probed once at first use and kept for the process.
const std::optional<BwrapProfile>& HostBwrap();

// The bubblewrap argument vector that runs argv confined by spec. Write and forbidden roots are
// resolved to their real paths; roots that do not exist are left out.
std::vector<std::string> BwrapArgs(const BwrapProfile& profile, const Spec& spec,
                                   const std::vector<std::string>& argv);

// The bubblewrap argument vector of a confined server process (an MCP server): only the system
// folders (/usr, /etc, /opt and the library and program folders), the read roots and the program
// argv[0] itself are visible, read-only; a fresh /tmp; the write roots writable; the forbidden
// roots hidden; no network without spec.Network; a session of its own, a process-id namespace of
// its own, ending with its parent; run in dir when it is not empty. Roots that do not exist are
// left out.
std::vector<std::string> ServerBwrapArgs(const BwrapProfile& profile, const Spec& spec,
                                         const std::vector<std::string>& argv,
                                         std::string_view dir);

// Command with an explicit bubblewrap profile (nullopt: unavailable).
CommandLine CommandWith(const Shell& shell, std::string_view command, const Spec& spec,
                        const std::optional<BwrapProfile>& bwrap);

}  // namespace kestovan::sandbox
