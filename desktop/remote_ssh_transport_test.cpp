// The system OpenSSH transport against a recording fake `ssh` the test writes: a shell script
// that records its arguments and environment, prints a server-key debug line on standard error
// and then acts as its mode file says. The pure pieces (command line, environment, budget,
// classification, the client search) are checked as tables.
#include "desktop/remote_ssh_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "desktop/workbench_ssh.h"
#include "proc/process.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<std::string> fixedArgs() {
  return {"-T",
          "-o",
          "RequestTTY=no",
          "-o",
          "StrictHostKeyChecking=ask",
          "-o",
          "ClearAllForwardings=yes",
          "-o",
          "SendEnv=-*",
          "-o",
          "LogLevel=DEBUG",
          "-o",
          "PermitLocalCommand=no",
          "-o",
          "RemoteCommand=none"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const RemoteSSHConnectionFailure* failureOf(const base::Error& err) {
  return base::As<RemoteSSHConnectionFailure>(err);
}

// ---- command line ----

TEST(RemoteSSHArgs, ConfiguredAndDirectCommandLines) {
  const std::vector<std::string> words = {"kestovan", "remote", "attach-workspace", "--stdio"};
  RemoteSSHTransportFactory f;

  auto devbox = f.configuredArgs("devbox", "dev", 2222, "/keys/id", "jump@bastion");
  ASSERT_TRUE(devbox) << devbox.error().Message();
  EXPECT_EQ(*devbox, concat(concat(fixedArgs(), {"-l", "dev", "-p", "2222", "-i", "/keys/id", "-J",
                                                 "jump@bastion", "--", "devbox"}),
                            words));

  // Port 0 and no user: neither "-l" nor "-p"; a configuration file comes first.
  f.ConfigPath = "/home/u/.ssh/config";
  auto bare = f.configuredArgs("devbox", "", 0, "", "");
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(
      *bare,
      concat(concat(concat({"-F", "/home/u/.ssh/config"}, fixedArgs()), {"--", "devbox"}), words));

  // Direct mode never gives "-F"; an IPv6 host goes without brackets.
  auto direct = f.directArgs("alice@[2001:DB8::1]", 22, "", "j1,b@j2:2200");
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(*direct, concat(concat(fixedArgs(), {"-l", "alice", "-p", "22", "-J", "j1,b@j2:2200",
                                                 "--", "2001:db8::1"}),
                            words));
  // A zoned IPv6 host names an interface of this machine: refused.
  EXPECT_FALSE(f.directArgs("alice@[fe80::1%eth0]", 22, "", ""));
}

TEST(RemoteSSHArgs, RemoteProgramQuoting) {
  struct Case {
    std::string binary;
    std::string word;  // empty: fails with err
    std::string err;
  };
  const Case cases[] = {
      {"", "kestovan", ""},
      {"  kestovan ", "kestovan", ""},
      {"/opt/kestovan bin/kestovan", "'/opt/kestovan bin/kestovan'", ""},
      {"/opt/it's/kestovan", "'/opt/it'\\''s/kestovan'", ""},
      {"opt/kestovan", "", "remote Workbench binary must be an absolute POSIX path"},
      {"/opt/../kestovan", "", "remote Workbench binary must be an absolute POSIX path"},
      {"/opt//kestovan", "", "remote Workbench binary must be an absolute POSIX path"},
      {"/opt/kest\novan", "", "remote Workbench binary path contains control characters"},
      {std::string("/opt/k\0v", 8), "", "remote Workbench binary path contains control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary);
    auto words = workbenchCommand(c.binary);
    if (c.word.empty()) {
      ASSERT_FALSE(words);
      EXPECT_EQ(words.error().Message(), c.err);
      // The same error from the command line builders, before anything starts.
      RemoteSSHTransportFactory f{.WorkbenchBinary = c.binary};
      auto args = f.configuredArgs("devbox", "", 0, "", "");
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error().Message(), c.err);
    } else {
      ASSERT_TRUE(words) << words.error().Message();
      EXPECT_THAT(*words, ElementsAre(c.word, "remote", "attach-workspace", "--stdio"));
    }
  }
}

TEST(RemoteSSHArgs, RefusedValues) {
  RemoteSSHTransportFactory f;
  struct Case {
    std::string name;
    base::Result<std::vector<std::string>> got;
    std::string err;
  };
  const Case cases[] = {
      {"direct port 0", f.directArgs("a@host", 0, "", ""),
       "remote SSH port must be between 1 and 65535"},
      {"direct port high", f.directArgs("a@host", 65536, "", ""),
       "remote SSH port must be between 1 and 65535"},
      {"config port negative", f.configuredArgs("devbox", "", -1, "", ""),
       "remote SSH port must be between 1 and 65535"},
      {"identity file blank", f.configuredArgs("devbox", "", 0, "/keys/id ", ""),
       "remote SSH identity file is invalid"},
      {"identity file leading blank", f.directArgs("a@host", 22, " /keys/id", ""),
       "remote SSH identity file is invalid"},
      {"jump line feed", f.configuredArgs("devbox", "", 0, "", "jump\nhost"),
       "remote SSH ProxyJump is invalid"},
      {"jump carriage return", f.directArgs("a@host", 22, "", "jump\r"),
       "remote SSH ProxyJump is invalid"},
      {"jump option", f.configuredArgs("devbox", "", 0, "", "-oProxyCommand=x"),
       "remote SSH ProxyJump is invalid"},
      {"second hop option", f.directArgs("a@host", 22, "", "jump,-oProxyCommand=x"),
       "remote SSH ProxyJump is invalid"},
      {"empty hop", f.directArgs("a@host", 22, "", "jump,,other"),
       "remote SSH ProxyJump is invalid"},
      {"user dash", f.configuredArgs("devbox", "-oProxyCommand=x", 0, "", ""),
       "remote SSH username is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message(), c.err);
  }
  // An alias that could be taken for an option never reaches the command line.
  EXPECT_FALSE(f.configuredArgs("-oProxyCommand=x", "", 0, "", ""));
}

// ---- environment ----

TEST(RemoteSSHEnvironment, AllowListKeepsOrderAndSpelling) {
  const std::vector<std::string> in = {
      "ORCALUME_API_KEY=sk-secret",
      "LC_ALL=C.UTF-8",
      "Path=/usr/bin",
      "HOME=/home/u",
      "DISPLAY=:0",
      "NOEQUALS",
      "lc_ctype=x",
      "SSH_AUTH_SOCK=/agent",
      "GH_TOKEN=t",
      "TMPDIR=/tmp",
      "LANGUAGE=de",
      "SystemRoot=C:\\Windows",
  };
  EXPECT_THAT(sanitizeRemoteSSHEnvironment(in),
              ElementsAre("LC_ALL=C.UTF-8", "Path=/usr/bin", "HOME=/home/u", "lc_ctype=x",
                          "SSH_AUTH_SOCK=/agent", "TMPDIR=/tmp", "SystemRoot=C:\\Windows"));
}

TEST(RemoteSSHEnvironment, MergeReplacesEveryCaseOfTheNameAndAppends) {
  const std::vector<std::string> env = {"DISPLAY=:0", "HOME=/h", "display=:1", "SSH_ASKPASS=old",
                                        "PATH=/bin"};
  EXPECT_THAT(
      mergeRemoteSSHEnvironment(env, {"SSH_ASKPASS=/opt/desktop", "DISPLAY=kestovan-askpass"}),
      ElementsAre("HOME=/h", "PATH=/bin", "SSH_ASKPASS=/opt/desktop", "DISPLAY=kestovan-askpass"));
}

// ---- standard error budget ----

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(RemoteSSHStderr, KeepsHeadAndTailWithinTheBudget) {
  const std::string all = pattern(100000);
  // Whole, in uneven chunks, and in chunks larger than the tail budget: the same result.
  for (size_t chunk : {size_t{100000}, size_t{1}, size_t{997}, size_t{40000}}) {
    SCOPED_TRACE(chunk);
    boundedRemoteSSHStderr capture;
    for (size_t at = 0; at < all.size(); at += chunk) capture.Write(all.substr(at, chunk));
    auto snap = capture.snapshot();
    EXPECT_EQ(snap.Total, 100000u);
    EXPECT_TRUE(snap.Truncated);
    ASSERT_EQ(snap.Bytes.size(), 65536u);
    EXPECT_EQ(snap.Bytes.substr(0, 32768), all.substr(0, 32768));
    EXPECT_EQ(snap.Bytes.substr(32768), all.substr(100000 - 32768));
  }
  // An odd budget: the head takes the larger half; under the budget nothing is dropped.
  boundedRemoteSSHStderr small(5);
  small.Write("ab");
  EXPECT_EQ(small.snapshot().Bytes, "ab");
  EXPECT_FALSE(small.snapshot().Truncated);
  small.Write("cdefg");
  small.Write("h");
  auto snap = small.snapshot();
  EXPECT_EQ(snap.Bytes, "abcgh");
  EXPECT_EQ(snap.Total, 8u);
  EXPECT_TRUE(snap.Truncated);
}

// ---- classification ----

TEST(RemoteSSHClassification, Exits) {
  const base::Error cancelled = base::NewError("context canceled");
  struct Case {
    std::string stderrText;
    bool bootstrap;
    base::Error ctxErr;
    std::string code, stage, message;
    bool retryable;
  };
  const Case cases[] = {
      {"Permission denied (publickey).\n",
       false,
       {},
       "AUTH_FAILED",
       "authentication",
       "SSH authentication failed.",
       true},
      {"WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!\nPermission denied\n",
       false,
       {},
       "HOST_KEY_CHANGED",
       "host_key",
       "The SSH Host key changed. Verify and repair known_hosts before reconnecting.",
       false},
      {"Offending ECDSA key in /h/.ssh/known_hosts:3\n",
       true,
       {},
       "HOST_KEY_CHANGED",
       "host_key",
       "The SSH Host key changed. Verify and repair known_hosts before reconnecting.",
       false},
      {"bash: kestovan: command not found\n",
       false,
       {},
       "CLI_NOT_FOUND",
       "bootstrap",
       "The Kestovan CLI was not found on the remote Host.",
       false},
      {"bash: kestovan: command not found\n",
       true,
       {},
       "TRANSPORT_LOST",
       "transport",
       "The SSH transport closed before Remote completed.",
       true},
      {"sh: 1: /opt/kestovan: not found\n",
       false,
       {},
       "CLI_NOT_FOUND",
       "bootstrap",
       "The Kestovan CLI was not found on the remote Host.",
       false},
      {"unknown remote subcommand \"attach-workspace\"\n",
       false,
       {},
       "CLI_NOT_FOUND",
       "bootstrap",
       "The Kestovan CLI was not found on the remote Host.",
       false},
      {"Received disconnect: Too many authentication failures\n", false, cancelled, "AUTH_FAILED",
       "authentication", "SSH authentication failed.", true},
      {"Connection reset by peer\n", false, cancelled, "TRANSPORT_LOST", "transport",
       "The SSH connection was cancelled or timed out.", true},
      {"",
       false,
       {},
       "TRANSPORT_LOST",
       "transport",
       "The SSH transport closed before Remote completed.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderrText);
    base::Error err = classifyRemoteSSHExit(c.stderrText, c.bootstrap, c.ctxErr);
    const auto* f = failureOf(err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code, c.code);
    EXPECT_EQ(f->Stage, c.stage);
    EXPECT_EQ(f->Retryable, c.retryable);
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(RemoteSSHClassification, Starts) {
  struct Case {
    base::Error err;
    std::string code, message;
  };
  const Case cases[] = {
      {base::WrapError("OpenSSH process isolation is unavailable",
                       {ErrRemoteSSHIsolationUnavailable}),
       "TRANSPORT_LOST", "Unable to isolate the system OpenSSH process tree safely."},
      {base::Errorf("exec: \"ssh\": {}", proc::ErrNotFound), "CLI_NOT_FOUND",
       "The system OpenSSH client was not found."},
      {base::ErrnoError("spawn /x/ssh", ENOENT), "CLI_NOT_FOUND",
       "The system OpenSSH client was not found."},
      {base::ErrnoError("spawn /x/ssh", EACCES), "CLI_NOT_FOUND",
       "Unable to start the system OpenSSH client."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    base::Error got = classifyRemoteSSHStartFailure(c.err);
    ASSERT_NE(failureOf(got), nullptr);
    EXPECT_EQ(failureOf(got)->Code, c.code);
    EXPECT_EQ(failureOf(got)->Stage, "ssh_start");
    EXPECT_FALSE(failureOf(got)->Retryable);
    EXPECT_EQ(got.Message(), c.message);
  }
}

TEST(RemoteSSHPeerIdentity, ServerKeyLines) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  const std::pair<std::string, Found> cases[] = {
      {"debug1: Connecting\ndebug1: Server host key: ssh-ed25519 SHA256:abcDEF\n",
       std::make_pair(std::string("ssh-ed25519"), std::string("SHA256:abcDEF"))},
      {"debug1: Server host key:   ecdsa-sha2-nistp256\tSHA256:x  extra\r\n",
       std::make_pair(std::string("ecdsa-sha2-nistp256"), std::string("SHA256:x"))},
      {"debug1: Server host key: ssh-rsa MD5:aa:bb\n", std::nullopt},
      {"debug1: Server host key: ssh-ed25519\n", std::nullopt},
      {"debug1: Server host key: \n", std::nullopt},
      {"nothing here\n", std::nullopt},
      // A server's banner line, as the client logs it, cannot name the key: only the client's own
      // line, which begins with the marker, counts.
      {"debug1: kex_exchange_identification: banner line 0: debug1: Server host key: ssh-ed25519 "
       "SHA256:FORGED\ndebug1: Server host key: ssh-ed25519 SHA256:real\n",
       std::make_pair(std::string("ssh-ed25519"), std::string("SHA256:real"))},
      // Only the first line counts, even when a later one would do.
      {"debug1: Server host key: ssh-rsa MD5:aa\ndebug1: Server host key: ssh-ed25519 SHA256:z\n",
       std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseRemoteSSHPeerIdentity(text), want);
  }
}

// ---- finding the client ----

TEST(RemoteSSHExecutable, Search) {
  struct Case {
    std::string name, os, configured;
    std::map<std::string, std::string> env;
    std::vector<std::string> files;  // regular files that exist
    std::optional<std::string> onPath;
    std::string want;
    std::vector<std::string> probed;  // the files probed, in order
  };
  const Case cases[] = {
      {"configured wins",
       "windows",
       "  D:\\tools\\ssh.exe ",
       {{"SystemRoot", "C:\\Windows"}},
       {"C:\\Windows\\System32\\OpenSSH\\ssh.exe"},
       std::nullopt,
       "D:\\tools\\ssh.exe",
       {}},
      {"linux", "linux", "", {}, {}, "/usr/bin/ssh", "ssh", {}},
      {"system root",
       "windows",
       "",
       {{"SystemRoot", "C:\\Windows"}},
       {"C:\\Windows\\System32\\OpenSSH\\ssh.exe"},
       std::nullopt,
       "C:\\Windows\\System32\\OpenSSH\\ssh.exe",
       {"C:\\Windows\\System32\\OpenSSH\\ssh.exe"}},
      {"same root once",
       "windows",
       "",
       {{"SystemRoot", "C:\\Windows"}, {"WINDIR", "c:\\WINDOWS\\"}},
       {},
       std::nullopt,
       "ssh.exe",
       {"C:\\Windows\\System32\\OpenSSH\\ssh.exe"}},
      {"windir second",
       "windows",
       "",
       {{"SystemRoot", "C:\\Windows"}, {"WINDIR", " D:\\Win "}},
       {"D:\\Win\\System32\\OpenSSH\\ssh.exe"},
       std::nullopt,
       "D:\\Win\\System32\\OpenSSH\\ssh.exe",
       {"C:\\Windows\\System32\\OpenSSH\\ssh.exe", "D:\\Win\\System32\\OpenSSH\\ssh.exe"}},
      {"relative root skipped",
       "windows",
       "",
       {{"SystemRoot", "Windows"}, {"WINDIR", ""}},
       {},
       "C:\\Program Files\\OpenSSH\\.\\ssh.exe",
       "C:\\Program Files\\OpenSSH\\ssh.exe",
       {}},
      {"path result not absolute", "windows", "", {}, {}, "ssh.exe", "ssh.exe", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> probed;
    RemoteSSHExecutableProbe probe{
        .lookupEnv = [&](std::string_view n) -> std::optional<std::string> {
          auto it = c.env.find(std::string(n));
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        .isRegularFile =
            [&](const std::string& p) {
              probed.push_back(p);
              return std::find(c.files.begin(), c.files.end(), p) != c.files.end();
            },
        .lookPath = [&](std::string_view) { return c.onPath; },
    };
    auto got = resolveRemoteSSHExecutableForOS(c.os, c.configured, probe);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(probed, c.probed);
  }
  auto nul = resolveRemoteSSHExecutableForOS("windows", std::string("ssh\0.exe", 8), {});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "invalid OpenSSH executable path");
}

// ---- the transport against a fake client ----

// The fake client. It records its arguments and environment beside itself, writes the server-key
// line to standard error and then follows the word in the file "mode".
constexpr std::string_view kFakeSSH = R"sh(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$@" > "$d/argv"
env > "$d/env"
echo "debug1: Server host key: ssh-ed25519 SHA256:fakeKeyFingerprint" >&2
case "$(cat "$d/mode")" in
  echo) echo ready; cat ;;
  clean) echo out; exit 0 ;;
  auth) echo "Permission denied (publickey)." >&2; exit 255 ;;
  hostkey) printf 'WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!\nPermission denied\n' >&2
    exit 255 ;;
  notfound) echo "bash: kestovan: command not found" >&2; exit 127 ;;
  late) echo hello; read line; echo "bash: kestovan: command not found" >&2; exit 127 ;;
  flood) i=0; while [ $i -lt 1000 ]; do
      echo "debug3: 0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890" >&2
      i=$((i+1)); done; exit 0 ;;
  hang) sleep 1000 & echo $! > "$d/child"; echo $$ > "$d/pid"; echo up; wait ;;
