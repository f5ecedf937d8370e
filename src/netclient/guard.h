// The address guard of fetches whose URL comes from outside (a model, a downloaded listing):
// which addresses such a fetch may not connect to, the name lookup it checks before connecting,
// and a libcurl transfer run on the caller's thread that a cancelled context ends at once.
// The web_fetch tool and the install tool's fetching build their guarded transfers on it.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"

struct sockaddr;

namespace kestovan::netclient {

// An IPv4 or IPv6 address in network byte order (IPv4: the first 4 bytes).
struct IPAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes = {};
  bool operator==(const IPAddress&) const = default;
};

// The address of an IPv4 or IPv6 literal (without brackets), nullopt for anything else.
std::optional<IPAddress> ParseIP(std::string_view text);
// The address of an AF_INET or AF_INET6 socket address, nullopt for other families.
std::optional<IPAddress> IPFromSockaddr(const sockaddr* sa);
// The usual text form; an IPv4-mapped IPv6 address is written as the IPv4 address it carries.
std::string IPText(const IPAddress& ip);
// Whether ip is a loopback address: 127/8, ::1, or an IPv4-mapped 127/8 address.
bool IsLoopbackIP(const IPAddress& ip);

// Whether a guarded fetch must refuse to connect to ip: private (10/8, 172.16/12, 192.168/16,
// fc00::/7), link-local (169.254/16, fe80::/10), link-local multicast (224.0.0/24, ffX2::),
// unspecified (0/8, ::) and shared carrier (100.64/10) addresses. IPv4 addresses embedded in IPv6
// ones (mapped, IPv4-compatible, NAT64 64:ff9b::/96, 6to4 2002::/16) are tested as IPv4.
// Loopback, other multicast and public addresses are allowed.
bool BlockedFetchIP(const IPAddress& ip);

// "refusing to fetch internal address <host> (resolves to <ip>)".
base::Error InternalAddressRefusal(std::string_view host, const IPAddress& ip);

// The IPv4 and IPv6 addresses of host as texts (IPText), in the system resolver's order, without
// repeats. The lookup (getaddrinfo) runs on a thread of its own: a cancelled ctx returns at once
// with its error, and the lookup finishes unobserved. Fails with "lookup <host>: <reason>".
base::Result<std::vector<std::string>> LookupIPs(const base::Context& ctx, std::string_view host);

// Runs the transfer of easy on the caller's thread until it ends or ctx is cancelled; on
// cancellation *cancelled is set first (a progress callback may read it to abort at once) and ctx's
// error is returned. Otherwise libcurl's result of the transfer.
base::Result<CURLcode> PerformOnCaller(const base::Context& ctx, CURL* easy,
                                       std::atomic<bool>& cancelled);

// The response of one guarded transfer: the status line and fields of the last response head (a
// proxy's CONNECT reply or an interim head is replaced by the next), and the body up to a cap.
// Reaching the cap ends the transfer with CURLE_WRITE_ERROR and sets `capped`: the caller treats
// that as a complete, cut answer.
struct CappedResponse {
  explicit CappedResponse(size_t max_body) : max_body(max_body) {}

  // Makes easy deliver its head and body here; the response must outlive the transfer.
  void Attach(CURL* easy);

  size_t max_body;
  std::string status_line;
  Header fields;
  bool head_done = false;
  std::string body;
  bool capped = false;
};

}  // namespace kestovan::netclient
