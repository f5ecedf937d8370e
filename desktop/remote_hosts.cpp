/*
 * Builds, checks and converts the entries that describe how the desktop reaches a remote host over
 * SSH. An entry works in one of two exclusive modes: through an alias of the OpenSSH
 * configuration, or directly through a user@host destination and a port. Destination text is split
 * at the "@", its host is brought to one canonical spelling, and the parts are joined again for
 * storage. New entries get random identities first and are validated afterwards, and entries read
 * from JSON pass the same validation, so both routes enforce the same rules. The functions keep no
 * mutable state between calls.
 */
#include "desktop/remote_hosts.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "base/format.h"
#include "base/json_decode.h"
#include "base/json_put.h"
#include "base/random.h"
#include "base/unicode.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

// A coarse bound, checked before the parts are. The longest user, "@" and the longest host name
// come to 64 + 1 + 253 = 318 bytes, so the limits of the parts decide for any destination that is
// otherwise valid.
constexpr size_t kMaxDestinationBytes = 384;
constexpr size_t kMaxHostNameBytes = 253;
constexpr size_t kMaxHostLabelBytes = 63;
constexpr size_t kMaxUserChars = 64;
constexpr size_t kMaxAliasChars = 255;
constexpr size_t kMaxLabelBytes = 256;
constexpr size_t kMaxLeaseBytes = 512;
// 32 random bytes are 256 bits and are written as 64 hex digits, which is why matchesGeneratedID
// expects twice this number after the prefix.
constexpr size_t kIdentityBytes = 32;