esac
)sh";

class RemoteSSHTransportTest : public ::testing::Test {
 protected:
  RemoteSSHTransportTest()
      : env_({{"PATH", bin() + ":/usr/bin:/bin"},
              {"HOME", dir_.path()},
              {"LC_ALL", "C"},
              {"ORCALUME_API_KEY", "sk-never-shown"},
              {"DISPLAY", ":0"},
              {"SSH_AUTH_SOCK", dir_ / "agent"}}) {
    fs::create_directories(bin());
    std::ofstream(bin() + "/ssh") << kFakeSSH;
    fs::permissions(bin() + "/ssh", fs::perms::owner_all);
  }

  std::string bin() const { return dir_ / "bin"; }
  void mode(std::string_view m) { std::ofstream(bin() + "/mode") << m << "\n"; }
  std::string file(std::string_view name) const {
    std::ifstream in(bin() + "/" + std::string(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> lines(std::string_view name) const {
    std::vector<std::string> out;
    std::istringstream in(file(name));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::unique_ptr<RemoteSSHTransport> start(const base::Context& ctx = base::Background(),
                                            RemoteSSHTransportFactory f = {}) {
    auto t = f.StartConfigured(ctx, "devbox", "dev", 2222, "", "");
    EXPECT_TRUE(t) << t.error().Message();
    return t ? std::move(*t) : nullptr;
  }

  // Reads to the end: the bytes and the final error.
  static std::pair<std::string, base::Error> drain(RemoteSSHTransport& t) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = t.Read(buf);
      if (!n) return {out, n.error()};
      if (*n == 0) return {out, {}};
      out.append(buf, *n);
    }
  }
  static std::string readLine(RemoteSSHTransport& t) {
    std::string out;
    char c;
    while (out.empty() || out.back() != '\n') {
      auto n = t.Read(std::span<char>(&c, 1));
      if (!n || *n == 0) break;
      out += c;
    }
    return out;
  }

  testsupport::TempDir dir_{"kestovan-ssh-"};
  base::env::ScopedOverride env_;
};

TEST_F(RemoteSSHTransportTest, CarriesTheStreamWithTheCommandLineAndCleanEnvironment) {
  mode("echo");
  auto t = start();
  ASSERT_TRUE(t);
  EXPECT_EQ(readLine(*t), "ready\n");
  ASSERT_FALSE(t->Write("ping\n"));
  EXPECT_EQ(readLine(*t), "ping\n");

  EXPECT_EQ(lines("argv"), concat(concat(fixedArgs(), {"-l", "dev", "-p", "2222", "--", "devbox"}),
                                  {"kestovan", "remote", "attach-workspace", "--stdio"}));
  const std::string env = file("env");
  EXPECT_THAT(env, HasSubstr("LC_ALL=C\n"));
  EXPECT_THAT(env, HasSubstr("SSH_AUTH_SOCK=" + (dir_ / "agent") + "\n"));
  EXPECT_THAT(env, HasSubstr("HOME=" + dir_.path() + "\n"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("sk-never-shown")));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("DISPLAY=")));

