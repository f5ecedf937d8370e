// The authentication gate as a browser and a script meet it: token links, the login form, session
// cookies (forged, expired, signed under another hash), the login limiter, cookie flags, the host
// check without a gate, and the session secret in the state folder.
#include "serve/gate.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/random.h"
#include "fileutil/atomic.h"
#include "testsupport/temp_dir.h"

namespace kestovan::serve {
namespace {

using namespace std::chrono_literals;

// The space matters: login bodies carry this password as "correct+horse", so a successful login
// also needs the gate to turn the plus of the form encoding back into a space.
constexpr std::string_view kPassword = "correct horse";

// bcrypt at the lowest cost: the gate checks any cost, and the tests log in many times.
std::string cheapHash(std::string_view password, std::string_view prefix = "$2b$") {
  auto salt = base::RandomBytes(16);
  EXPECT_TRUE(salt);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(std::string(prefix).c_str(), 4, salt->data(),
                             static_cast<int>(salt->size()), setting, sizeof setting),
            nullptr);
  // crypt_rn expects its work area zeroed before the first use, which the empty braces do.
  crypt_data data{};
  const char* out = crypt_rn(std::string(password).c_str(), setting, &data, sizeof data);
  // Failure shows as a null pointer or as a text beginning with '*', which no usable hash begins
  // with.
  EXPECT_TRUE(out != nullptr && out[0] != '*');
  // The result points into data, which dies with this function; the conversion to std::string
  // copies it out in time.
  return out;
}

// Splits the target at the first '?', without decoding or cleaning either half:
// "/?token=s3cret&x=1" gives the path "/" and the query "token=s3cret&x=1". A fragment stays in
// the target, so the gate has to cope with it. The client address carries no port.
Request request(std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = r.target.substr(0, r.target.find('?'));
  if (const size_t q = r.target.find('?'); q != std::string::npos) {
    r.rawQuery = r.target.substr(q + 1);
  }
  r.headers = std::move(headers);
  // Added after the caller's headers and naming a loopback host. A test about the Host header must
  // clear the list first, as NoGateOnlyForLoopbackHostNames does, or this one is present as well.
  r.headers.emplace_back("Host", "127.0.0.1:8080");
  r.remoteAddr = "127.0.0.1";
  return r;
}

Request loginPost(std::string_view body, std::vector<std::pair<std::string, std::string>> h = {}) {
  h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  Request r = request("POST", "/login", std::move(h));
  r.body = body;
  return r;
}

// Gives the first match and compares the name byte for byte. A missing header and an empty one
// both give "".
std::string header(const Response& res, std::string_view name) {
  for (const auto& [k, v] : res.headers) {
    if (k == name) return v;
  }
  return "";
}

// The Set-Cookie line of a cookie, "" when the answer sets none.
std::string setCookie(const Response& res, std::string_view name) {
  for (const auto& [k, v] : res.headers) {
    // The "=" belongs to the comparison; without it a cookie whose name merely starts with the
    // wanted one would match too.
    if (k == "Set-Cookie" && v.starts_with(std::string(name) + "=")) return v;
  }
  return "";
}

// Takes what lies between the first '=' and the first ';'. For "kestovan_token=s3cret; Path=/"
// these are at 14 and 21, so 21 - 14 - 1 = 6 characters are taken. An empty line gives an empty
// value: both searches return npos, and the unsigned sums wrap to substr(0, npos).
std::string cookieValue(const std::string& line) {
  const size_t eq = line.find('='), semi = line.find(';');
  return line.substr(eq + 1, semi - eq - 1);
}

// When answered is false the request went through to the routes, and the tests do not look at the
// response's content.
struct run {
  bool answered;
  Response res;
};

run pass(authGate& g, const Request& req) {
  Response res;
  const bool answered = g.middleware(req, res);
  return {answered, std::move(res)};
}

// A password gate with its own state folder and a clock the test moves. The member order is
// needed: make() uses dir and clock and is given hash, so these must be built before gate, and
// they are destroyed after it. Gates made here hold a pointer to clock and must not outlive the
// fixture.
struct passwordGate {
  testsupport::TempDir dir{"kestovan-gate-"};
  base::FakeClock clock;
  std::string hash = cheapHash(kPassword);
  std::unique_ptr<authGate> gate = make(hash);

