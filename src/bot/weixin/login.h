// The WeChat bot's QR-code login against the iLink bot API, as a console flow (Login) and as two
// steps for a graphical front end (StartLogin once, then PollLogin until a result or an error
// that ends it), and the saved accounts: one JSON file per bot account in the state folder's
// "weixin/accounts", which the adapter reads when its environment gives no token.
//
//   auto session = weixin::StartLogin(ctx);          // show session->QRCodeURL (or QRCode)
//   for (;;) {
//     auto poll = weixin::PollLogin(ctx, &*session);  // once a second or so
//     if (poll.Result) break;                         // confirmed and saved
//     ... show poll.Status or poll.Err ...
//   }
//
// Every request goes through the package's one client (bot/weixin/ilink.h); the login starts at
// the default API base, never at a configured one, and follows a redirect only to an allowed host.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/weixin/ilink.h"

namespace kestovan::bot::weixin {

// A login in progress (memory only).
struct LoginSession {
  std::string SessionKey;  // the QR code text
  std::string QRCode;      // the QR code text, sent back when polling
  std::string QRCodeURL;   // the QR code image link to show; empty when the API gave none
  std::string BaseURL;     // where to poll: the default API base at first, changed by a redirect
  base::Time StartedAt;    // when the QR code was fetched
};

// A confirmed login: the values that were saved.
struct LoginResult {
  std::string AccountID;
  std::string Token;
  std::string BaseURL;
  std::string UserID;

  bool operator==(const LoginResult&) const = default;
};

// What one status query gives: a result once confirmed, the status the API reported (also with an
// error; empty when the query itself failed), and an error.
struct LoginPoll {
  std::optional<LoginResult> Result;
  std::string Status;
  base::Error Err;
};

// Login time-out used when none (0 or less) is given.
inline constexpr base::Duration kDefaultLoginTimeout = std::chrono::seconds(480);

// The console flow: StartLogin, the QR link printed to out (when given), then a status query
// every second until a result, the end of ctx, or timeout (0 or less: 480 s) has passed
// ("weixin login timed out"). Expired codes and failed queries are printed and polling goes on.
base::Result<LoginResult> Login(const base::Context& ctx, std::ostream* out, base::Duration timeout,
                                base::Clock& clock = base::RealClock());

// Fetches a login QR code from the default API base. Errors: "fetch qr code: <cause>" (wrapping
// it), "weixin qr response missing qrcode".
base::Result<LoginSession> StartLogin(const base::Context& ctx,
                                      base::Clock& clock = base::RealClock());

// One status query. "scaned_but_redirect" moves session->BaseURL to the redirect host (when it is
// an allowed one); "confirmed" saves the account under its ID and under "default". Errors: "weixin
// login session is missing", "weixin qr code expired; rerun login", "weixin qr confirmed but
// credential payload is incomplete", the request's and the saves' own.
LoginPoll PollLogin(const base::Context& ctx, LoginSession* session,
                    base::Clock& clock = base::RealClock());

// Whether a usable saved account exists: with an ID, that account with a token; without one, the
// account "default" with a token, else any usable saved account.
bool HasSavedAccount(std::string_view account_id);

// The file of a saved account: "<state>/weixin/accounts/<id>.json"; "" when the state folder is
// unknown, the ID is empty or it is not a plain file name.
std::string savedAccountPath(std::string_view account_id);
// Errors: "kestovan user config dir is unavailable" (no path), the ID's refusal, read and parse
// errors as they are. A file without a token loads with an empty token.
base::Result<savedAccount> loadSavedAccount(std::string_view account_id);
// The first saved account in name order that loads and has a token (context-token files and
// folders skipped). Errors: "kestovan user config dir is unavailable", the listing's error (a
// missing folder included), "no saved weixin account".
base::Result<savedAccount> loadAnySavedAccount();
// Writes the account's file (folder 0700, file 0600, replaced atomically).
base::Error saveAccount(std::string_view account_id, std::string_view token,
                        std::string_view base_url, std::string_view user_id,
                        std::string_view saved_at, std::string_view bot_id = {});

// GET base + "/" + path_and_query (slashes between them folded) with the iLink app headers and no
// credential. Status below 400: the body as a JSON object (numbers kept as written); otherwise
// "HTTP <status>: <first 200 bytes of the body>".
base::Result<base::Json> ilinkGET(const base::Context& ctx, std::string_view base_url,
                                  std::string_view path_and_query);

// The text form of a login response's member: a string as it is, a number as written, true and
// false, other values as compact JSON, and "<nil>" for a missing member or null.
std::string ilinkMemberText(const base::Json& obj, std::string_view key);

}  // namespace kestovan::bot::weixin