  EXPECT_FALSE(t->Close());
}

TEST_F(RemoteSSHTransportTest, ExitsAreClassifiedAtTheEndOfTheOutput) {
  struct Case {
    std::string mode, code, output;
  };
  const Case cases[] = {
      {"clean", "", "out\n"},
      {"auth", "AUTH_FAILED", ""},
      {"hostkey", "HOST_KEY_CHANGED", ""},
      {"notfound", "CLI_NOT_FOUND", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    mode(c.mode);
    auto t = start();
    ASSERT_TRUE(t);
    auto [out, err] = drain(*t);
    EXPECT_EQ(out, c.output);
    if (c.code.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_NE(failureOf(err), nullptr) << err.Message();
      EXPECT_EQ(failureOf(err)->Code, c.code);
    }
    // Wait gives the same outcome again.
    EXPECT_EQ(t->Wait(), err);
    EXPECT_EQ(t->Diagnostic().Category, c.code.empty() ? "TRANSPORT_LOST" : c.code);
  }
}

// A client that ended before the stream's first frame went out: the write tells why, as the
// read at the end of the output would.
TEST_F(RemoteSSHTransportTest, WriteToAnEndedClientGivesItsClassifiedEnd) {
  mode("auth");
  auto t = start();
  ASSERT_TRUE(t);
  base::Error err;
  for (int i = 0; i < 3000 && !err; ++i) {
    err = t->Write("{}\n");
    if (!err) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(failureOf(err), nullptr) << err.Message();
  EXPECT_EQ(failureOf(err)->Code, "AUTH_FAILED");
  EXPECT_EQ(err.Message(), "SSH authentication failed.");
  // After Close a write is the plain closed-pipe error.
  EXPECT_FALSE(t->Close());
  EXPECT_EQ(failureOf(t->Write("{}\n")), nullptr);
}

TEST_F(RemoteSSHTransportTest, MissingProgramAfterOutputIsALostTransport) {
  mode("late");
  auto t = start();
  ASSERT_TRUE(t);
  EXPECT_EQ(readLine(*t), "hello\n");
  ASSERT_FALSE(t->Write("go\n"));
  auto [out, err] = drain(*t);
  ASSERT_NE(failureOf(err), nullptr) << err.Message();
  EXPECT_EQ(failureOf(err)->Code, "TRANSPORT_LOST");
  EXPECT_EQ(err.Message(), "The SSH transport closed before Remote completed.");
}

TEST_F(RemoteSSHTransportTest, PeerIdentityOnlyAfterTheRemoteSideSpoke) {
  mode("echo");
  auto t = start();
  ASSERT_TRUE(t);
  // The key line is captured before any output was read: still unknown.
  for (int i = 0; i < 1000 && t->Diagnostic().TotalBytes == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(t->Diagnostic().TotalBytes, 0u);
  EXPECT_FALSE(t->PeerIdentity().Known);
  EXPECT_EQ(readLine(*t), "ready\n");
  auto id = t->PeerIdentity();
  EXPECT_TRUE(id.Known);
  EXPECT_EQ(id.Algorithm, "ssh-ed25519");
  EXPECT_EQ(id.Fingerprint, "SHA256:fakeKeyFingerprint");
}

TEST_F(RemoteSSHTransportTest, LongStandardErrorStaysWithinTheBudget) {
  mode("flood");
  auto t = start(base::Background(), RemoteSSHTransportFactory{.StderrLimit = 4096});
  ASSERT_TRUE(t);
  auto [out, err] = drain(*t);
  EXPECT_FALSE(err) << err.Message();
  RemoteSSHDiagnostic d = t->Diagnostic();
  EXPECT_EQ(d.CapturedBytes, 4096u);
  EXPECT_EQ(d.TotalBytes, 63u + 1000u * 100);  // the key line and 1000 lines of 100 bytes
  EXPECT_TRUE(d.Truncated);
}

TEST_F(RemoteSSHTransportTest, StartFailuresAreClassified) {
  RemoteSSHTransportFactory missing{.SSHExecutable = dir_ / "nowhere/ssh"};
  auto t = missing.StartConfigured(base::Background(), "devbox", "", 0, "", "");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "The system OpenSSH client was not found.");

  std::ofstream(dir_ / "plain") << "not a program\n";
  RemoteSSHTransportFactory plain{.SSHExecutable = dir_ / "plain"};
  t = plain.StartConfigured(base::Background(), "devbox", "", 0, "", "");
  ASSERT_FALSE(t);
  ASSERT_NE(failureOf(t.error()), nullptr);
  EXPECT_EQ(failureOf(t.error())->Stage, "ssh_start");

  // Checks come before the start: nothing runs for a bad alias.
  t = missing.StartConfigured(base::Background(), "bad alias", "", 0, "", "");
  ASSERT_FALSE(t);
  EXPECT_EQ(failureOf(t.error()), nullptr);
}

// Waits (bounded) until no process of the group is left running.
bool groupGone(int pgid) {
  for (int i = 0; i < 1000; ++i) {
    auto table = proc::ReadProcessTable();
    bool alive = false;
    auto [from, to] = table.groups.equal_range(pgid);
    for (auto it = from; it != to; ++it) {
      const auto* rec = table.Find(it->second);
      alive = alive || (rec != nullptr && !rec->Ended());
    }
    if (!alive) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(RemoteSSHTransportTest, CloseEndsTheTreeAndWaitingReaders) {
  mode("hang");
  auto t = start();
  ASSERT_TRUE(t);
  EXPECT_EQ(readLine(*t), "up\n");
  const int pgid = t->Pid();
  ASSERT_GT(pgid, 0);

  base::Result<size_t> blocked = size_t{0};
  std::thread reader([&] {
    char buf[16];
    blocked = t->Read(buf);
  });
  EXPECT_FALSE(t->Close());
  reader.join();
  EXPECT_FALSE(blocked);
  EXPECT_FALSE(t->Close());  // twice: nothing more
  EXPECT_TRUE(t->Write("late\n"));

  auto err = t->Wait();
  ASSERT_NE(failureOf(err), nullptr) << err.Message();
  EXPECT_EQ(failureOf(err)->Code, "TRANSPORT_LOST");
  EXPECT_TRUE(groupGone(pgid));
}

TEST_F(RemoteSSHTransportTest, ContextEndKillsTheTree) {
  mode("hang");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto t = start(ctx);
  ASSERT_TRUE(t);
  EXPECT_EQ(readLine(*t), "up\n");
  const int pgid = t->Pid();
  const int child = std::stoi(file("child"));
  cancel();
  auto [out, err] = drain(*t);
  ASSERT_NE(failureOf(err), nullptr) << err.Message();
  EXPECT_EQ(err.Message(), "The SSH connection was cancelled or timed out.");
  EXPECT_TRUE(groupGone(pgid));
  auto rec = proc::ReadProcess(child);
  EXPECT_TRUE(!rec || rec->Ended());
}

TEST_F(RemoteSSHTransportTest, CloseAfterExitLeavesTheOutcome) {
  mode("clean");
  auto t = start();
  ASSERT_TRUE(t);
  auto [out, err] = drain(*t);
  EXPECT_FALSE(err);
  EXPECT_FALSE(t->Close());
  EXPECT_FALSE(t->Wait());
}

// ---- the factory ----

TEST(WorkbenchSSHFactory, RefusesBadInputBeforeAnythingRuns) {
  RemoteAskPassHandler handler = [](const base::Context&, const RemoteAskPassPrompt&) {
    return base::Result<RemoteAskPassAnswer>(RemoteAskPassAnswer{true, ""});
  };
  config::RemoteHostEntry host{.name = "box", .host = "example.com", .port = 22, .user = "dev"};

  auto bad = newWorkbenchSSHFactoryForBinary("bin/kestovan", handler, host);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "remote Workbench binary must be an absolute POSIX path");
  auto noHandler = newWorkbenchSSHFactoryForBinary("", nullptr, host);
  ASSERT_FALSE(noHandler);
  EXPECT_EQ(noHandler.error().Message(), "AskPass handler is required");

  setAskPassHelperPathLookup(
      [] { return base::Result<std::string>(base::Fail(base::NewError("gone"))); });
  auto noHelper = newWorkbenchSSHFactoryForBinary("", handler, host);
  setAskPassHelperPathLookup(nullptr);
  ASSERT_FALSE(noHelper);
  EXPECT_EQ(noHelper.error().Message(), "locate Desktop AskPass helper: gone");

  auto ok = newWorkbenchSSHFactoryForBinary(" /opt/kestovan ", handler, host);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto* f = dynamic_cast<workbenchSSHFactory*>(ok->get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Binary(), "/opt/kestovan");
  EXPECT_TRUE(fs::path(f->HelperPath()).is_absolute());
  // Nothing opened yet: no peer.
  auto id = f->PeerIdentity();
  EXPECT_FALSE(id.Known);
  EXPECT_EQ(id.Fingerprint, "");
}

}  // namespace
}  // namespace kestovan::desktop