bool isASCIIAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A first character from `first`, then up to max-1 characters from `first` or "._-".
bool matchesNameRule(std::string_view s, size_t max, bool underscoreFirst) {
  if (s.empty() || s.size() > max) return false;
  // A leading "." or "-" fails for users and aliases alike. An underscore may lead only when the
  // caller allows it, though it is accepted in later positions either way.
  if (!isASCIIAlnum(s[0]) && !(underscoreFirst && s[0] == '_')) return false;
  for (char c : s.substr(1)) {
    if (!isASCIIAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// prefix + exactly 64 lower-case hex digits.
bool matchesGeneratedID(std::string_view s, std::string_view prefix) {
  // The length must match exactly: a "host_" identity has 5 + 64 = 69 characters and a "desktop_"
  // one 8 + 64 = 72.
  if (!s.starts_with(prefix) || s.size() != prefix.size() + 2 * kIdentityBytes) return false;
  for (char c : s.substr(prefix.size())) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

// One DNS label: 1..63 letters, digits or hyphens, beginning and ending with a letter or digit.
bool validHostLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxHostLabelBytes) return false;
  if (!isASCIIAlnum(label.front()) || !isASCIIAlnum(label.back())) return false;
  for (char c : label) {
    if (!isASCIIAlnum(c) && c != '-') return false;
  }
  return true;
}

bool digitsAndDotsOnly(std::string_view s) {
  for (char c : s) {
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

bool hasSurroundingSpace(std::string_view s) {
  return base::TrimUnicodeSpace(s).size() != s.size();
}

// A character below U+0020 or U+007F (the text is valid UTF-8, so these are single bytes).
bool hasControlChar(std::string_view s) {
  // The bytes are read as unsigned because UTF-8 bytes from 0x80 up would be negative in a signed
  // char and would pass for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The address as IPv4 when it is one (plain or IPv4-mapped IPv6), else as IPv6. Zones and other
// forms inet_pton refuses are not addresses here.
struct parsedIP {
  bool ok = false;
  bool v4 = false;
  in_addr addr4{};
  in6_addr addr6{};
};

parsedIP parseIP(std::string_view text) {
  parsedIP ip;
  // inet_pton needs a terminated string, and the view may be a slice, such as the text between two
  // brackets.
  std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), &ip.addr4) == 1) {
    ip.ok = ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &ip.addr6) == 1) {
    ip.ok = true;
    if (IN6_IS_ADDR_V4MAPPED(&ip.addr6)) {
      ip.v4 = true;
      std::memcpy(&ip.addr4, &ip.addr6.s6_addr[12], 4);
    }
  }
  return ip;
}

std::string dottedIPv4(const in_addr& addr) {
  // The address is in network byte order, so its bytes in memory are already the octets from left
  // to right, whatever the byte order of the machine.
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

base::Result<std::string> generatedIdentity(std::string_view prefix, std::string_view what) {
  auto bytes = base::RandomHex(kIdentityBytes);
  if (!bytes)
    return base::Fail(base::Errorf("generate remote {} identity: {}", what, bytes.error()));
  return std::string(prefix) + *bytes;
}

}  // namespace

// Writes lower-case hex groups without leading zeros and shortens one run of zeros. For example,
// 2001:db8:0:0:1:0:0:1 has two runs of length 2; the first is taken and gives 2001:db8::1:0:0:1. A
// single zero group stays "0".
std::string canonicalIPv6Text(const struct in6_addr& addr) {
  std::array<uint16_t, 8> groups{};
  for (size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<uint16_t>((addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1]);
  }
  // The longest run of two or more zero groups; the first one wins a tie.
  size_t bestStart = 8, bestLen = 0;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs.
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    // With no run to shorten, bestStart is still 8 and this branch is never taken.
    if (i == bestStart) {
      out += "::";
      // The loop adds the last step itself. For ::1 the run starts at 0 with length 7, so i
      // becomes 6 here and 7 on the next pass.
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there; another colon would spoil the address.
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

// Returns the one spelling under which a host is stored: IPv6 without its brackets, IPv4 as dotted
// decimal, a name in lower case without a final dot. Destination() puts the brackets back.
base::Result<std::string> canonicalRemoteSSHHost(std::string_view h) {
  static const auto invalidHost = [] {
    return base::Fail(base::NewError("remote SSH host is invalid"));
  };
  static const auto bracketForm = [] {
    return base::Fail(base::NewError("remote SSH IPv6 host must use [address] form"));
  };
  // A leading hyphen could be read as an option by ssh.
  if (h.empty() || h.front() == '-') return invalidHost();
  if (h.front() == '[' || h.back() == ']') {
    if (h.size() <= 2 || h.front() != '[' || h.back() != ']') return bracketForm();
    parsedIP ip = parseIP(h.substr(1, h.size() - 2));
    // An IPv4-mapped address in brackets is refused, whereas the same address without brackets is
    // accepted below and stored as plain IPv4.
    if (!ip.ok || ip.v4) {
      return base::Fail(base::NewError("remote SSH bracketed host must be an IPv6 address"));
    }
    return canonicalIPv6Text(ip.addr6);
  }
  if (parsedIP ip = parseIP(h); ip.ok) {
    if (ip.v4) return dottedIPv4(ip.addr4);
    return bracketForm();
  }
  // Catches text with a colon that is no address, such as example.com:22. The port has its own
  // field and is not part of the host.
  if (h.find(':') != std::string_view::npos) return bracketForm();
  if (h.size() > kMaxHostNameBytes || digitsAndDotsOnly(h)) return invalidHost();
  std::string_view name = h;
  // Only one final dot is dropped. "a.." leaves "a.", whose last label is empty and is refused in
  // the loop.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return invalidHost();
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (!validHostLabel(label)) return invalidHost();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return base::ToLowerASCII(name);
}

std::string RemoteSSHDirectTarget::Destination() const {
  // Host names and IPv4 addresses contain no colon, so a colon marks an IPv6 host that needs
  // brackets.
  if (Host.find(':') != std::string::npos) return User + "@[" + Host + "]";
  return User + "@" + Host;
}

base::Error validateRemoteSSHUser(std::string_view user) {
  // The first character excludes "-" (an option to ssh) as well as "." .
  if (!matchesNameRule(user, kMaxUserChars, /*underscoreFirst=*/true)) {
    return base::NewError("remote SSH username is invalid");
  }
  return {};
}

base::Result<RemoteSSHDirectTarget> ParseRemoteSSHDirectDestination(std::string_view destination) {
  size_t at = destination.find('@');
  // The order of these tests matters: the search for a second "@" comes after the npos test, since
  // npos + 1 would wrap to 0 and restart the search at the beginning.
  if (!base::ValidUTF8(destination) || destination.size() > kMaxDestinationBytes ||
      hasSurroundingSpace(destination) || at == std::string_view::npos ||
      destination.find('@', at + 1) != std::string_view::npos) {
    return base::Fail(base::NewError("remote SSH destination must be username@host"));
  }
  std::string_view user = destination.substr(0, at);
  if (base::Error err = validateRemoteSSHUser(user)) return base::Fail(err);
  // For "bob@" the remainder is empty, which the host check refuses.
  auto host = canonicalRemoteSSHHost(destination.substr(at + 1));
  if (!host) return base::Fail(host.error());
  return RemoteSSHDirectTarget{std::string(user), std::move(*host)};
}

base::Error ValidateRemoteHostAlias(std::string_view alias) {
  if (!matchesNameRule(alias, kMaxAliasChars, /*underscoreFirst=*/false)) {
    return base::Errorf("invalid SSH Host alias {}", base::Quote(alias));
  }
  return {};
}

base::Error ValidateRemoteHostEntryID(std::string_view id) {
  if (!matchesGeneratedID(id, "host_")) return base::NewError("invalid remote Host entry id");
  return {};
}

base::Error validateRemoteHostText(std::string_view name, std::string_view value, size_t limit,
                                   bool optional) {
  if (value.empty()) {
    if (optional) return {};
    return base::Errorf("remote Host {} is required", name);
  }
  // The limit counts bytes, not characters. Valid UTF-8 is settled here because the control
  // character test below relies on it.
  if (value.size() > limit || !base::ValidUTF8(value)) {
    return base::Errorf("remote Host {} is invalid", name);
  }
  if (hasSurroundingSpace(value)) {
    return base::Errorf("remote Host {} must not have surrounding whitespace", name);
  }
  if (hasControlChar(value))
    return base::Errorf("remote Host {} contains a control character", name);
  return {};
}

base::Error validateRemoteSSHConfigPath(std::string_view path) {
  if (path.empty()) return {};
  if (!base::ValidUTF8(path) || path.find('\0') != std::string_view::npos) {
    return base::NewError("remote Host sshConfigPath is invalid");
  }
  if (hasControlChar(path))
    return base::NewError("remote Host sshConfigPath contains a control character");
  // A path that CleanPath would change is refused, not rewritten, so a stored path is the text the
  // caller gave.
  if (!paths::IsAbs(path) || paths::CleanPath(path) != path) {
    return base::NewError("remote Host sshConfigPath must be an absolute clean path");
  }
  return {};
}

base::Error validateRemoteHostEntry(const RemoteHostEntry& e) {
  if (base::Error err = ValidateRemoteHostEntryID(e.ID)) return err;
  if (e.Mode == kRemoteHostModeConfig) {
    if (base::Error err = ValidateRemoteHostAlias(e.Alias)) return err;
    if (base::Error err = validateRemoteSSHConfigPath(e.SSHConfigPath)) return err;
    // Port 0 means "not set" in this mode; the port range is checked only for direct entries.
    if (!e.Destination.empty() || e.Port != 0) {
      return base::NewError("config remote Host must not contain direct connection fields");
    }
  } else if (e.Mode == kRemoteHostModeDirect) {
    auto target = ParseRemoteSSHDirectDestination(e.Destination);
    if (!target) return target.error();
    if (target->Destination() != e.Destination) {
      return base::NewError("remote SSH destination must be canonical");
    }
    if (e.Port < 1 || e.Port > 65535) {
      return base::NewError("remote SSH port must be between 1 and 65535");
    }
    if (!e.Alias.empty() || !e.SSHConfigPath.empty()) {
      return base::NewError("direct remote Host must not contain OpenSSH config fields");
    }
  } else {
    return base::NewError("remote Host connection mode is invalid");
  }
  if (base::Error err = validateRemoteHostText("label", e.Label, kMaxLabelBytes, false)) return err;
  if (!matchesGeneratedID(e.ClientInstanceID, "desktop_")) {
    return base::NewError("remote Host clientInstanceId must be a generated 256-bit identity");
  }
  if (base::Error err =
          validateRemoteHostText("resumeLeaseId", e.ResumeLeaseID, kMaxLeaseBytes, true)) {
    return err;
  }
  return validateRemoteHostText("layoutRef", e.LayoutRef, kMaxLeaseBytes, true);
}

// Any identities already in the given entry are replaced. Validation has to follow, because it
// requires both generated identities.
base::Result<RemoteHostEntry> newRemoteHostEntry(RemoteHostEntry entry) {
  auto id = generatedIdentity("host_", "Host");
  if (!id) return base::Fail(id.error());
  auto client = generatedIdentity("desktop_", "client");
  if (!client) return base::Fail(client.error());
  entry.ID = std::move(*id);
  entry.ClientInstanceID = std::move(*client);
  if (base::Error err = validateRemoteHostEntry(entry)) return base::Fail(err);
  return entry;
}

base::Result<RemoteHostEntry> NewRemoteDirectHostEntry(std::string_view destination, int port,
                                                       std::string_view label) {
  auto target = ParseRemoteSSHDirectDestination(destination);
  if (!target) return base::Fail(target.error());
  if (port < 1 || port > 65535) {
    return base::Fail(base::NewError("remote SSH port must be between 1 and 65535"));
  }
  RemoteHostEntry entry;
  entry.Mode = std::string(kRemoteHostModeDirect);
  // The canonical form is stored instead of the caller's text; otherwise validation would refuse a
  // destination typed with capitals in its host.
  entry.Destination = target->Destination();
  entry.Port = port;
  entry.Label = std::string(label);
  return newRemoteHostEntry(std::move(entry));
}

base::Result<RemoteHostEntry> mapConfigHostToWorkbenchEntry(const config::RemoteHostEntry& host) {
  // The text serves as the label in both modes and also as the destination of a direct host.
  // Without a user it has no "@", so a direct host then fails to parse, while a config host is
  // still accepted.
  std::string label = host.user.empty() ? host.host : host.user + "@" + host.host;
  if (host.use_ssh_config) {
    RemoteHostEntry entry;
    entry.Mode = std::string(kRemoteHostModeConfig);
    entry.Alias = host.host;
    entry.Label = label;
    return newRemoteHostEntry(std::move(entry));
  }
  // A port beyond the int range is out of range all the same.
  int port = host.port < 1 ? 22 : host.port > 65535 ? 65536 : static_cast<int>(host.port);
  // The mapped port settles the edge cases: 0 becomes 22, and 70000 becomes 65536, which the range
  // check refuses.
  return NewRemoteDirectHostEntry(label, port, label);
}

// The keys must stay the same as those RemoteHostEntryFromJson reads, or saved entries would not
// load again.
base::Json ToJson(const RemoteHostEntry& e) {
  base::Json j = base::Json::object();
  j["id"] = e.ID;
  j["mode"] = e.Mode;
  base::PutText(j, "destination", e.Destination);
  base::PutNumber(j, "port", e.Port);
  base::PutText(j, "alias", e.Alias);
  j["label"] = e.Label;
  base::PutText(j, "sshConfigPath", e.SSHConfigPath);
  j["clientInstanceId"] = e.ClientInstanceID;
  base::PutText(j, "resumeLeaseId", e.ResumeLeaseID);
  base::PutText(j, "layoutRef", e.LayoutRef);
  return j;
}

base::Result<RemoteHostEntry> RemoteHostEntryFromJson(const base::Json& j) {
  namespace jd = base::jsondecode;
  if (!j.is_object()) {
    return base::Fail(jd::TypeError(j, "", "desktop.RemoteHostEntry"));
  }
  RemoteHostEntry e;
  // Decoded in 64 bits and clamped before narrowing. 4294967318 would typically turn into 22 as a
  // 32-bit int, but the clamp makes it 65536, which fails the range check for a direct entry.
  int64_t port = 0;
  base::Error err;
  const auto text = [&](std::string_view key, std::string& out) {
    // Once a field has failed, the later ones are skipped, so the first error is the one returned.
    if (!err)
      err = jd::DecodeString(jd::Field(j, key), out, fmt::format("RemoteHostEntry.{}", key));
  };
  text("id", e.ID);
  text("mode", e.Mode);
  text("destination", e.Destination);
  if (!err) err = jd::DecodeInt(jd::Field(j, "port"), port, "RemoteHostEntry.port");
  text("alias", e.Alias);
  text("label", e.Label);
  text("sshConfigPath", e.SSHConfigPath);
  text("clientInstanceId", e.ClientInstanceID);
  text("resumeLeaseId", e.ResumeLeaseID);
  text("layoutRef", e.LayoutRef);
  if (err) return base::Fail(err);
  // Out of range stays out of range, for the validation to name.
  e.Port = static_cast<int>(std::clamp<int64_t>(port, -1, 65536));
  // A decoded entry is returned only if it meets the same rules as a new one, so one edited by
  // hand into a mixed mode is an error.
  if (base::Error invalid = validateRemoteHostEntry(e)) return base::Fail(invalid);
  return e;
}

}  // namespace kestovan::desktop
