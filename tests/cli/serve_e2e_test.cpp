// "serve" as a user starts it: the real program on 127.0.0.1 in front of the scripted vendor,
// its banner, its port and pid files, a request, and the stop on SIGTERM; and the refusals that
// leave no file behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace kestovan::clitest {
namespace {

// Polls (at most limit_ms) until the file holds a complete line.
std::string serveWaitForLine(const std::string& path, int limit_ms = 60000) {
  for (int waited = 0; waited < limit_ms; waited += 10) {
    std::string text = FileText(path);
    if (!text.empty() && text.back() == '\n') return text;
    poll(nullptr, 0, 10);
  }
  return "";
}

// One HTTP/1.1 request over a plain socket; the whole answer.
std::string serveRequest(int port, std::string_view request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, 30000) > 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

mode_t serveModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class ServeE2ETest : public VendorTest {
 protected:
  void SetUp() override {
    VendorTest::SetUp();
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

  const std::string answer = serveRequest(
      port, "GET /?token=shared-secret HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nnot available in this build\n")) << answer;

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
