/*
 * Asks a vendor for the account balance over HTTP and turns the reply into a short text.
 * FetchWithClient picks a client, reads a bounded part of the body, checks the status and only
 * then decodes, so failures of sending, status and decoding stay distinct. The display side works
 * on the decoded entries alone and makes no request. Currency names are normalised for matching,
 * while amounts remain the vendor's text and are never parsed as numbers.
 */
#include "billing/balance.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "netclient/netclient.h"

namespace kestovan::billing {

namespace {

// Built on the first call that needs it and then shared; initialising a function-local static is
// thread-safe. The timeout applies to whichever of the two clients is chosen.
const netclient::HTTPClient& defaultClient() {
  static const netclient::HTTPClient client = [] {
    netclient::ProxySpec env;
    env.Mode = "env";
    // Mode "env" cannot fail; the fallback only keeps this total.
    auto c = netclient::NewHTTPClient({}, env);
    return (c ? *c : netclient::HTTPClient(netclient::NewTransport({}, netclient::ProxyChooser())))
        .WithTimeout(DefaultTimeout);
  }();
  return client;
}

// Up to MaxBodyBytes of the body; a read failure ends the read and keeps what came before it.
std::string readLimited(const base::Context& ctx, netclient::ResponseBody& body) {
  std::string out;
  while (out.size() < MaxBodyBytes) {
    const size_t old = out.size();
    // Grows the string to the full limit so Read can write into it, then cuts it back to what
    // arrived. If a first read brings 1000 bytes, the next starts at offset 1000 with room for
    // 64536.
    out.resize(MaxBodyBytes);
    auto n = body.Read(ctx, out.data() + old, MaxBodyBytes - old);
    out.resize(old + (n ? *n : 0));
    if (!n || *n == 0) break;
  }
  return out;
}

base::Error typeError(std::string_view field, std::string_view want, const base::Json& v) {
  return base::NewError(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                    base::JsonTypeName(base::JsonKindOf(v)), field, want));
}

base::Error readString(const base::Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  // A missing or null key is no error and leaves out as it was, which is empty for the fresh Info
  // that decode passes.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(fmt::format("balance_infos.{}", key), "string", *it);
  out = it->get<std::string>();
  return {};
}

base::Result<Balance> decode(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& root = *parsed;
  Balance b;
  // A null document gives the default balance: not available, no entries. Unknown keys are
  // ignored, so an object in another format decodes to the same.
  if (root.is_null()) return b;
  if (!root.is_object()) return base::Fail(typeError("balance", "object", root));
  if (auto it = root.find("is_available"); it != root.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(typeError("is_available", "bool", *it));
    b.Available = it->get<bool>();
  }
  if (auto it = root.find("balance_infos"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(typeError("balance_infos", "array", *it));
    for (const base::Json& e : *it) {
      Info info;
      // A null entry still adds an Info with four empty texts, so the entries keep the vendor's
      // count and order.
      if (!e.is_null()) {
        if (!e.is_object()) return base::Fail(typeError("balance_infos", "object", e));
        for (auto [key, field] :
             {std::pair<std::string_view, std::string*>{"currency", &info.Currency},
              {"total_balance", &info.TotalBalance},
              {"granted_balance", &info.GrantedBalance},
              {"topped_up_balance", &info.ToppedUpBalance}}) {
          if (base::Error err = readString(e, key, *field)) return base::Fail(err);
        }
      }
      b.Infos.push_back(std::move(info));
    }
  }
  return b;
}

// "CNY", "USD", or "" for a currency this package does not recognise.
std::string normalizeCurrency(std::string_view c) {
  // Used to compare currencies: " rmb ", "CNH" and the full-width yen sign all become "CNY". An
  // empty result means no match is possible, so callers test for it.
  const std::string u = base::ToUpperASCII(base::TrimSpace(c));
  if (u == "CNY" || u == "CNH" || u == "RMB" || u == "\u00a5" || u == "\uffe5") return "CNY";
  if (u == "USD" || u == "US$" || u == "$") return "USD";
  return "";
}

// The text put in front of an amount.
std::string symbol(std::string_view code) {
  // Narrower than normalizeCurrency: "CNH" gets no sign and is shown as "CNH 7.10". Other codes
  // keep the vendor's letter case.
  const std::string u = base::ToUpperASCII(code);
  if (u == "CNY" || u == "RMB") return "\u00a5";
  if (u == "USD") return "$";
  if (code.empty()) return "";
  return std::string(code) + " ";
}

std::string amount(const Info& e) {
  return symbol(e.Currency) + std::string(base::TrimSpace(e.TotalBalance));
}

}  // namespace

base::Result<std::optional<Balance>> FetchWithClient(
    const base::Context& ctx, const std::optional<netclient::HTTPClient>& client,
    std::string_view url, std::string_view api_key) {
  const std::string_view target = base::TrimSpace(url);
  // Success with an empty optional, so callers can tell "nothing to ask" from a failure.
  if (target.empty()) return std::optional<Balance>();
  const netclient::HTTPClient& http = client ? *client : defaultClient();

  netclient::Request req;
  req.method = "GET";
  req.url = std::string(url);
  req.headers.Set("Accept", "application/json");
  if (!api_key.empty()) req.headers.Set("Authorization", fmt::format("Bearer {}", api_key));
  auto resp = http.Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());

  // Read before the status is checked because the error for a status other than 200 quotes the
  // body. A reply cut short by the limit or a read failure surfaces as a decode error if the
  // remainder is not valid JSON.
  const std::string body = readLimited(ctx, *resp->body);
  resp->body->Close();
  if (resp->status != 200) {
    return base::Fail(
        base::NewError(fmt::format("balance: status {}: {}", resp->status, base::TrimSpace(body))));
  }
  auto b = decode(body);
  if (!b) return base::Fail(base::Errorf("balance: decode: {}", b.error()));
  return std::optional<Balance>(std::move(*b));
}

std::string Display(const Balance& b) { return DisplayForCurrency(b, ""); }

std::string Display(const std::optional<Balance>& b) { return b ? Display(*b) : std::string(); }

std::string DisplayForCurrency(const Balance& b, std::string_view preferred) {
  if (b.Infos.empty()) return "";
  const std::string want = normalizeCurrency(preferred);
  if (!want.empty()) {
    for (const Info& e : b.Infos) {
      // The first match wins when several entries normalise to the same currency.
      if (normalizeCurrency(e.Currency) == want) return amount(e);
    }
  }
  const Info* chosen = &b.Infos.front();
  for (const Info& e : b.Infos) {
    if (normalizeCurrency(e.Currency) == "CNY") {
      chosen = &e;
      break;
    }
  }
  std::string text = amount(*chosen);
  // A recognised preference that could not be met: say which currency is shown instead.
  if (const std::string code = normalizeCurrency(chosen->Currency);
      !want.empty() && !code.empty()) {
    // Reached with a preference only if no entry matched it. Wanting "RMB" with just a USD entry
    // of " 5.00 " gives "USD $5.00"; a EUR entry has an empty code here and already carries "EUR "
    // from symbol().
    text = code + " " + text;
  }
  return text;
}

std::string DisplayForCurrency(const std::optional<Balance>& b, std::string_view preferred) {
  return b ? DisplayForCurrency(*b, preferred) : std::string();
}

}  // namespace kestovan::billing
