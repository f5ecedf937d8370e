// What the WeChat adapter and the QR login share of the iLink bot API: the one HTTP client (30 s
// per request), the default API base and the allowed iLink domains (settings of the build), the
// checks of every base URL a peer or a file hands us, the client header's random UIN, and the
// saved-account record with the folder it lives in.
//
// Peers: the login follows a "redirect_host" only as a bare host[:port] in the allowed domains,
// and keeps a received "baseurl" only when it is https on an allowed host; the adapter checks a
// saved base URL again when it reads it, and a configured "api_base" must be https or http to a
// loopback host. So neither an answer of the API nor a file in the state folder can send the bot
// token to a host of someone else's choosing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"

namespace kestovan::bot::weixin {

// Every request, from connecting to reading the whole body.
inline constexpr base::Duration kIlinkRequestTimeout = std::chrono::seconds(30);
// Response bodies larger than this fail the request.
inline constexpr size_t kIlinkMaxBody = 8 << 20;
// Headers every request carries.
inline constexpr std::string_view kIlinkAppID = "bot";
inline constexpr std::string_view kIlinkClientVersion = "131584";

// The built-in default API base of this build, without a trailing slash (an https URL of an
// allowed host; the CMake cache value KESTOVAN_ILINK_DEFAULT_BASE).
std::string_view BuiltInAPIBase();
// The API base the login always starts at and the adapter falls back to: BuiltInAPIBase; in test
// builds (KESTOVAN_TEST_ENDPOINTS) the environment variable KESTOVAN_TEST_ILINK_BASE instead when
// it is set, trailing "/" removed, so that a test aims it at a loopback fake.
std::string DefaultAPIBase();
// The allowed iLink domains (the CMake cache value KESTOVAN_ILINK_ALLOWED_DOMAINS,
// comma-separated), lower-cased. A host is allowed when it equals one of them or is a subdomain of
// one.
const std::vector<std::string>& AllowedIlinkDomains();
bool IsAllowedIlinkHost(std::string_view host);

// The base "https://" + redirect_host for a "redirect_host" of the API, when it is a bare host
// name with an optional port (no "/", "@", "?", "#", no scheme, no address literal) on an allowed
// host; none otherwise.
std::optional<std::string> RedirectBase(std::string_view redirect_host);
// Whether an account's base URL (a login's "baseurl", a saved "base_url") may be used: an https
// URL without user information, query or fragment on an allowed host, or the default base itself.
bool IsAllowedAccountBase(std::string_view url);
// Whether a configured "api_base" may be used: https to any host, or http to a loopback host
// ("localhost", 127.0.0.0/8, ::1); without user information, query or fragment.
bool IsAllowedConfiguredBase(std::string_view url);

// The one HTTP client of the package: proxies from the environment, no other transport settings,
// kIlinkRequestTimeout per request.
netclient::HTTPClient IlinkHTTPClient();

// A request's answer, its body read whole.
struct ilinkReply {
  int Status = 0;
  std::string Body;
};
// Sends req over IlinkHTTPClient and reads the whole body (at most kIlinkMaxBody). Redirects are
// followed only to the same scheme, host and port. Transport errors come back as the client
// reports them.
base::Result<ilinkReply> ilinkRoundTrip(const base::Context& ctx, netclient::Request req);

// The "X-WECHAT-UIN" value: four random bytes as a big-endian unsigned number, in decimal,
// Base64-encoded; the current time in nanoseconds in place of the number when the random source
// fails.
std::string randomWechatUIN();

// The folder of the saved accounts and the context-token files: "weixin/accounts" in the state
// folder; "" when the state folder is unknown.
std::string ilinkAccountsDir();
// Refuses an account ID that cannot be one file name: ".", ".." or one with "/", "\\" or a NUL.
// The empty ID is no error here (it names no file).
base::Error checkAccountID(std::string_view id);

// One saved account, as its file holds it (members in this order).
struct savedAccount {
  std::string Token;       // "token"
  std::string BaseURL;     // "base_url"
  std::string UserID;      // "user_id"
  std::string SavedAt;     // "saved_at": RFC 3339, UTC, whole seconds
  std::string IlinkBotID;  // "ilink_bot_id": the bot ID the login reported

  bool operator==(const savedAccount&) const = default;
};
// The file's bytes: a JSON object indented by two spaces.
std::string encodeSavedAccount(const savedAccount& acct);
// Reads a file's text. Member names match without regard to letter case, unknown ones are
// ignored, null leaves a field empty; a value of another type than a string fails.
base::Result<savedAccount> decodeSavedAccount(std::string_view text);

#ifdef KESTOVAN_TEST_ENDPOINTS
namespace testing {
// Test builds: IlinkHTTPClient gives client (with the given per-request limit) while this lives,
// so that a test trusts its own authority and reaches its fake by TransportOptions::ConnectTo.
class ScopedIlinkClient {
 public:
  explicit ScopedIlinkClient(netclient::HTTPClient client,
                             base::Duration timeout = kIlinkRequestTimeout);
  ~ScopedIlinkClient();
  ScopedIlinkClient(const ScopedIlinkClient&) = delete;
  ScopedIlinkClient& operator=(const ScopedIlinkClient&) = delete;
};
}  // namespace testing
#endif

}  // namespace kestovan::bot::weixin
