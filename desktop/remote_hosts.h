// The desktop's record of one remote host for the workbench stream: either a canonical
// "user@host" destination with a port ("direct") or an OpenSSH configuration alias ("config").
// A record only exists once it passed validation; every constructor returns an error otherwise.
// The grammar of direct destinations and the canonical host form live here too, shared with the
// ssh command line.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace kestovan::desktop {

inline constexpr std::string_view kRemoteHostModeDirect = "direct";
inline constexpr std::string_view kRemoteHostModeConfig = "config";

// The desktop's record (not config::RemoteHostEntry). Mode is "direct" or "config".
struct RemoteHostEntry {
  std::string ID;  // "host_" + 64 lower-case hex digits
  std::string Mode;
  std::string Destination;  // canonical "user@host"; direct only
  int Port = 0;             // 1..65535; direct only
  std::string Alias;        // OpenSSH Host alias; config only
  std::string Label;
  std::string SSHConfigPath;     // absolute clean path; config only, may be empty
  std::string ClientInstanceID;  // "desktop_" + 64 lower-case hex digits
  std::string ResumeLeaseID;
  std::string LayoutRef;

  bool operator==(const RemoteHostEntry&) const = default;
};

// Keys "id", "mode", "destination", "port", "alias", "label", "sshConfigPath",
// "clientInstanceId", "resumeLeaseId", "layoutRef" in this order; "id", "mode", "label" and
// "clientInstanceId" always, the others only when set.
base::Json ToJson(const RemoteHostEntry& entry);
// Decodes the JSON form (keys in any letter case, unknown keys ignored) and validates the record.
base::Result<RemoteHostEntry> RemoteHostEntryFromJson(const base::Json& j);

// A parsed direct destination: the user unchanged and the canonical host (lower-case DNS name,
// dotted IPv4, or IPv6 canonical text without brackets).
struct RemoteSSHDirectTarget {
  std::string User;
  std::string Host;

  // User + "@" + host, the host in "[...]" when it holds a ":".
  std::string Destination() const;
  bool operator==(const RemoteSSHDirectTarget&) const = default;
};

// A "direct" record with fresh identities for a destination, a port (1..65535) and a label.
base::Result<RemoteHostEntry> NewRemoteDirectHostEntry(std::string_view destination, int port,
                                                       std::string_view label);
base::Result<RemoteSSHDirectTarget> ParseRemoteSSHDirectDestination(std::string_view destination);
// "invalid SSH Host alias %q" unless 1..255 of [A-Za-z0-9._-], the first a letter or digit.
base::Error ValidateRemoteHostAlias(std::string_view alias);
// "invalid remote Host entry id" unless "host_" + 64 lower-case hex digits.
base::Error ValidateRemoteHostEntryID(std::string_view id);
// Empty, or an absolute clean path without control characters.
base::Error validateRemoteSSHConfigPath(std::string_view path);
// The user rule shared with the ssh command line: "remote SSH username is invalid".
base::Error validateRemoteSSHUser(std::string_view user);
// A configured host as a record: "config" with the host as alias when it uses the SSH
// configuration, else "direct" from user@host and its port (22 when unset).
base::Result<RemoteHostEntry> mapConfigHostToWorkbenchEntry(const config::RemoteHostEntry& host);

// Internal steps, exposed for the ssh command line and tests.
base::Result<RemoteHostEntry> newRemoteHostEntry(RemoteHostEntry entry);
base::Error validateRemoteHostEntry(const RemoteHostEntry& entry);
base::Result<std::string> canonicalRemoteSSHHost(std::string_view host);
base::Error validateRemoteHostText(std::string_view name, std::string_view value, size_t limit,
                                   bool optional);

// RFC 5952 text of an IPv6 address (lower case, longest run of two or more zero groups compressed,
// the first on a tie; never the "::a.b.c.d" form glibc's inet_ntop prints for some addresses).
std::string canonicalIPv6Text(const struct in6_addr& addr);

}  // namespace kestovan::desktop
