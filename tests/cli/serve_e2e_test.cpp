// "serve" as a user starts it: the real program on 127.0.0.1 in front of the scripted vendor,
// its banner, its port and pid files, the page and the event stream behind the token and password
// gates as a browser (or another site's page) reaches them over raw HTTP, the stop on SIGTERM;
// and the refusals that leave no file behind.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "serve_harness.h"

namespace kestovan::clitest {
namespace {

class ServeE2ETest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    StartVendor(R"({"/v1/chat/completions": []})");
  }
};

TEST_F(ServeE2ETest, ServesUntilTerminatedAndRemovesItsFiles) {
  const std::string port_file = dir_ / "p", pid_file = dir_ / "q", token_file = dir_ / "t";
  std::ofstream(token_file) << "shared-secret\n";
  CliProcess proc = Start({"serve", "--addr", "127.0.0.1:0", "--port-file", port_file, "--pid-file",
                           pid_file, "--auth", "token", "--token-file", token_file});
  const std::string port_line = serveWaitForLine(port_file);
  ASSERT_TRUE(port_line.starts_with("127.0.0.1:")) << port_line << FileText(ErrPath(proc));
  const std::string addr = port_line.substr(0, port_line.size() - 1);
  const int port = std::stoi(addr.substr(addr.find(':') + 1));
  EXPECT_GT(port, 0);
  EXPECT_EQ(serveWaitForLine(pid_file), std::to_string(proc.pid) + "\n");
  EXPECT_EQ(serveModeOf(port_file), 0600u);
  EXPECT_EQ(serveModeOf(pid_file), 0600u);

  // The token link becomes a cookie and a clean address; the page and the stream open with it.
  const serveAnswer link = serveCall(port, "GET", "/?token=shared-secret&x=1");
  EXPECT_EQ(link.status, 302) << link.head;
  EXPECT_EQ(link.header("Location"), "/?x=1");
  EXPECT_EQ(link.cookies(), std::vector<std::string>{"kestovan_token=shared-secret"});
  const std::string cookie = "Cookie: kestovan_token=shared-secret\r\n";
  const serveAnswer page = serveCall(port, "GET", "/", cookie);
  EXPECT_EQ(page.status, 200) << page.head;
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("\"auto\""), std::string::npos);
  EXPECT_EQ(page.body.find("__LANG__"), std::string::npos);
  const std::string stream = serveStreamUntil(port, cookie, ": connected\n\n");
  EXPECT_TRUE(stream.starts_with("HTTP/1.1 200 OK\r\n")) << stream;
  EXPECT_NE(stream.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << stream;
  EXPECT_NE(stream.find(": connected\n\n"), std::string::npos) << stream;

  // Without the token, or with a wrong one, nothing is served.
  struct Case {
    std::string method, target, headers;
  };
  const Case refused[] = {
      {"GET", "/?token=guess", ""},
      {"GET", "/events", ""},
      {"GET", "/status", "Cookie: kestovan_token=shared-secreT\r\n"},
      {"GET", "/", "Cookie: kestovan_token=shared-secret-and-more\r\n"},
      {"POST", "/submit", "Content-Type: application/json\r\n"},
  };
  for (const auto& c : refused) {
    // A GET carries no body (one with a body is refused before the gate).
    const serveAnswer a =
        serveCall(port, c.method, c.target, c.headers, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(a.status, 401) << c.method << " " << c.target << " " << c.headers;
    EXPECT_EQ(a.body, "Unauthorized\n");
  }

  // The banner is written before the server runs; the request proves it is complete.
  const std::string out = FileText(OutPath(proc));
  EXPECT_TRUE(
      InOrder(out, {"kestovan serve \u2014 ", " on http://" + addr + "\n", "  auth: token\n",
                    "  share: http://" + addr + "/ (token in " + token_file + ")\n"}))
      << out;
  EXPECT_EQ(out.find("shared-secret"), std::string::npos);

  ASSERT_EQ(kill(proc.pid, SIGTERM), 0);
  CliResult r = Wait(proc, 60000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(fs::exists(port_file));
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_EQ(r.err.find("shared-secret"), std::string::npos) << r.err;
}

// The signals are taken from the start: a termination while the balance query waits (the
// vendor never answers it) ends the query and the run at once, well before the query's own
// 12 s limit, cleanly and without files left.
TEST_F(ServeE2ETest, TerminationDuringTheStartStopsAtOnce) {
  StartVendor(R"({"/v1/chat/completions": [], "/balance": [{"json": {}, "stall": true}]})");
  std::ofstream(fs::path(home()) / "config.toml", std::ios::app)
      << "balance_url = \"http://127.0.0.1:" << vendor_->port() << "/balance\"\n";
  const std::string port_file = dir_ / "p", pid_file = dir_ / "q";
  CliProcess proc =
      Start({"serve", "--addr", "127.0.0.1:0", "--port-file", port_file, "--pid-file", pid_file});
  ASSERT_FALSE(serveWaitForLine(port_file).empty()) << FileText(ErrPath(proc));
  bool asked = false;
  for (int waited = 0; waited < 60000 && !asked; waited += 10) {
    asked = FileText(dir_ / "requests.jsonl").find("/balance") != std::string::npos;
    if (!asked) poll(nullptr, 0, 10);
  }
  ASSERT_TRUE(asked) << FileText(ErrPath(proc));

  ASSERT_EQ(kill(proc.pid, SIGTERM), 0);
  CliResult r = Wait(proc, 8000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err.find("balance"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(port_file));
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(ServeE2ETest, HashPasswordPrintsOneBcryptLine) {
  CliResult r = Cli({"serve", "--hash-password", "--password", "x"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("$2b$12$")) << r.out;
  EXPECT_EQ(r.out.size(), 61u) << r.out;  // 60 characters and the line feed
  EXPECT_EQ(r.err, "");
}

// The password form: HTML requests are sent to the login with their address saved, others are
// refused; the right password gives a session cookie and the saved address; forged or missing
// cookies are refused; the sixth login of a minute is refused even when right, and a forged
// "X-Forwarded-For" (no proxy is trusted) does not start a new count.
TEST_F(ServeE2ETest, PasswordLoginFlow) {
  std::ofstream(dir_ / "pw") << "correct horse\n";
  serveRun run = StartServe({"--auth", "password", "--password-file", dir_ / "pw"});
  ASSERT_GT(run.port, 0);
  const int port = run.port;

  const serveAnswer html = serveCall(port, "GET", "/history?a=1", "Accept: text/html\r\n");
  EXPECT_EQ(html.status, 302) << html.head;
  EXPECT_EQ(html.header("Location"), "/login");
  EXPECT_EQ(html.cookies(), std::vector<std::string>{"kestovan_redirect=/history?a=1"});
  for (std::string target : {"/history?a=1", "/events", "/status"}) {
    EXPECT_EQ(serveCall(port, "GET", target, "Accept: */*\r\n").status, 401) << target;
  }
  const serveAnswer login = serveCall(port, "GET", "/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("name=\"password\""), std::string::npos);

  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const serveAnswer wrong = serveCall(port, "POST", "/login", form, "password=guess");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("Invalid password."), std::string::npos);
  const serveAnswer right =
      serveCall(port, "POST", "/login", form + "Cookie: kestovan_redirect=/history?a=1\r\n",
                "password=correct+horse");
  EXPECT_EQ(right.status, 302) << right.head << right.body;
  EXPECT_EQ(right.header("Location"), "/history?a=1");
  std::string session;
  for (const auto& c : right.cookies()) {
    if (c.starts_with("kestovan_session=")) session = c;
  }
  ASSERT_FALSE(session.empty()) << right.head;

  const serveAnswer status = serveCall(port, "GET", "/status", "Cookie: " + session + "\r\n");
  EXPECT_EQ(status.status, 200) << status.head;
  EXPECT_EQ(status.header("Content-Type"), "application/json");
  EXPECT_TRUE(serveStreamUntil(port, "Cookie: " + session + "\r\n", ": connected\n\n")
                  .find(": connected\n\n") != std::string::npos);
  // A changed expiry breaks the signature; a cut MAC and a made-up value are refused too.
  const std::string value = session.substr(session.find('=') + 1);
  const std::string forged[] = {
      "9" + value,
      value.substr(0, value.size() - 2),
      "4102444800|nonce." + std::string(64, 'a'),
  };
  for (const auto& f : forged) {
    EXPECT_EQ(serveCall(port, "GET", "/status", "Cookie: kestovan_session=" + f + "\r\n").status,
              401)
        << f;
  }

  // Two attempts so far; three more are taken, the sixth is refused although it is right.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(serveCall(port, "POST", "/login", form, "password=guess").status, 401);
  }
  const serveAnswer limited = serveCall(
      port, "POST", "/login", form + "X-Forwarded-For: 203.0.113.9\r\n", "password=correct+horse");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "Too many attempts. Please wait a minute.\n");
  StopServe(run);
}

// Another page served from a second loopback origin may post to the server, which a gate of
// mode "none" lets through: a form or text post (the kinds a page can send without asking) is
// refused before it reaches the session, so the model is never asked. A foreign Host name (a
// rebound DNS name) is refused as well, and the page shows the configured language.
TEST_F(ServeE2ETest, ModeNoneRefusesOtherSitesPosts) {
  std::ofstream(fs::path(home()) / "config.toml", std::ios::app)
      << "\n[desktop]\nlanguage = \"zh\"\n";
  serveRun run = StartServe({"--auth", "none"});
  ASSERT_GT(run.port, 0);
  const int port = run.port;
  const std::string origin = "Origin: http://127.0.0.2:8000\r\n";
  const std::string kinds[] = {"text/plain", "application/x-www-form-urlencoded",
                               "multipart/form-data; boundary=x"};
  for (const auto& kind : kinds) {
    const serveAnswer a =
        serveCall(port, "POST", "/submit", origin + "Content-Type: " + kind + "\r\n",
                  R"({"input":"hello from elsewhere"})");
    EXPECT_EQ(a.status, 415) << kind;
    EXPECT_EQ(a.body, "Content-Type must be application/json\n");
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "");
  }
  const serveAnswer foreign = serveParse(
      serveRequest(port, "GET / HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "host not allowed\n");
  const serveAnswer page = serveCall(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("\"zh\""), std::string::npos);
  EXPECT_EQ(page.header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  // A JSON post carried in the body of a GET (which the HTTP library does not read) is refused
  // with the GET, never served as a second request.
  const std::string hidden =
      "POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 17\r\n\r\n{\"input\":\"hello\"}";
  const std::string smuggled =
      serveRequest(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(hidden.size()) + "\r\n\r\n" + hidden);
  EXPECT_TRUE(smuggled.starts_with("HTTP/1.1 400 ")) << smuggled;
  EXPECT_EQ(smuggled.find("HTTP/1.1 ", 1), std::string::npos) << smuggled;
  EXPECT_EQ(ModelRequests().find("chat/completions"), std::string::npos) << ModelRequests();
  // The same post as JSON, as the page sends it, reaches the model.
  const serveAnswer json = serveCall(port, "POST", "/submit", "Content-Type: application/json\r\n",
                                     R"({"input":"hello"})");
  EXPECT_EQ(json.status, 202) << json.head << json.body;
  bool asked = false;
  for (int waited = 0; waited < 60000 && !asked; waited += 10) {
    asked = ModelRequests().find("chat/completions") != std::string::npos;
    if (!asked) poll(nullptr, 0, 10);
  }
  EXPECT_TRUE(asked);
  StopServe(run);
}

TEST_F(ServeE2ETest, BadInputLeavesNoPortOrPidFile) {
  const std::string port_file = dir_ / "p", pid_file = dir_ / "q";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"--auth", "basic"},
       1,
       "error: auth mode must be none, token, or password, got \"basic\"\n"},
      {{"--addr", "0.0.0.0:0"},
       1,
       "error: auth mode none serves only a loopback address (127.0.0.1, ::1 or localhost), got "
       "\"0.0.0.0:0\"; use --auth token or --auth password\n"},
      {{"--addr", "0.0.0.0:0", "--auth", "none"},
       1,
       "error: auth mode none serves only a loopback address (127.0.0.1, ::1 or localhost), got "
       "\"0.0.0.0:0\"; use --auth token or --auth password\n"},
      {{"--auth", "password"},
       1,
       "error: auth mode password requires --password or serve.password_hash\n"},
      {{"--profile", "fast"},
       2,
       "error: unknown runtime profile \"fast\" (want economy, balanced, or delivery)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"serve", "--port-file", port_file, "--pid-file", pid_file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = Cli(args);
    EXPECT_EQ(r.exit_code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(port_file)) << c.err;
    EXPECT_FALSE(fs::exists(pid_file)) << c.err;
  }
}

}  // namespace
}  // namespace kestovan::clitest
