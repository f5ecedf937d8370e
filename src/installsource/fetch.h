// Guarded fetching of remote install sources: a model-supplied URL must not make the program
// connect to a private, link-local, unspecified or shared carrier address.
//
// The guarded client resolves the host of every request itself, redirects included (the client
// follows them one hop at a time), refuses the hop when any resolved address is refused by
// netclient::BlockedFetchIP, and pins the connection to the first checked address, so a second
// answer of the name server cannot slip another address in. Loopback stays allowed. Behind a
// proxy the proxy itself is the user's choice and is not checked, but the target host of every hop
// is resolved here and checked the same way, and the proxy is asked for the checked address (a
// name this machine cannot resolve is not fetched, even when the proxy could resolve it).
//
//   auto client = installsource::ssrfDuvedClient({.proxy = chooser});
//   auto text = installsource::fetchText(ctx, client, url);  // errKind errors only
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "netclient/netclient.h"

namespace kestovan::installsource {

// The time limit of a fetch whose context has no deadline of its own.
inline constexpr base::Duration kFetchTimeout = std::chrono::seconds(30);
// Longer bodies are cut here without an error.
inline constexpr size_t kFetchMaxBody = 2097152;
inline constexpr const char* kFetchUserAgent = "kestovan-install/1.0";
inline constexpr int kFetchMaxRedirects = 10;

// The addresses of a host name as texts (IPv4 dotted, IPv6 in its usual form), in the order
// connections would try them.
using FetchLookup = std::function<base::Result<std::vector<std::string>>(const base::Context&,
                                                                         std::string_view host)>;

// The network the guarded client reaches; empty members take the defaults.
struct FetchNet {
  // Default: netclient::LookupIPs, the system resolver under the context. Tests map names to any
  // address without leaving the machine.
  FetchLookup lookup;
  // The proxy of each request URL; empty: always direct.
  netclient::ProxyChooser proxy;
};

// The guarded client: at most kFetchMaxRedirects redirects, each hop guarded; response bodies are
// read whole up to kFetchMaxBody bytes (the rest is not read). No overall time limit of its own.
// Safe for concurrent use; it keeps no state between requests.
netclient::HTTPClient ssrfDuvedClient(FetchNet net = {});

// One GET of url through client with the fixed User-Agent and no other header of ours; the body
// (cut at kFetchMaxBody) on a 2xx status. Failures are errKind errors whose detail begins with the
// URL: errAuthRequired for 401 and 403, errSourceUnreadable for everything else (bad URL, refused
// address, transport failure, cancellation, other statuses, body read errors). A context without a
// deadline gets kFetchTimeout; one with a deadline is used as it is.
base::Result<std::string> fetchText(const base::Context& ctx, const netclient::HTTPClient& client,
                                    std::string_view url);

}  // namespace kestovan::installsource
