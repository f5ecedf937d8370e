#include "serve/gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "base/random.h"
#include "base/wipe.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "installsource/classify.h"
#include "mcpdiag/auth.h"
#include "paths/paths.h"
#include "serve/auth.h"

namespace kestovan::serve {

namespace {

enum class authMode { invalid, none, token, password };

constexpr std::string_view kTokenCookie = "kestovan_token";
constexpr std::string_view kSessionCookie = "kestovan_session";
constexpr std::string_view kRedirectCookie = "kestovan_redirect";
constexpr int kAuthCookieMaxAge = 30 * 24 * 60 * 60;
constexpr int kRedirectCookieMaxAge = 5 * 60;
constexpr int64_t kSessionLifetimeSeconds = 30 * 24 * 60 * 60;
constexpr size_t kSessionNonceBytes = 16;
constexpr size_t kSessionKeyBytes = 32;

constexpr auto kRateWindow = std::chrono::seconds(60);
constexpr int kRateBurst = 5;
constexpr auto kRateSweepEvery = std::chrono::minutes(2);

// A form body larger than this is refused before it is decoded.
constexpr size_t kMaxFormBytes = 10 << 20;

// The secret the session key is made from, one per state folder, shared by every server
// started over that folder: 64 lower-case hex digits and a line feed.
constexpr std::string_view kSessionSecretFile = "serve-session-secret";

constexpr std::string_view kLoginPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestovan — Login</title>
<style>
  :root { color-scheme: dark; }
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0f1115; color: #e6e8eb;
         font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
  .box { width: 100%; max-width: 360px; padding: 32px; border: 1px solid #2a2f3a; border-radius: 12px;
         background: #171a21; box-shadow: 0 8px 32px rgba(0, 0, 0, 0.4); }
  h1 { margin: 0 0 4px; font-size: 22px; font-weight: 600; }
  p { margin: 0 0 24px; color: #9aa3b2; font-size: 14px; }
  .error { margin: 0 0 16px; padding: 10px 12px; border: 1px solid #e5484d; border-radius: 8px;
           background: rgba(229, 72, 77, 0.12); color: #ff9592; font-size: 14px; }
  label { display: block; margin-bottom: 6px; font-size: 13px; color: #c3c9d4; }
  input { width: 100%; padding: 10px 12px; border: 1px solid #2a2f3a; border-radius: 8px;
          background: #0f1115; color: #e6e8eb; font-size: 15px; }
  input:focus { outline: none; border-color: #5b8def; }
  button { width: 100%; margin-top: 16px; padding: 10px 12px; border: 0; border-radius: 8px;
           background: #5b8def; color: #fff; font-size: 15px; font-weight: 600; cursor: pointer; }
  button:hover { background: #4a7be0; }
</style>
</head>
<body>
<main class="box">
<h1>Kestovan</h1>
<p>Enter the password to continue</p>
<!--ERROR-->
<form method="post" action="/login">
<label for="password">Password</label>
<input type="password" id="password" name="password" autofocus autocomplete="current-password" placeholder="••••••••">
<button type="submit">Sign in</button>
</form>
</main>
</body>
</html>
)";

constexpr std::string_view kErrorMarker = "<!--ERROR-->";

// Equal texts, in time that depends only on their lengths (different lengths fail at once).
// Query or form pairs, their values wiped when they go (a form carries the password).
struct wipedPairs {
  mcpdiag::QueryPairs q;
  ~wipedPairs() {
    for (auto& [k, v] : q.pairs) base::WipeString(v);
  }
};

// The escaped path and query of a URL, as it goes on a request line.
std::string requestURI(const installsource::parsedURL& u) {
  std::string out = u.Opaque;
  if (out.empty()) {
    out = u.EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = u.Scheme + ":" + out;
  }
  if (u.ForceQuery || !u.RawQuery.empty()) out += "?" + u.RawQuery;
  return out;
}

void replaceBackslashes(std::string& s) { std::replace(s.begin(), s.end(), '\\', '/'); }

// "/" followed by anything but a second "/" or a backslash: a path on this server that no
// browser reads as another host.
bool localPath(std::string_view s) {
  return s.size() > 1 && s[0] == '/' && s[1] != '/' && s[1] != '\\';
}

}  // namespace

// The return target kept for a browser sent to the login page: always a path on this server.
std::string safeRedirectTarget(std::string_view text) {
  std::string s = base::Trimmed(text);
  replaceBackslashes(s);
  if (const size_t hash = s.find('#'); hash != std::string::npos) s.resize(hash);
  if (s.empty()) return "/";
  if (s != "/" && !localPath(s)) return "/";
  auto u = installsource::parseURL(s);
  if (!u || !u->Scheme.empty() || !u->Host.empty() || !u->Hostname().empty()) return "/";
  std::string path = u->Path;
  replaceBackslashes(path);
  if (path == "/" || localPath(path)) return requestURI(*u);
  return "/";
}

namespace {

void deny(Response& res) { plainError(res, 401, "Unauthorized"); }

std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A 302 (or other) answer sending the browser to a path of this server, dot segments resolved
// and a trailing slash kept.
void redirect(const Request& req, Response& res, std::string_view target, int status) {
  std::string path(target.substr(0, target.find('?')));
  const std::string_view query =
      target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?'));
  const bool trailing = path.ends_with('/');
  path = paths::CleanPath(path);
  if (trailing && !path.ends_with('/')) path += '/';
  const std::string location = hexEscapeNonASCII(path + std::string(query));
  res.status = status;
  res.headers.emplace_back("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  }
  if (req.method == "GET") {
    res.body = "<a href=\"" + base::EscapeHTML(location) + "\">Found</a>.\n\n";
  }
}

void redirectToSafeTarget(const Request& req, Response& res, std::string_view target, int status) {
  std::string safe = safeRedirectTarget(target);
  replaceBackslashes(safe);
  if (auto u = installsource::parseURL(safe);
      u && u->Scheme.empty() && u->Hostname().empty() && localPath(safe)) {
    if (std::string uri = requestURI(*u); localPath(uri)) return redirect(req, res, uri, status);
  }
  redirect(req, res, "/", status);
}

// The request's own path and query, escaped ("/" when the target does not parse).
std::string requestURIOf(const Request& req) {
  auto u = installsource::parseURL(req.target);
  return u ? requestURI(*u) : std::string("/");
}

bool acceptsHTML(const Request& req) {
  const auto accept = req.header("Accept");
  if (!accept) return false;
  std::string_view rest = *accept;
  while (true) {
    const size_t start = rest.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t\r\n\v\f");
    if (rest.substr(0, end).starts_with("text/html")) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end);
  }
}

int64_t unixSeconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Reads the state folder's session secret, making it first when there is none. Creation
// publishes a complete file under its name or nothing, so a second process starting at the same
// time reads the one that won.
base::Result<std::string> loadSessionSecret(const std::string& dir) {
  if (auto err = fileutil::MkdirAll(dir, 0700)) {
    return base::Fail(base::Errorf("serve/auth: session secret folder: {}", err));
  }
  const std::string path = dir + "/" + std::string(kSessionSecretFile);
  for (int attempt = 0; attempt < 2; attempt++) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    const int open_errno = errno;
    fileutil::Fd fd(raw);
    if (!fd && open_errno == ENOENT && attempt == 0) {
      auto secret = base::RandomBytes(kSessionKeyBytes);
      if (!secret) {
        return base::Fail(base::Errorf("serve/auth: read random source: {}", secret.error()));
      }
      std::string text = base::HexEncode(*secret) + "\n";
      base::WipeString(*secret);
      auto err = fileutil::AtomicCreateFile(path, text, 0600);
      base::WipeString(text);
      if (err && base::ErrnoOf(err) != EEXIST) {
        return base::Fail(base::Errorf("serve/auth: create session secret: {}", err));
      }
      continue;  // read what is there now, ours or the other process's
    }
    if (!fd) {
      return base::Fail(base::ErrnoError("serve/auth: open session secret " + path, open_errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return base::Fail(base::ErrnoError("serve/auth: stat session secret " + path));
    }
    const auto damaged = [&](std::string_view why) {
      return base::Fail(
          base::Errorf("serve/auth: session secret {} {}; remove it to make a new one", path, why));
    };
    if (!S_ISREG(st.st_mode)) return damaged("is not a regular file");
    if (st.st_uid != ::geteuid()) return damaged("belongs to another user");
    if ((st.st_mode & 077) != 0) return damaged("is readable or writable by other users");
    std::string text(130, '\0');
    const ssize_t n = ::read(fd.get(), text.data(), text.size());
    if (n < 0) return base::Fail(base::ErrnoError("serve/auth: read session secret " + path));
    text.resize(static_cast<size_t>(n));
    base::WipeOnExit wipe_text(text);
    auto secret = base::HexDecode(base::TrimSpace(text));
    if (!secret || secret->size() != kSessionKeyBytes) return damaged("is damaged");
    return std::move(*secret);
  }
  return base::Fail(base::NewError("serve/auth: session secret " + path + " vanished"));
}

}  // namespace

struct authGate::impl {
  authMode mode = authMode::invalid;
  std::string token;
  std::string tokenCookie;  // what the token cookie holds: the token, or its Base64 form
  std::string passwordHash;
  std::string sessKey;
  bool behindProxy = false;
  base::Clock* clock = nullptr;

  struct rateWindow {
    int count = 0;
    base::Time start;
  };
  std::mutex mu;
  std::map<std::string, rateWindow> attempts;  // guarded by mu
  base::Time lastSweep;                        // guarded by mu

  ~impl() {
    base::WipeString(sessKey);
    base::WipeString(token);
    base::WipeString(tokenCookie);
  }

  bool allow(const std::string& ip) {
    const base::Time now = clock->Now();
    std::lock_guard lock(mu);
    // Windows that ended are dropped every two minutes, so the map holds only addresses seen in
    // the last few minutes.
    if (now - lastSweep >= kRateSweepEvery) {
      std::erase_if(attempts, [&](const auto& kv) { return now - kv.second.start > kRateWindow; });
      lastSweep = now;
    }
    auto [it, fresh] = attempts.try_emplace(ip);
    rateWindow& w = it->second;
    if (fresh || now - w.start > kRateWindow) {
      w = rateWindow{1, now};
      return true;
    }
    w.count++;
    return w.count <= kRateBurst;
  }

  bool isTLS(const Request& req) const {
    if (req.tls) return true;
    if (!behindProxy) return false;
    const auto proto = req.header("X-Forwarded-Proto");
    return proto && base::jsondecode::KeyMatches(base::TrimSpace(*proto), "https");
  }

  // The client behind a trusted proxy is the last address the proxy added: the rightmost
  // "X-Forwarded-For" entry. Entries to its left come from the client and prove nothing.
  std::string clientIP(const Request& req) const {
    if (behindProxy) {
      std::optional<std::string_view> last;
      for (const auto& [k, v] : req.headers) {
        if (base::jsondecode::KeyMatches(k, "X-Forwarded-For") && !base::TrimSpace(v).empty())
          last = v;
      }
      if (last) {
        const size_t comma = last->rfind(',');
        const std::string_view entry =
            base::TrimSpace(comma == std::string_view::npos ? *last : last->substr(comma + 1));
        if (!entry.empty()) return std::string(entry);
      }
    }
    return req.remoteAddr;
  }

  void setCookie(const Request& req, Response& res, std::string_view name, std::string_view value,
                 int maxAge) const {
    std::string v;
    for (char c : value) {
      if (cookieValueByte(static_cast<unsigned char>(c))) v += c;
    }
    if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
    std::string line =
        std::string(name) + "=" + v + "; Path=/; Max-Age=" + std::to_string(maxAge) + "; HttpOnly";
    if (isTLS(req)) line += "; Secure";
    line += "; SameSite=Lax";
    res.headers.emplace_back("Set-Cookie", std::move(line));
  }

  base::Result<std::string> signSession() const {
    const int64_t expiry = unixSeconds(clock->Now()) + kSessionLifetimeSeconds;
    auto nonce = base::RandomBytes(kSessionNonceBytes);
    if (!nonce)
      return base::Fail(base::Errorf("serve/auth: read random source: {}", nonce.error()));
    const std::string payload = std::to_string(expiry) + "|" + base::Base64RawURLEncode(*nonce);
    return payload + "." + base::HexEncode(base::HmacSha256(sessKey, payload));
  }

  bool verifySession(std::string_view value) const {
    const size_t dot = value.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view payload = value.substr(0, dot);
    const auto given = base::HexDecode(value.substr(dot + 1));
    if (!given) return false;
    const std::string want = base::HmacSha256(sessKey, payload);
    if (want.empty() || !base::ConstantTimeEqual(*given, want)) return false;
    const size_t bar = payload.find('|');
    if (bar == std::string_view::npos) return false;
    auto expiry = base::Atoi(payload.substr(0, bar));
    return expiry && unixSeconds(clock->Now()) < *expiry;
  }

  void loginPage(Response& res, int status, std::string_view error) const {
    res.status = status;
    res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    res.headers.emplace_back("Cache-Control", "no-store");
    res.body.assign(kLoginPage);
    if (!error.empty()) {
      res.body.replace(res.body.find(kErrorMarker), kErrorMarker.size(),
                       "<div class=\"error\">" + base::EscapeHTML(error) + "</div>");
    }
  }

  void loginSubmit(const Request& req, Response& res) {
    const std::string ip = clientIP(req);
    if (!allow(ip)) {
      base::log::Warn("serve/auth: rate-limited login attempt", {{"ip", ip}});
      return plainError(res, 429, "Too many attempts. Please wait a minute.");
    }
    // Only the body is read: a password in the address would end up in logs and histories.
    const auto type = req.header("Content-Type");
    const bool urlencoded = type && base::LowerTrimmed(type->substr(0, type->find(';'))) ==
                                        "application/x-www-form-urlencoded";
    if (req.body.size() > kMaxFormBytes) return plainError(res, 400, "Bad Request");
    const wipedPairs form{mcpdiag::parseQuery(urlencoded ? std::string_view(req.body) : "")};
    if (!form.q.ok) return plainError(res, 400, "Bad Request");
    const std::string* password = form.q.first("password");
    if (password == nullptr || password->empty()) {
      return loginPage(res, 401, "Password is required.");
    }
    if (passwordHash.empty()) {
      base::log::Error("serve/auth: cannot verify password — no password_hash configured");
      return loginPage(res, 401, "Server not configured for password authentication.");
    }
    if (!CheckPassword(*password, passwordHash)) return loginPage(res, 401, "Invalid password.");
    auto session = signSession();
    if (!session) {
      base::log::Error("serve/auth: sign session", {{"err", session.error()}});
      return plainError(res, 500, "Internal Server Error");
    }
    setCookie(req, res, kRedirectCookie, "", 0);
    setCookie(req, res, kSessionCookie, *session, kAuthCookieMaxAge);
    std::string target = "/";
    if (auto saved = req.cookie(kRedirectCookie); saved && !saved->empty()) {
      target = safeRedirectTarget(*saved);
    }
    redirectToSafeTarget(req, res, target, 302);
  }

  void handleLogin(const Request& req, Response& res) {
    if (req.method == "GET") return loginPage(res, 200, "");
    if (req.method == "POST") return loginSubmit(req, res);
    plainError(res, 405, "Method Not Allowed");
    res.headers.emplace_back("Allow", "GET, POST");
  }

  // True when the request may go on.
  bool checkToken(const Request& req, Response& res) const {
    if (auto c = req.cookie(kTokenCookie);
        c && !base::TrimSpace(*c).empty() && base::ConstantTimeEqual(*c, tokenCookie)) {
      return true;
    }
    auto u = installsource::parseURL(req.target);
    wipedPairs query{mcpdiag::parseQuery(u ? std::string_view(u->RawQuery) : "")};
    const std::string* given = query.q.first("token");
    if (u && given != nullptr && !given->empty() && base::ConstantTimeEqual(*given, token)) {
      setCookie(req, res, kTokenCookie, tokenCookie, kAuthCookieMaxAge);
      std::erase_if(query.q.pairs, [](const auto& kv) { return kv.first == "token"; });
      u->RawQuery = mcpdiag::encodeQuery(query.q.pairs);
      u->ForceQuery = false;
      redirectToSafeTarget(req, res, requestURI(*u), 302);
      return false;
    }
    deny(res);
    return false;
  }

  bool checkSession(const Request& req, Response& res) const {
    if (auto c = req.cookie(kSessionCookie); c && verifySession(*c)) return true;
    if (!acceptsHTML(req)) {
      deny(res);
      return false;
    }
    setCookie(req, res, kRedirectCookie, safeRedirectTarget(requestURIOf(req)),
              kRedirectCookieMaxAge);
    redirect(req, res, "/login", 302);
    return false;
  }
};

base::Result<std::unique_ptr<authGate>> authGate::New(Options opts) {
  auto p = std::make_unique<impl>();
  p->behindProxy = opts.behindProxy;
  p->clock = opts.clock != nullptr ? opts.clock : &base::RealClock();
  auto mode = NormalizeAuthMode(opts.mode);
  if (!mode) {
    p->mode = authMode::invalid;
  } else if (*mode == "none") {
    p->mode = authMode::none;
  } else if (*mode == "token") {
    p->mode = authMode::token;
    p->token = base::Trimmed(opts.token);
    if (p->token.empty()) {
      auto generated = GenerateToken();
      if (!generated) return base::Fail(generated.error());
      p->token = std::move(*generated);
    }
    // A configured token may hold bytes a cookie cannot carry; the cookie then holds its Base64
    // form, so the browser that followed the link is let in afterwards.
    const bool plain = std::all_of(p->token.begin(), p->token.end(), [](char c) {
      return cookieValueByte(static_cast<unsigned char>(c)) && c != ' ' && c != ',';
    });
    p->tokenCookie = plain ? p->token : base::Base64RawURLEncode(p->token);
  } else {
    p->mode = authMode::password;
    p->passwordHash = base::Trimmed(opts.passwordHash);
    // The key is made from the hash and a secret that only this user can read: reading the
    // configuration is not enough to sign sessions, a restart keeps them valid, and a new hash
    // ends them all. Without a hash or a state folder the key lives as long as the process.
    std::string secret;
    if (!p->passwordHash.empty() && !opts.stateDir.empty()) {
      auto loaded = loadSessionSecret(opts.stateDir);
      if (!loaded) return base::Fail(loaded.error());
      secret = std::move(*loaded);
    } else {
      auto fresh = base::RandomBytes(kSessionKeyBytes);
      if (!fresh) {
        return base::Fail(base::Errorf("serve/auth: read random source: {}", fresh.error()));
      }
      secret = std::move(*fresh);
    }
    p->sessKey = base::HmacSha256(secret, p->passwordHash);
    base::WipeString(secret);
    if (p->sessKey.size() != kSessionKeyBytes) {
      return base::Fail(base::NewError("serve/auth: derive session key: HMAC-SHA-256 failed"));
    }
  }
  return std::unique_ptr<authGate>(new authGate(std::move(p)));
}

authGate::authGate(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
authGate::~authGate() = default;

const std::string& authGate::Mode() const {
  static const std::string kNames[] = {"invalid", "none", "token", "password"};
  return kNames[static_cast<int>(impl_->mode)];
}

const std::string& authGate::Token() const { return impl_->token; }

bool authGate::middleware(const Request& req, Response& res) {
  switch (impl_->mode) {
    case authMode::invalid:
      deny(res);
      return true;
    case authMode::none: {
      // Without a gate only loopback names may reach the server: a page of another site whose
      // name was pointed at 127.0.0.1 still sends its own name as Host.
      const auto host = req.header("Host");
      if (host && isLoopbackHost(*host)) return false;
      plainError(res, 403, "host not allowed");
      return true;
    }
    case authMode::token:
    case authMode::password:
      break;
  }
  if (req.path == "/login" || req.path == "/login/") {
    impl_->handleLogin(req, res);
    return true;
  }
  const bool pass =
      impl_->mode == authMode::token ? impl_->checkToken(req, res) : impl_->checkSession(req, res);
  return !pass;
}

}  // namespace kestovan::serve