  // Each call builds another gate over the same state folder and clock, which is how the tests
  // play a restart, a changed hash or a changed proxy setting.
  std::unique_ptr<authGate> make(const std::string& h, bool behindProxy = false) {
    auto g = authGate::New({.mode = "password",
                            .passwordHash = h,
                            .behindProxy = behindProxy,
                            .stateDir = dir / "state",
                            .clock = &clock});
    EXPECT_TRUE(g) << g.error().Message();
    return std::move(*g);
  }

  // The session cookie of a successful login.
  std::string login(authGate& g) {
    auto r = pass(g, loginPost("password=correct+horse"));
    EXPECT_EQ(r.res.status, 302) << r.res.body;
    return cookieValue(setCookie(r.res, "kestovan_session"));
  }
  std::string login() { return login(*gate); }
};

// The Accept value decides how a refusal looks: the default gets a 401, while "text/html" gets the
// redirect to the login page.
Request withSession(std::string target, const std::string& session,
                    std::string accept = "application/json") {
  return request("GET", std::move(target),
                 {{"Cookie", "kestovan_session=" + session}, {"Accept", std::move(accept)}});
}

// New() is handed raw texts here and has to bring them into form itself: " Token " becomes
// "token", an empty mode becomes "none" and an unknown one "invalid". The token is trimmed, and it
// reads back empty in the modes that do not use it.
TEST(AuthGateTest, ModesAndTokens) {
  struct {
    std::string mode, token, wantMode, wantToken;
  } cases[] = {
      {" Token ", "  given  ", "token", "given"},
      {"", "t", "none", ""},
      {"PASSWORD", "t", "password", ""},
      {"basic", "t", "invalid", ""},
  };
  for (const auto& c : cases) {
    auto g = authGate::New({.mode = c.mode, .token = c.token});
    ASSERT_TRUE(g) << c.mode;
    EXPECT_EQ((*g)->Mode(), c.wantMode) << c.mode;
    EXPECT_EQ((*g)->Token(), c.wantToken) << c.mode;
  }
  // A token of nothing but white space counts as not given, so the gate makes one up instead of
  // accepting a blank.
  auto generated = authGate::New({.mode = "token", .token = " \t"});
  ASSERT_TRUE(generated);
  EXPECT_EQ((*generated)->Token().size(), 43u);

  // A gate over a mode that did not normalise refuses everything, the login page included.
  auto invalid = authGate::New({.mode = "basic"});
  ASSERT_TRUE(invalid);
  for (const char* target : {"/", "/login", "/api/status"}) {
    // With this Accept value a password gate would redirect to the login page; an invalid mode
    // must answer 401 even then.
    auto r = pass(**invalid, request("GET", target, {{"Accept", "text/html"}}));
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.res.status, 401) << target;
    EXPECT_EQ(r.res.body, "Unauthorized\n");
  }
}

