// The remaining account balance of a model vendor, and its short form for status lines.
//
//   auto bal = billing::FetchWithClient(ctx, session_http, entry.balance_url, key);
//   if (!bal) return bal.error();                 // transport, status or decoding failure
//   footer = billing::DisplayForCurrency(*bal, cfg.desktop.currency);   // "¥36.00", "" ...
//
// The reply format is the default vendor's balance API. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"

namespace kestovan::billing {

// One currency's balance; the amounts are decimal texts exactly as the vendor sent them.
struct Info {
  std::string Currency;
  std::string TotalBalance;
  std::string GrantedBalance;
  std::string ToppedUpBalance;

  bool operator==(const Info&) const = default;
};

struct Balance {
  bool Available = false;
  std::vector<Info> Infos;  // in the order the vendor sent them

  bool operator==(const Balance&) const = default;
};

// The overall limit of the client used when the caller gives none.
inline constexpr base::Duration DefaultTimeout = std::chrono::seconds(12);
// Bytes of the reply body read at most.
inline constexpr size_t MaxBodyBytes = 64 << 10;

// GETs url with the key as a bearer token and decodes the balance.
//  - An empty url (after trimming): no balance and no error, and no request.
//  - No client: a package-wide client with a DefaultTimeout limit that follows the proxy
//    environment.
//  - A failure to send is returned as the client reports it.
//  - Status 200: the decoded body, or "balance: decode: <cause>"; any other status:
//    "balance: status <code>: <body trimmed>".
// The key is sent only in the Authorization header and never enters an error.
base::Result<std::optional<Balance>> FetchWithClient(
    const base::Context& ctx, const std::optional<netclient::HTTPClient>& client,
    std::string_view url, std::string_view api_key);

// DisplayForCurrency with no preferred currency.
std::string Display(const Balance& b);
std::string Display(const std::optional<Balance>& b);

// One short text: the entry of the preferred currency when there is one; otherwise the yuan
// entry (or the first), with its currency code in front when a recognised preferred currency
// could not be matched ("USD $5.00"). Empty for no balance or no entries.
std::string DisplayForCurrency(const Balance& b, std::string_view preferred);
std::string DisplayForCurrency(const std::optional<Balance>& b, std::string_view preferred);

}  // namespace kestovan::billing
