// Host targets: what the user typed ("[user@]host[:port]") or configured ([[remote.hosts]])
// turned into a complete dial plan, with the user's SSH configuration filling the gaps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::remote {

class SSHConfigSource;

// A host ready to dial. A plain value: it owns its texts and lists.
struct ResolvedHost {
  // The name the host was asked for: the configured entry's name, or the target text as given.
  std::string Name;
  // A DNS name or an address; an IPv6 address is held without brackets.
  std::string HostName;
  // 0 until the defaults apply, which set 22.
  int Port = 0;
  std::string User;
  // The first identity file (the configured one, or the first the SSH configuration names).
  std::string IdentityFile;
  // Identity files in the order they are tried.
  std::vector<std::string> IdentityFiles;
  // The SSH configuration sets IdentityFile to "none": no default identity files are tried.
  bool IdentityFileNone = false;
  // The SSH configuration sets IdentitiesOnly to "yes".
  bool IdentitiesOnly = false;
  // Names of environment variables; read by the callers' suppliers, never by this package.
  std::string PassphraseEnv;
  std::string PasswordEnv;
  // Jump hosts, first hop first: configured entry names or target texts.
  std::vector<std::string> ProxyJump;
  std::string Workspace;
  // Lower case, "auto" when unset.
  std::string ServeInstall;
  std::vector<config::RemoteForwardEntry> Forwards;

  // The dial address: "host:port", or "[host]:port" when the host holds a ":".
  std::string Addr() const;
  // The display label: "[user@]host[:port]", the port only when it is neither 0 nor 22.
  std::string Label() const;

  bool operator==(const ResolvedHost&) const = default;
};

// The parts of a target text; Port 0 when the target names none.
struct Target {
  std::string User;
  std::string Host;
  int Port = 0;

  bool operator==(const Target&) const = default;
};

// Parses "[user@]host[:port]". The user part runs up to the last "@"; "[v6]" and "[v6]:port" are
// bracketed IPv6 forms; a host part with two or more ":" is a bare IPv6 address without port.
base::Result<Target> ParseTarget(std::string_view target);
// A decimal port from 1 to 65535, else "invalid ssh port %q".
base::Result<int> parsePort(std::string_view text);

// Resolves a configured entry name or a target text. cfg and source may each be null: without a
// configuration no entry matches, without a source no SSH configuration applies.
base::Result<ResolvedHost> ResolveHost(const config::Config* cfg, const std::string& name,
                                       SSHConfigSource* source);
// Resolves each jump host entry in order; a resolved jump host carries no chain of its
// own (jump chains do not nest).
base::Result<std::vector<ResolvedHost>> ResolveJumpHosts(const config::Config* cfg,
                                                         const std::vector<std::string>& specs,
                                                         SSHConfigSource* source);

// Port 0 becomes 22; an empty user becomes the current account's name (else $USER when set); an
// empty install mode becomes "auto".
void applyHostDefaults(ResolvedHost& host);

// Splits a comma-separated jump chain; pieces are trimmed, empty pieces and "none" dropped.
std::vector<std::string> splitJumpChain(std::string_view chain);

// "~" and "~/..." under the user's home folder; anything else, and everything when the home
// folder is unknown, unchanged.
std::string expandHome(std::string_view path);

}  // namespace kestovan::remote