// A right token in the link is moved into a cookie and the browser is redirected to the same place
// without it. Every token parameter is dropped and the rest comes back sorted by key:
// "z=2&token=s3cret&a=1&token=other" leaves "a=1&z=2", and the first token decides. The path is
// cleaned too, so "/a/../b/" becomes "/b/", and a target beginning with two slashes becomes "/".
TEST(AuthGateTest, TokenLinkCookieAndRefusals) {
  auto g = authGate::New({.mode = "token", .token = "s3cret"});
  ASSERT_TRUE(g);
  struct {
    std::string target, cookie;
    int status;  // 0: passed on
    std::string location;
  } cases[] = {
      {"/?token=s3cret&x=1", "", 302, "/?x=1"},
      {"/api/history?z=2&token=s3cret&a=1&token=other", "", 302, "/api/history?a=1&z=2"},
      {"/?token=s3cret", "", 302, "/"},
      {"/a/../b/?token=s3cret", "", 302, "/b/"},
      {"/?token=s3cret", "kestovan_token=wrong", 302, "/"},  // a wrong cookie does not block
      {"/?token=wrong", "", 401, ""},
      {"/?token=", "", 401, ""},
      {"/?token=S3CRET", "", 401, ""},
      {"/", "kestovan_token=s3cret", 0, ""},
      {"/events", "kestovan_token=\"s3cret\"", 0, ""},
      {"/events", "other=1; kestovan_token=s3creT", 401, ""},
      {"/events", "kestovan_token=s3cret2", 401, ""},        // another length
      {"/?token=s3cret", "kestovan_token=\" \"", 302, "/"},  // blank: falls to the query
      {"/api/status", "", 401, ""},
      {"//evil.example/?token=s3cret", "", 302, "/"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h = {{"Accept", "text/html"}};
    if (!c.cookie.empty()) h.emplace_back("Cookie", c.cookie);
    auto r = pass(**g, request("GET", c.target, h));
    SCOPED_TRACE(c.target + " / " + c.cookie);
    EXPECT_EQ(r.answered, c.status != 0);
    // A request that was passed on has no answer of the gate to check.
    if (c.status == 0) continue;
    EXPECT_EQ(r.res.status, c.status);
    EXPECT_EQ(header(r.res, "Location"), c.location);
    if (c.status == 302) {
      // The whole line is compared, so a lost or additional attribute fails the test. 2592000
      // seconds are 30 days, and Secure is absent because the request came neither over TLS nor
      // through a trusted proxy.
      EXPECT_EQ(setCookie(r.res, "kestovan_token"),
                "kestovan_token=s3cret; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
    } else {
      EXPECT_EQ(r.res.body, "Unauthorized\n");
      EXPECT_EQ(header(r.res, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(setCookie(r.res, "kestovan_token"), "");
    }
  }

  // A token a cookie cannot carry as it is still lets the browser in after the link.
  auto odd = authGate::New({.mode = "token", .token = "a;b \"c\""});
  ASSERT_TRUE(odd);
  // The query decodes to the token itself: %3B is the semicolon, the plus a space and %22 a quote.
  auto link = pass(**odd, request("GET", "/?token=a%3Bb+%22c%22"));
  ASSERT_EQ(link.res.status, 302);
  // cookieValue stops at the first semicolon. Had the gate written the token raw, just "a" would
  // come back here and the next request would be refused.
  const std::string cookie = cookieValue(setCookie(link.res, "kestovan_token"));
  EXPECT_FALSE(pass(**odd, request("GET", "/", {{"Cookie", "kestovan_token=" + cookie}})).answered);
}

// The login route answers without a token even in token mode. The page is served, but a post is
// refused although it carries the right token, since there is no password hash to check against.
TEST(AuthGateTest, LoginRouteInTokenMode) {
  auto g = authGate::New({.mode = "token", .token = "s3cret"});
  ASSERT_TRUE(g);
  auto page = pass(**g, request("GET", "/login/"));
  EXPECT_TRUE(page.answered);
  EXPECT_EQ(page.res.status, 200);
  EXPECT_EQ(header(page.res, "Content-Type"), "text/html; charset=utf-8");
  for (const char* part : {"<title>Kestovan — Login</title>", "Enter the password to continue",
                           "<!--ERROR-->", "<form method=\"post\" action=\"/login\">",
                           "id=\"password\" name=\"password\" autofocus "
                           "autocomplete=\"current-password\" placeholder=\"••••••••\"",
                           "Sign in"}) {
    // The "<!--ERROR-->" marker stays in a page without a message; the failed post below must have
    // replaced it by the message.
    EXPECT_NE(page.res.body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page.res.body.find("<script"), std::string::npos);

  auto post = pass(**g, loginPost("password=s3cret"));
  EXPECT_EQ(post.res.status, 401);
  EXPECT_NE(post.res.body.find(
                "<div class=\"error\">Server not configured for password authentication.</div>"),
            std::string::npos);
  EXPECT_EQ(post.res.body.find("<!--ERROR-->"), std::string::npos);

  // HEAD is refused like the others and not treated as a GET.
  for (const char* method : {"PUT", "HEAD", "DELETE"}) {
    auto r = pass(**g, request(method, "/login"));
    EXPECT_EQ(r.res.status, 405) << method;
    EXPECT_EQ(r.res.body, "Method Not Allowed\n");
    EXPECT_EQ(header(r.res, "Allow"), "GET, POST");
  }
}

TEST(AuthGateTest, PasswordModeSendsBrowsersToLoginAndRefusesScripts) {
  passwordGate p;
  struct {
    std::string target, accept;
    int status;
    std::string returnTo;
  } cases[] = {
      {"/history?a=1", "text/html,application/xhtml+xml", 302, "/history?a=1"},
      {"/", "application/json text/html;q=0.9", 302, "/"},
      {"/history?a=1", "*/*", 401, ""},
      {"/events", "text/event-stream", 401, ""},
      {"/api/status", "", 401, ""},
      {"/x#frag", "text/html", 302, "/x"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.accept.empty()) h.emplace_back("Accept", c.accept);
    auto r = pass(*p.gate, request("GET", c.target, h));
    SCOPED_TRACE(c.target + " / " + c.accept);
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.res.status, c.status);
    if (c.status == 302) {
      EXPECT_EQ(header(r.res, "Location"), "/login");
      // The way back travels in this cookie for 300 seconds and not in the login address. The
      // fragment is cut before it is saved, so "/x#frag" is kept as "/x".
      EXPECT_EQ(
          setCookie(r.res, "kestovan_redirect"),
          "kestovan_redirect=" + c.returnTo + "; Path=/; Max-Age=300; HttpOnly; SameSite=Lax");
    } else {
      EXPECT_EQ(r.res.body, "Unauthorized\n");
    }
  }
}

// The saved target comes back from the browser and is checked again at the login.
// "/%2Fevil.example" looks like a local path, but decodes to "//evil.example", which a browser
// reads as another host; "/%5Cevil.example" does the same with a backslash, which browsers treat
// as a slash.
TEST(AuthGateTest, LoginSendsBackToTheSavedTargetOnlyOnThisSite) {
  passwordGate p;
  struct {
    std::string saved, want;
  } cases[] = {
      {"", "/"},
      {"/history?a=1", "/history?a=1"},
      {"/ok?q=1#frag", "/ok?q=1"},
      {"//evil.example/x", "/"},
      {"https://evil.example/", "/"},
      {"/%2Fevil.example", "/"},
      {"/%5Cevil.example", "/"},
      {"javascript:alert(1)", "/"},
      {" /padded ", "/padded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    std::vector<std::pair<std::string, std::string>> h;
    // The quotes keep the outer spaces of " /padded " inside the value; the gate has to strip the
    // quotes first and the spaces after.
    if (!c.saved.empty()) h.emplace_back("Cookie", "kestovan_redirect=\"" + c.saved + "\"");
    Request req = loginPost("password=correct+horse", h);
    // The index is the distance of c from the start of the array, which works because c is a
    // reference. Nine logins from one address would run into the limit of five.
    req.remoteAddr = "10.0.0." + std::to_string(&c - cases);  // clear of the limiter
    auto r = pass(*p.gate, req);
    ASSERT_EQ(r.res.status, 302);
    EXPECT_EQ(header(r.res, "Location"), c.want);
    // The saved target is used up by the login: Max-Age=0 removes the cookie, also when the
    // browser sent none.
    EXPECT_EQ(setCookie(r.res, "kestovan_redirect"),
              "kestovan_redirect=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    const std::string session = setCookie(r.res, "kestovan_session");
    EXPECT_TRUE(session.ends_with("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax")) << session;
    EXPECT_FALSE(pass(*p.gate, withSession("/api/status", cookieValue(session))).answered);
  }

  // The same rules, directly, also for texts a cookie cannot carry (a backslash).
  EXPECT_EQ(safeRedirectTarget("/\\evil.example"), "/");
  EXPECT_EQ(safeRedirectTarget("\\\\evil.example"), "/");
  // A single backslash inside the path is turned into a slash and not refused.
  EXPECT_EQ(safeRedirectTarget("/a\\b"), "/a/b");
  // The space in the path is escaped while the query is passed on as it stands, and the fragment
  // goes.
  EXPECT_EQ(safeRedirectTarget("/a b?x=1 2#f"), "/a%20b?x=1 2");
  EXPECT_EQ(safeRedirectTarget("/"), "/");
  EXPECT_EQ(safeRedirectTarget("relative/path"), "/");
  // An escape that cannot be decoded makes the whole target unusable, so the answer falls back to
  // "/".
  EXPECT_EQ(safeRedirectTarget("/%zz"), "/");
}

// A form that cannot be decoded, by a bad escape or a semicolon in it, gives a bare 400. A form
// without a usable password gives the login page again with a message and status 401; a body of
// another content type is not read as a form, so its password counts as missing.
TEST(AuthGateTest, LoginFailures) {
  passwordGate p;
  const std::string long72(72, 'p');
  auto longGate = p.make(cheapHash(long72));
  struct {
    authGate* gate;
    std::string body, contentType;
    int status;
    std::string message;
  } cases[] = {
      {p.gate.get(), "password=", "application/x-www-form-urlencoded", 401,
       "Password is required."},
      {p.gate.get(), "other=1", "application/x-www-form-urlencoded", 401, "Password is required."},
      {p.gate.get(), "password=correct+horse", "text/plain", 401, "Password is required."},
      {p.gate.get(), "password=wrong", "application/x-www-form-urlencoded", 401,
       "Invalid password."},
      {p.gate.get(), "password=%zz", "application/x-www-form-urlencoded", 400, ""},
      {p.gate.get(), "password=correct+horse;x=1", "application/x-www-form-urlencoded", 400, ""},
      // bcrypt reads 72 bytes: a longer password must not pass on its first 72.
      {longGate.get(), "password=" + long72 + "x", "application/x-www-form-urlencoded", 401,
       "Invalid password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.contentType);
    Request req = request("POST", "/login", {{"Content-Type", c.contentType}});
    req.body = c.body;
    // Six of the rows post to p.gate, more than the five attempts one address has, so each row
    // gets an address of its own.
    req.remoteAddr = "10.0.0." + std::to_string(&c - cases);  // clear of the limiter
    auto r = pass(*c.gate, req);
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.res.status, c.status);
    EXPECT_EQ(setCookie(r.res, "kestovan_session"), "");
    if (c.status == 400) {
      EXPECT_EQ(r.res.body, "Bad Request\n");
    } else {
      EXPECT_NE(r.res.body.find("<div class=\"error\">" + c.message + "</div>"), std::string::npos);
    }
  }
  // Exactly 72 bytes must still pass: the limit refuses from the 73rd byte on.
  Request exact = loginPost("password=" + long72);
  exact.remoteAddr = "10.1.0.1";
  EXPECT_EQ(pass(*longGate, exact).res.status, 302);

  // Only the bcrypt forms are taken as hashes.
  for (const char* prefix : {"$2a$", "$2y$"}) {
    auto g = p.make(cheapHash(kPassword, prefix));
    EXPECT_EQ(pass(*g, loginPost("password=correct+horse")).res.status, 302) << prefix;
  }
  auto notBcrypt = p.make("$1$abcdefgh$wBwTx8ip1Mr5lSPCpwYhW0");  // md5-crypt
  // The gate starts over such a hash, as make() expects; it is the login that is refused.
  EXPECT_EQ(pass(*notBcrypt, loginPost("password=correct+horse")).res.status, 401);
}

// The cookie begins with its expiry in seconds, closed by a '|', and ends with a '.' and a MAC of
// 64 hexadecimal digits. The test cuts it at these two marks and spoils one part at a time.
TEST(AuthGateTest, ForgedAndExpiredSessionsAreRefused) {
  passwordGate p;
  const std::string good = p.login();
  ASSERT_FALSE(good.empty());
  const size_t bar = good.find('|'), dot = good.rfind('.');
  ASSERT_NE(bar, std::string::npos);
  ASSERT_EQ(good.size() - dot - 1, 64u);
  const std::string expiry = good.substr(0, bar);

  std::string upper = good;
  for (size_t i = dot + 1; i < upper.size(); i++) upper[i] = static_cast<char>(toupper(upper[i]));
  std::string flipped = good;
  // Exchanges one digit for another valid one, so length and alphabet stay right and just the
  // comparison of the MAC can refuse it.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  const std::string forged[] = {
      std::to_string(std::stoll(expiry) + 1) + good.substr(bar),  // later expiry, same MAC
      good.substr(0, good.size() - 2),                            // truncated MAC
      good.substr(0, dot + 1) + std::string(64, 'g'),             // not hexadecimal
      flipped,
      good.substr(0, dot),  // no MAC at all
      "",
      "garbage",
  };
  for (const auto& value : forged) {
    SCOPED_TRACE(value);
    EXPECT_EQ(pass(*p.gate, withSession("/api/status", value)).res.status, 401);
    EXPECT_EQ(pass(*p.gate, withSession("/events", value, "text/event-stream")).res.status, 401);
    // A bad session is treated like none: scripts and the event stream get the 401, a browser is
    // sent to the login.
    auto html = pass(*p.gate, withSession("/", value, "text/html"));
    EXPECT_EQ(html.res.status, 302);
    EXPECT_EQ(header(html.res, "Location"), "/login");
  }
  // Hex digits in either case are the same MAC.
  EXPECT_FALSE(pass(*p.gate, withSession("/api/status", upper)).answered);

  // Valid up to the second before its expiry, refused from that second on.
  p.clock.Advance(std::chrono::hours(24 * 30) - 1s);
  EXPECT_FALSE(pass(*p.gate, withSession("/api/status", good)).answered);
  p.clock.Advance(1s);
  EXPECT_EQ(pass(*p.gate, withSession("/api/status", good)).res.status, 401);
  auto html = pass(*p.gate, withSession("/", good, "text/html"));
  EXPECT_EQ(html.res.status, 302);
}

TEST(AuthGateTest, SessionSecretIsPrivateSharedAndTiedToTheHash) {
  passwordGate p;
  const std::string session = p.login();
  struct stat st {};
  ASSERT_EQ(::stat((p.dir / "state").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string secretPath = p.dir / "state/serve-session-secret";
  ASSERT_EQ(::stat(secretPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto before = fileutil::ReadFile(secretPath);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 65u);

  // A restart over the same folder and hash keeps the session; a new hash ends it.
  auto again = p.make(p.hash);
  EXPECT_FALSE(pass(*again, withSession("/api/status", session)).answered);
  // The password is the same, but cheapHash draws a new salt, so the hash differs and the old
  // session must end.
  auto rehashed = p.make(cheapHash(kPassword));
  EXPECT_EQ(pass(*rehashed, withSession("/api/status", session)).res.status, 401);
  // The secret file is unchanged, so it was the hash that ended the session and not a new secret.
  EXPECT_EQ(fileutil::ReadFile(secretPath).value(), *before);

  // A session signed elsewhere (another state folder, same hash) is not accepted here.
  testsupport::TempDir other("kestovan-gate-other-");
  auto elsewhere = authGate::New(
      {.mode = "password", .passwordHash = p.hash, .stateDir = other.path(), .clock = &p.clock});
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(pass(**elsewhere, withSession("/api/status", session)).res.status, 401);

  // Servers starting together over a fresh folder agree on one secret.
  testsupport::TempDir fresh("kestovan-gate-race-");
  // Sized before the threads start: each writes its own element, and the vector must not move
  // meanwhile.
  std::vector<std::unique_ptr<authGate>> gates(4);
  {
    // The threads are joined where this block ends, so the checks after it read finished slots. A
    // failed start leaves its slot null, which is asserted there on the main thread.
    std::vector<std::jthread> starts;
    for (auto& g : gates) {
      starts.emplace_back([&] {
        auto made = authGate::New({.mode = "password",
                                   .passwordHash = p.hash,
                                   .stateDir = fresh / "state",
                                   .clock = &p.clock});
        if (made) g = std::move(*made);
      });
    }
  }
  for (auto& g : gates) ASSERT_NE(g, nullptr);
  const std::string shared = p.login(*gates[0]);
  for (auto& g : gates) EXPECT_FALSE(pass(*g, withSession("/api/status", shared)).answered);

  // A secret others can read, or a damaged one, stops the start instead of being trusted.
  ASSERT_EQ(::chmod(secretPath.c_str(), 0644), 0);
  auto loose =
      authGate::New({.mode = "password", .passwordHash = p.hash, .stateDir = p.dir / "state"});
  ASSERT_FALSE(loose);
  EXPECT_NE(loose.error().Message().find("readable or writable by other users"), std::string::npos)
      << loose.error().Message();
  // The mode is put right again so that the next start can fail on the content alone.
  ASSERT_EQ(::chmod(secretPath.c_str(), 0600), 0);
  // The call returns an error value that is true on failure, hence ASSERT_FALSE for a write that
  // must succeed.
  ASSERT_FALSE(fileutil::AtomicWriteFile(base::Background(), secretPath, "short\n", 0600));
  auto damaged =
      authGate::New({.mode = "password", .passwordHash = p.hash, .stateDir = p.dir / "state"});
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().Message().find("is damaged"), std::string::npos);
}

// The rows differ in whose word counts for the client address. Without a proxy the X-Forwarded-For
// header is ignored, so changing it gains no new window; behind one the rightmost address counts,
// and the part the client wrote in front of it does not.
TEST(AuthGateTest, SixthLoginInAWindowIsRefused) {
  struct {
    bool behindProxy;
    bool forgeRotating;  // a different X-Forwarded-For of the client's own each time
  } cases[] = {{false, true}, {true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "behindProxy=" << c.behindProxy);
    passwordGate p;
    auto g = p.make(p.hash, c.behindProxy);
    const auto attempt = [&](int i, std::string_view password, std::string client = "10.0.0.1") {
      std::vector<std::pair<std::string, std::string>> h;
      // Behind the proxy the client's own header comes first and the proxy adds the real address.
      if (c.forgeRotating) {
        h.emplace_back("X-Forwarded-For",
                       "203.0.113." + std::to_string(i) + (c.behindProxy ? ", " + client : ""));
      }
      Request req = loginPost("password=" + std::string(password), h);
      req.remoteAddr = c.behindProxy ? "127.0.0.1" : client;
      return pass(*g, req).res;
    };
    for (int i = 0; i < 5; i++) EXPECT_EQ(attempt(i, "wrong").status, 401) << i;
    // The password is right this time, so the 429 shows that the limit holds before a correct
    // password can help.
    Response sixth = attempt(5, "correct+horse");
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(sixth.body, "Too many attempts. Please wait a minute.\n");
    EXPECT_EQ(setCookie(sixth, "kestovan_session"), "");
    // Another client has its own window.
    EXPECT_EQ(attempt(6, "correct+horse", "10.0.0.2").status, 302);
    // The window is fixed: refusals count, and it ends only more than 60 s after its start.
    p.clock.Advance(60s);
    EXPECT_EQ(attempt(7, "correct+horse").status, 429);
    p.clock.Advance(1s);
    // Now 61 seconds after the first attempt. Had the refusal at 60 seconds extended the window or
    // opened a new one, this login would be refused as well.
    EXPECT_EQ(attempt(8, "correct+horse").status, 302);
  }
}

// A TLS connection is enough by itself, even when the header says "http". X-Forwarded-Proto counts
// just behind a proxy, in any letter case, and a missing header counts as not secure.
TEST(AuthGateTest, SecureCookiesOnlyOverTLSOrATrustedProxy) {
  struct {
    bool tls, behindProxy;
    std::string proto;
    bool secure;
  } cases[] = {
      {false, false, "", false},    {true, false, "", true},      {false, false, "https", false},
      {false, true, "HTTPS", true}, {false, true, "http", false}, {false, true, "", false},
      {true, true, "http", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tls << c.behindProxy << c.proto);
    auto g = authGate::New({.mode = "token", .token = "s3cret", .behindProxy = c.behindProxy});
    ASSERT_TRUE(g);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.proto.empty()) h.emplace_back("X-Forwarded-Proto", c.proto);
    Request req = request("GET", "/?token=s3cret", h);
    req.tls = c.tls;
    auto r = pass(**g, req);
    ASSERT_EQ(r.res.status, 302);
    EXPECT_EQ(setCookie(r.res, "kestovan_token").find("; Secure") != std::string::npos, c.secure);
  }
}

TEST(AuthGateTest, NoGateOnlyForLoopbackHostNames) {
  auto g = authGate::New({.mode = "none"});
  ASSERT_TRUE(g);
  struct {
    std::optional<std::string> host;
    bool allowed;
  } cases[] = {
      {"localhost:8080", true},
      {"LocalHost", true},
      {"127.0.0.1:1", true},
      {"127.9.8.7", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil", false},
      {"0.0.0.0:8080", false},
      {"192.168.1.2:80", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)"));
    Request req = request("GET", "/api/status");
    // Removes the loopback Host that request() adds, which would stand beside the one under test.
    req.headers.clear();
    if (c.host) req.headers.emplace_back("Host", *c.host);
    auto r = pass(**g, req);
    EXPECT_EQ(r.answered, !c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(r.res.status, 403);
      EXPECT_EQ(r.res.body, "host not allowed\n");
    }
  }
}

}  // namespace
}  // namespace kestovan::serve
