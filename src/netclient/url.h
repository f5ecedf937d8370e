// Absolute URLs as the proxy settings and request targets use them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::netclient {

struct URL {
  std::string scheme;  // as written
  std::optional<std::string> user;
  std::optional<std::string> password;  // only with a user
  std::string host;                     // host name or address, IPv6 without brackets
  std::string port;                     // "" when absent
  std::string rest;                     // path, query and fragment as written ("" when none)
  std::string opaque;                   // "scheme:opaque" URLs without "//"

  // host (bracketed when it holds ":") and ":port" when there is a port.
  std::string HostPort() const;
  // The URL with its user information percent-encoded.
  std::string String() const;
  // The URL with the password, if any, replaced by "xxxxx".
  std::string Redacted() const;
};

// Parses an absolute URL. Failures read `parse "<url without password>": <reason>`.
base::Result<URL> ParseURL(std::string_view text);

// "host:port" / "[v6]:port" into host and port. Fails with
// "address <a>: missing port in address" and the like.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
std::string JoinHostPort(std::string_view host, std::string_view port);

// A query value in form encoding: unreserved bytes as they are, space as "+", the rest as %XX.
std::string QueryEscape(std::string_view s);
// s as one URL path segment: unreserved bytes and "$&+:=@" as they are, the rest ("/", "?", "%",
// space, ...) as %XX.
std::string PathEscape(std::string_view s);

// Whether host is an IPv4 or IPv6 address literal (without brackets).
bool IsIPLiteral(std::string_view host);

}  // namespace kestovan::netclient
