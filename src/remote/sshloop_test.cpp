// The SSH loop against sshd and the libssh test server the tests start on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "fileutil/fd.h"
#include "netclient/netclient.h"
#include "remote/libssh_api.h"
#include "remote/sshsession.h"
#include "testsupport/sshd.h"

// Drives sessions end to end over real sockets: a test dials a stream, hands it to a session of a
// running loop, shakes hands, authenticates, and then opens channels or runs commands. The fixture
// shares one loop and one 30-second context among a test's calls, while a call that must expire
// sooner gets a shorter context of its own. Checks that depend on process-wide state, such as
// which libraries are mapped or whether threads can start, run in a spawned copy of the test
// program. Others count the entries of /proc/self/fd to show that closed sessions and ended pumps
// give their descriptors back.
extern char** environ;

namespace kestovan::remote {
namespace {

using namespace std::chrono_literals;
using testsupport::Sshd;

// Copies the stream buffer until it ends instead of asking for a size, which also works for /proc
// files that report size 0. A file that can't be opened gives an empty string, so the caller
// notices at its next check, such as a failing key parse.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives an empty Fd when the connect fails; the socket itself is then closed as fd goes out of
// scope.
fileutil::Fd dialLoopback(int port) {
  fileutil::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

fileutil::Fd dialUnix(const std::string& path) {
  fileutil::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed struct and the limit of one byte less than the array keep sun_path zero-terminated,
  // so the path has to fit in 107 bytes on Linux.
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// A listener on 127.0.0.1 with a free port.
struct Listener {
  fileutil::Fd fd;
  int port = 0;
  // Binds with port 0, so the kernel picks a free port, and getsockname reads it back. The socket
  // is already listening when the constructor returns, so a client can connect before anyone calls
  // accept.
  Listener() {
    fd.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd.get(), 8);
    socklen_t len = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

// Reads until the peer ends its side (or n bytes), with a bound.
std::string readAll(int fd, size_t n = SIZE_MAX) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    // The 10 seconds start again with each chunk: they limit how long the peer may stay silent,
    // not the whole read. On a timeout the data read so far is returned.
    if (poll(&p, 1, 10000) <= 0) break;
    // Never asks for more than is still wanted, so with n = 9 the bytes after the ninth stay in
    // the socket for a later read.
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

// Returns the context by value and the cancel function through keep, so a call can be written
// inline, as in Exec(timeout(5s, &c), ...), while the cancel function lives on in the caller's
// scope.
base::Context timeout(std::chrono::milliseconds d, base::CancelFunc* keep) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  *keep = cancel;
  return ctx;
}

class SshLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loop = SSHLoop::Start();
    ASSERT_TRUE(loop) << loop.error().Message();
    loop_ = *loop;
    // One deadline for the whole test: time spent in an early call is no longer there for the
    // later ones.
    ctx_ = timeout(30s, &cancel_);
  }
  void TearDown() override {
    // loop_ is null when Start failed: the fatal assertion in SetUp skips the test body, but gtest
    // still runs TearDown.
    if (loop_) loop_->Stop();
  }

  // Uses EXPECT because gtest's fatal assertions work only in functions returning void. On failure
  // it records the error and returns null.
  std::shared_ptr<SSHSession> session(fileutil::Fd stream, const std::string& user) {
    SessionOptions o;
    o.User = user;
    o.Host = "127.0.0.1";
    auto s = loop_->NewSession(std::move(stream), o);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  // A session to sshd, handshaken, optionally logged in with the fixture's key.
  std::shared_ptr<SSHSession> connect(const Sshd& sshd, bool login = true) {
    auto s = session(dialLoopback(sshd.Port()), sshd.User());
    auto hk = s->Handshake(ctx_);
    EXPECT_TRUE(hk) << hk.error().Message();
    if (login) {
      auto key = ParsePrivateKey(slurp(sshd.ClientKeyPath()), "");
      EXPECT_TRUE(key) << key.error().Message();
      auto r = s->AuthPublicKey(ctx_, *key);
      // A refused key is not an error but a result with another Outcome, so both the call and its
      // outcome are checked.
      EXPECT_TRUE(r && r->Outcome == AuthOutcome::kSuccess);
    }
    return s;
  }

  std::shared_ptr<SSHLoop> loop_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

TEST(LibsshLibrary, WrongLibraryIsNamed) {
  auto lib = LibsshLibrary::Open("libkestovan-no-such-ssh.so.4");
  ASSERT_FALSE(lib);
  EXPECT_NE(lib.error().Message().find("ssh: cannot load libssh (libkestovan-no-such-ssh.so.4): "),
            std::string::npos)
      << lib.error().Message();
  // The C library is certain to load, so Open gets past loading and fails at the function lookup;
  // the message must name the library and the missing function.
  auto libc = LibsshLibrary::Open("libc.so.6");
  ASSERT_FALSE(libc);
  EXPECT_EQ(libc.error().Message(), "ssh: libc.so.6 has no function ssh_init");
}

// The kernel lists each mapped file by its path in /proc/self/maps, so a loaded library shows up
// by its file name.
bool libsshMapped() { return slurp("/proc/self/maps").find("libssh.so") != std::string::npos; }

// Run by LoadsOnlyWhenTheFirstLoopStarts in a fresh copy of the test program.
TEST(LibsshLibrary, DISABLED_FreshProcessLoadsAtFirstStart) {
  ASSERT_FALSE(LibsshLoadAttempted());
  ASSERT_FALSE(libsshMapped());
  auto loop = SSHLoop::Start();
  ASSERT_TRUE(loop) << loop.error().Message();
  EXPECT_TRUE(LibsshLoadAttempted());
  EXPECT_TRUE(libsshMapped());
}

// Runs one (disabled) test of this program in a fresh copy of it; its wait status.
int runFreshCopy(const std::string& test) {
  // The spawned child resolves this link while it is still a copy of this process, so it runs the
  // same binary whatever argv[0] or the working directory is.
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {self, "--gtest_filter=" + test,
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  // argv holds pointers into the strings of args, so args must stay unchanged until the spawn;
  // envp depends on env in the same way.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The copy checks what is mapped, not leaks: the leak checker of this toolchain can trip over
  // the thread-local storage of a library loaded at run time in a process this short.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Drops an inherited ASAN_OPTIONS so that the one appended below is the sole setting the copy
    // sees.
    if (std::string_view(*e).starts_with("ASAN_OPTIONS=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // The -1 returned on failure can't pass for success: its low seven bits are all set, so
  // WIFEXITED(-1) is false and the callers' check fails.
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

TEST(LibsshLibrary, LoadsOnlyWhenTheFirstLoopStarts) {
  // The name must match the disabled test exactly, because gtest also exits with 0 when a filter
  // selects nothing.
  int status = runFreshCopy("LibsshLibrary.DISABLED_FreshProcessLoadsAtFirstStart");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(SshLoopTest, HandshakeGivesTheHostKeyAndAuthenticationAnswersEachMethod) {
  Sshd sshd;
  auto s = session(dialLoopback(sshd.Port()), sshd.User());
  auto hk = s->Handshake(ctx_);
  ASSERT_TRUE(hk) << hk.error().Message() << sshd.Output();
  EXPECT_EQ(hk->Type, sshd.HostKeyType());
  EXPECT_EQ(base::Base64Encode(hk->Blob), sshd.HostKeyBase64());

  // The "none" method is expected to be refused; its use is that the refusal lists the methods the
  // server would accept.
  auto none = s->AuthNone(ctx_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Outcome, AuthOutcome::kDenied);
  EXPECT_NE(std::find(none->Allowed.begin(), none->Allowed.end(), "publickey"),
            none->Allowed.end());

  // A freshly made key that the server has not been told about. Its denial has to come back as a
  // result and leave the session usable, because the right key is tried next on the same
  // connection.
  std::string other = sshd.Dir() / "other";
  testsupport::MakeKey(other);
  auto wrong = ParsePrivateKey(slurp(other), "");
  ASSERT_TRUE(wrong) << wrong.error().Message();
  auto denied = s->AuthPublicKey(ctx_, *wrong);
  ASSERT_TRUE(denied) << denied.error().Message();
  EXPECT_EQ(denied->Outcome, AuthOutcome::kDenied);

  auto key = ParsePrivateKey(slurp(sshd.ClientKeyPath()), "");
  ASSERT_TRUE(key) << key.error().Message();
  auto ok = s->AuthPublicKey(ctx_, *key);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Outcome, AuthOutcome::kSuccess);
  EXPECT_FALSE(s->Lost().Done());
}

TEST_F(SshLoopTest, AgentAuthenticationOffersTheAgentsKeys) {
  Sshd sshd;
  testsupport::SshAgent agent;
  agent.Add(sshd.ClientKeyPath());
  // Stops after the handshake, so that the login is left to the agent's key.
  auto s = connect(sshd, false);
  fileutil::Fd a = dialUnix(agent.SocketPath());
  ASSERT_TRUE(a);
  auto r = s->AuthAgent(ctx_, std::move(a));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Outcome, AuthOutcome::kSuccess);
}

TEST_F(SshLoopTest, ExecCollectsOutputsExitStatusAndSignal) {
  Sshd sshd;
  auto s = connect(sshd);
  auto r = s->Exec(ctx_, "echo out; echo err >&2; exit 3");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Stdout, "out\n");
  EXPECT_EQ(r->Stderr, "err\n");
  EXPECT_EQ(r->ExitStatus, 3);
  EXPECT_EQ(r->ExitSignal, "");

  // $$ is the remote shell's own process id, so the shell dies from the signal instead of exiting.
  // The signal's name comes without the SIG prefix, and the status must still be non-zero for
  // callers that look at nothing else.
  auto k = s->Exec(ctx_, "kill -KILL $$");
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->ExitSignal, "KILL");
  EXPECT_NE(k->ExitStatus, 0);

  // A caller that stops waiting gets its context's error; the session goes on.
  base::CancelFunc c;
  auto short_ctx = timeout(200ms, &c);
  auto slow = s->Exec(short_ctx, "sleep 2; echo late");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::DeadlineExceeded));
  // The abandoned command is still sleeping on the server; the new result must hold its own output
  // and no trace of "late".
  auto again = s->Exec(ctx_, "echo again");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Stdout, "again\n");
}

TEST_F(SshLoopTest, DirectTcpipCarriesBothWaysAndHalfCloses) {
  Sshd sshd;
  Listener echo;
  // Answers after reading to the end of input, so the client's half-close has to travel through
  // the channel while the other direction stays open for the reply.
  std::jthread server([&] {
    fileutil::Fd c(accept4(echo.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string got = readAll(c.get());
    fileutil::WriteAll(c.get(), "echo:" + got);
  });
  auto s = connect(sshd);
  auto ch = s->OpenDirectTCPIP(ctx_, "127.0.0.1", echo.port);
  ASSERT_TRUE(ch) << ch.error().Message();
  std::string big(3 << 20, 'x');  // beyond one window: flow control both ways
  std::jthread writer([&] {
    fileutil::WriteAll(ch->get(), big);
    shutdown(ch->get(), SHUT_WR);
  });
  std::string back = readAll(ch->get());
  // The 5 is the length of "echo:": 3145728 bytes go out and 3145733 come back.
  EXPECT_EQ(back.size(), big.size() + 5);
  EXPECT_EQ(back, "echo:" + big);
}

TEST_F(SshLoopTest, SftpSubsystemAnswersInit) {
  Sshd sshd;
  auto s = connect(sshd);
  auto ch = s->OpenSubsystem(ctx_, "sftp");
  ASSERT_TRUE(ch) << ch.error().Message();
  // SSH_FXP_INIT (1), version 3.
  const char init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
  // The leading 0 0 0 5 is the big-endian length of what follows, one type byte and four version
  // bytes, so nine bytes are sent in all.
  ASSERT_EQ(fileutil::WriteAll(ch->get(), std::string_view(init, sizeof init)), 0);
  // Asks for nine bytes because the server keeps the channel open after its reply; waiting for the
  // end would run into the read timeout.
  std::string head = readAll(ch->get(), 9);
  ASSERT_EQ(head.size(), 9u);
  EXPECT_EQ(head[4], 2);  // SSH_FXP_VERSION
  EXPECT_EQ(head[8], 3);
}

TEST_F(SshLoopTest, RemoteListenerDeliversConnectionsToTheHandler) {
  Sshd sshd;
  auto s = connect(sshd);
  // Keepalive returns a base::Error, which is false when nothing went wrong, so ASSERT_FALSE here
  // means success. CancelForward follows the same convention.
  ASSERT_FALSE(s->Keepalive(ctx_));  // leaves libssh's global-request slot to be settled
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ForwardedChannel> got;
  s->SetForwardHandler([&](ForwardedChannel fc) {
    fileutil::WriteAll(fc.Stream.get(), "hello from the handler");
    std::lock_guard l(mu);
    // Moving the channel into got keeps its stream open after the handler returns; otherwise fc's
    // destructor would close it.
    got.push_back(std::move(fc));
    cv.notify_all();
  });
  // Port 0 leaves the choice to the server, and the result is the port it chose, which the client
  // then dials.
  auto port = s->ListenForward(ctx_, "127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Message() << sshd.Output();
  ASSERT_GT(*port, 0);
  fileutil::Fd c = dialLoopback(*port);
  ASSERT_TRUE(c);
  EXPECT_EQ(readAll(c.get(), 22), "hello from the handler");
  {
    std::unique_lock l(mu);
    // The handler writes its greeting before it takes the lock, so the client may have read all 22
    // bytes before got is filled.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].DestPort, *port);
    EXPECT_EQ(got[0].OriginHost, "127.0.0.1");
  }
  EXPECT_FALSE(s->CancelForward(ctx_, "127.0.0.1", *port));
  EXPECT_FALSE(s->Keepalive(ctx_));
}

TEST_F(SshLoopTest, KeepaliveSucceedsAndTimesOutOnASilentServer) {
  Sshd sshd;
  auto s = connect(sshd);
  ASSERT_FALSE(s->Keepalive(ctx_));
  ASSERT_FALSE(s->Keepalive(ctx_));
  // The connection stays open but nothing answers, so the next keepalive can end only by its own
  // 300 ms deadline.
  sshd.PauseConnections();
  base::CancelFunc c;
  auto err = s->Keepalive(timeout(300ms, &c));
  sshd.ResumeConnections();
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << (err ? err.Message() : "no error");
  // The loop was never held up: the session still answers.
  EXPECT_FALSE(s->Keepalive(ctx_));
}

TEST_F(SshLoopTest, LostWhenTheServerGoesAway) {
  Sshd sshd;
  auto s = connect(sshd);
  sshd.Stop();
  base::Context lost = s->Lost();
  EXPECT_TRUE(lost.WaitFor(10s) || lost.Done());
  ASSERT_TRUE(lost.Done());
  EXPECT_NE(lost.Cause().Message().find("ssh: "), std::string::npos) << lost.Cause().Message();
  // Once the session is lost, a new call has to fail by itself rather than wait for an answer.
  auto r = s->Exec(ctx_, "true");
  ASSERT_FALSE(r);
}

TEST_F(SshLoopTest, CancelledHandshakeEndsTheSession) {
  Listener silent;  // accepts (in its backlog) and never speaks
  auto s = session(dialLoopback(silent.port), "nobody");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The thread takes its own copy of the cancel function, and its 100 ms delay lets Handshake
  // reach its wait for a server greeting that never comes.
  std::jthread later([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto hk = s->Handshake(ctx);
  ASSERT_FALSE(hk);
  EXPECT_TRUE(base::Is(hk.error(), base::Canceled)) << hk.error().Message();
  EXPECT_TRUE(s->Lost().WaitFor(10s) || s->Lost().Done());
  EXPECT_TRUE(s->Lost().Done());
}

TEST_F(SshLoopTest, JumpRunsASecondSessionOverADirectTcpipChannel) {
  Sshd sshd;
  auto hop = connect(sshd);
  // The server is asked to connect to its own port, so a single sshd plays both the jump host and
  // the target.
  auto ch = hop->OpenDirectTCPIP(ctx_, "127.0.0.1", sshd.Port());
  ASSERT_TRUE(ch) << ch.error().Message();
  auto target = session(std::move(*ch), sshd.User());
  auto hk = target->Handshake(ctx_);
  ASSERT_TRUE(hk) << hk.error().Message();
  auto key = ParsePrivateKey(slurp(sshd.ClientKeyPath()), "");
  ASSERT_TRUE(key);
  auto ok = target->AuthPublicKey(ctx_, *key);
  ASSERT_TRUE(ok && ok->Outcome == AuthOutcome::kSuccess);
  auto r = target->Exec(ctx_, "echo through");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Stdout, "through\n");
  // Closing the hop ends the session over it.
  hop->Close();
  // The hop must already be lost when Close returns, while the target learns of it through the end
  // of its stream and so gets up to 10 seconds.
  EXPECT_TRUE(hop->Lost().Done());
  EXPECT_TRUE(target->Lost().WaitFor(10s) || target->Lost().Done());
}

TEST_F(SshLoopTest, PasswordAndKeyboardInteractive) {
  testsupport::TestServerOptions o;
  // The flag beside each question tells whether the typed answer may be shown: "Code: " is hidden,
  // "Name: " is echoed.
  o.Questions = {{"Code: ", false}, {"Name: ", true}};
  testsupport::SshTestServer server(o);
  auto s = session(dialLoopback(server.Port()), o.User);
  ASSERT_TRUE(s->Handshake(ctx_));
  auto wrong = s->AuthPassword(ctx_, "nope");
  ASSERT_TRUE(wrong) << wrong.error().Message();
  EXPECT_EQ(wrong->Outcome, AuthOutcome::kDenied);
  EXPECT_NE(std::find(wrong->Allowed.begin(), wrong->Allowed.end(), "keyboard-interactive"),
            wrong->Allowed.end());

  std::vector<KeyboardChallenge> rounds;
  auto kbd = s->AuthKeyboardInteractive(
      ctx_, [&](const KeyboardChallenge& ch) -> base::Result<std::vector<std::string>> {
        rounds.push_back(ch);
        // One answer for each question, in the order asked: "1234" for the code and "me" for the
        // name.
        return std::vector<std::string>{"1234", "me"};
      });
  ASSERT_TRUE(kbd) << kbd.error().Message() << server.Output();
  ASSERT_EQ(rounds.size(), 1u);
  ASSERT_EQ(rounds[0].Questions.size(), 2u);
  EXPECT_EQ(rounds[0].Questions[0].Text, "Code: ");
  EXPECT_FALSE(rounds[0].Questions[0].Echo);
  EXPECT_TRUE(rounds[0].Questions[1].Echo);

  // The first session is already authenticated, so the right password needs a new connection.
  auto s2 = session(dialLoopback(server.Port()), o.User);
  ASSERT_TRUE(s2->Handshake(ctx_));
  auto pw = s2->AuthPassword(ctx_, "secret");
  ASSERT_TRUE(pw) << pw.error().Message();
  EXPECT_EQ(pw->Outcome, AuthOutcome::kSuccess);
  auto received = server.Received();
  EXPECT_NE(std::find(received.begin(), received.end(), "password:secret"), received.end());
}

TEST_F(SshLoopTest, KeyboardAnswererErrorEndsTheMethod) {
  testsupport::TestServerOptions o;
  o.Questions = {{"Code: ", false}};
  testsupport::SshTestServer server(o);
  auto s = session(dialLoopback(server.Port()), o.User);
  ASSERT_TRUE(s->Handshake(ctx_));
  auto r = s->AuthKeyboardInteractive(
      ctx_, [](const KeyboardChallenge&) -> base::Result<std::vector<std::string>> {
        return base::Fail(base::NewError("prompt: cancelled"));
      });
  ASSERT_FALSE(r);
  // The answerer's own error must come back unchanged, with no "ssh: " prefix.
  EXPECT_EQ(r.error().Message(), "prompt: cancelled");
}

TEST(PrivateKeys, EncryptedKeyNeedsItsPassphrase) {
  testsupport::TempDir dir;
  std::string path = dir / "enc";
  testsupport::MakeKey(path, "ed25519", "right horse");
  std::string text = slurp(path);
  auto ok = ParsePrivateKey(text, "right horse");
  ASSERT_TRUE(ok) << ok.error().Message();
  std::string pub = slurp(path + ".pub");
  // A .pub file starts with the key type, a space and the base64 blob, so the text before the
  // first space is the type.
  EXPECT_EQ(pub.substr(0, pub.find(' ')), ok->Public().Type);
  EXPECT_NE(pub.find(base::Base64Encode(ok->Public().Blob)), std::string::npos);
  EXPECT_FALSE(ParsePrivateKey(text, "wrong"));
  // A missing passphrase must make parsing fail just as a wrong one does.
  EXPECT_FALSE(ParsePrivateKey(text, ""));
  EXPECT_FALSE(ParsePrivateKey("not a key", ""));

  std::string rsa = dir / "rsa";
  testsupport::MakeKey(rsa, "rsa", "");
  auto r = ParsePrivateKey(slurp(rsa), "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Public().Type, "ssh-rsa");
}

}  // namespace
}  // namespace kestovan::remote

namespace kestovan::remote {
namespace {

// The directory iterator holds a descriptor that it lists too, so the result is one too high each
// time. That cancels out as long as counts are compared with each other.
int countFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A closed session leaves no descriptor behind: its stream (which libssh itself closes only when
// the transport fails), its channels' sockets, a command's channel.
TEST_F(SshLoopTest, ClosedSessionsLeaveNoDescriptors) {
  Sshd sshd;
  Listener echo;
  std::jthread server([&] {
    fileutil::Fd c(accept4(echo.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    fileutil::WriteAll(c.get(), readAll(c.get()));
  });
  // Taken once sshd and the listener are up, so their descriptors are in both counts.
  int before = countFds();
  // The order matters: the second pass stops sshd, after which no further session could connect.
  for (bool lost : {false, true}) {
    auto s = connect(sshd);
    if (!lost) {
      auto ch = s->OpenDirectTCPIP(ctx_, "127.0.0.1", echo.port);
      ASSERT_TRUE(ch) << ch.error().Message();
      fileutil::WriteAll(ch->get(), "ping");
      shutdown(ch->get(), SHUT_WR);
      // Reading to the end also waits for the echo thread to close its accepted socket, which
      // belongs to this process and would otherwise be counted below.
      EXPECT_EQ(readAll(ch->get()), "ping");
      EXPECT_TRUE(s->Exec(ctx_, "true"));
      auto sub = s->OpenSubsystem(ctx_, "sftp");
      EXPECT_TRUE(sub);
    } else {
      sshd.Stop();  // libssh closes the stream of a failed transport itself
      base::Context gone = s->Lost();
      while (!gone.Done() && !ctx_.Done()) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(gone.Done());
    }
    s->Close();
    // s is still held here, so it is Close that must have released the descriptors before
    // returning, not the session's destructor.
    EXPECT_EQ(countFds(), before) << (lost ? "lost session" : "closed session");
  }
}

}  // namespace
}  // namespace kestovan::remote

namespace kestovan::remote {
namespace {

// A connection without a socket to give up (as one through a TLS proxy), over one end of a
// socket pair.
class PairConn final : public netclient::Conn {
 public:
  explicit PairConn(fileutil::Fd fd) : fd_(std::move(fd)) {}
  // Waits in steps of 20 ms so that a cancelled context is noticed even when no data comes. The
  // end of the stream is returned as 0 bytes rather than an error, and the pump treats both as the
  // end.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    for (;;) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, 20) == 0) continue;
      ssize_t r = read(fd_.get(), buf, n);
      if (r < 0) return base::Fail(base::NewError("read failed"));
      return size_t(r);
    }
  }
  base::Error Write(const base::Context&, std::string_view data) override {
    while (!data.empty()) {
      ssize_t r = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (r <= 0) return base::NewError("write failed");
      data.remove_prefix(size_t(r));
    }
    return {};
  }
  // Shuts the socket down but keeps the descriptor open: a pump thread blocked on it wakes up, and
  // the number can't be reused while that thread may still touch it.
  void Close() override { shutdown(fd_.get(), SHUT_RDWR); }
  int NativeHandle() const override { return -1; }
  // The negative result makes streamSocket take its socket-pair path, which is what these tests
  // are after.
  int ReleaseSocket() override { return -1; }

 private:
  fileutil::Fd fd_;
};

TEST(StreamSocket, PumpsAConnectionWithoutASocketBothWaysUntilEitherSideCloses) {
  int before = countFds();
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fileutil::Fd far(sv[1]);
    auto stream = streamSocket(std::make_unique<PairConn>(fileutil::Fd(sv[0])));
    ASSERT_TRUE(stream) << stream.error().Message();
    std::string big(1 << 20, 'u');
    // Writes from its own thread because 1 MiB can fill the socket buffers on the way, and the
    // main thread has to be reading the far end meanwhile.
    std::jthread up([&] { fileutil::WriteAll(stream->get(), big); });
    EXPECT_EQ(readAll(far.get(), big.size()), big);
    fileutil::WriteAll(far.get(), "down");
    EXPECT_EQ(readAll(stream->get(), 4), "down");
    far.Reset();  // the connection's end closes: the stream ends
    EXPECT_EQ(readAll(stream->get()), "");
  }
  {
    // The stream's holder goes while the connection still sends: the pump stops (no SIGPIPE).
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fileutil::Fd far(sv[1]);
    auto stream = streamSocket(std::make_unique<PairConn>(fileutil::Fd(sv[0])));
    ASSERT_TRUE(stream);
    stream->Reset();
    std::string chunk(64 << 10, 'd');
    // Sends at most 64 times 64 KiB, 4 MiB, and stops early once the pump has shut the connection
    // down.
    for (int i = 0; i < 64; ++i) {
      if (send(far.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
    EXPECT_EQ(readAll(far.get()), "");  // the pump closed the connection
  }
  // A later stream reaps the ended pumps: their threads and sockets are gone (an ending pump's
  // threads may need a moment after its sockets shut).
  int now = 0;
  for (int i = 0; i < 200 && now != before + 4; ++i) {
    // Gives the pump of the previous pass, whose two outer ends closed when that pass ended, time
    // to count its running threads down to 0, so that adding this pass's pump removes it.
    std::this_thread::sleep_for(10ms);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fileutil::Fd far(sv[1]);
    auto stream = streamSocket(std::make_unique<PairConn>(fileutil::Fd(sv[0])));
    ASSERT_TRUE(stream);
    now = countFds();
  }
  EXPECT_EQ(now, before + 4);  // the newest pump's: its connection's pair and its stream pair
}

// A listener on 127.0.0.1 whose accept queue is full: a further connect to it hangs in SYN
// retries, as one to a black-holed address does.
struct FullListener {
  Listener l;
  std::vector<fileutil::Fd> fillers;
  FullListener() {
    // A second listen on the same socket changes its backlog; with 0, Linux lets a single
    // connection wait in the accept queue.
    listen(l.fd.get(), 0);
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, because the connects that find the queue full would otherwise hang here.
      // Their result is not checked: being still in progress is expected.
      fileutil::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(l.port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The sockets are kept because closing them would give up the connections that fill the
      // queue.
      fillers.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(200ms);
  }
};

TEST_F(SshLoopTest, PendingChannelOpenHoldsUpNoOtherCall) {
  Sshd sshd;
  auto s = connect(sshd);
  FullListener target;
  std::atomic<bool> open_done{false};
  // The jthread is joined at the end of the scope, so the open's 20-second limit also bounds how
  // long the test can wait for it.
  std::jthread opener([&] {
    base::CancelFunc c;
    auto fd = s->OpenDirectTCPIP(timeout(20s, &c), "127.0.0.1", target.l.port);
    open_done = true;
  });
  std::this_thread::sleep_for(500ms);
  base::CancelFunc c1, c2, c3;
  // The 5-second limits are well below the 20 seconds of the pending open, so a call queued behind
  // it would fail instead of passing late.
  auto r = s->Exec(timeout(5s, &c1), "echo hi");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Stdout, "hi\n");
  auto err = s->Keepalive(timeout(5s, &c2));
  EXPECT_FALSE(err) << err.Message();
  auto sub = s->OpenSubsystem(timeout(5s, &c3), "sftp");
  EXPECT_TRUE(sub) << sub.error().Message();
  EXPECT_FALSE(open_done.load());  // all of it while the open was pending
  EXPECT_FALSE(s->Lost().Done());
  s->Close();
}

TEST_F(SshLoopTest, ExecEndsTheCommandsInput) {
  Sshd sshd;
  auto s = connect(sshd);
  base::CancelFunc c;
  // cat reads its input to the end, so "done" is printed only if Exec closes the command's input;
  // otherwise the call runs into its 5-second deadline.
  auto r = s->Exec(timeout(5s, &c), "cat; echo done");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Stdout, "done\n");
  EXPECT_EQ(r->ExitStatus, 0);
}

TEST_F(SshLoopTest, ExecOutputIsCapped) {
  Sshd sshd;
  auto s = connect(sshd);
  // 64 MiB is 67108864 bytes, so 70000000 is just over the cap.
  auto r = s->Exec(ctx_, "head -c 70000000 /dev/zero");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ssh: command output exceeds 64 MiB");
  // Up to the cap is fine, and the session goes on.
  auto ok = s->Exec(ctx_, "head -c 1000000 /dev/zero; echo x >&2");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Stdout.size(), 1000000u);
  EXPECT_EQ(ok->Stderr, "x\n");
}

TEST_F(SshLoopTest, DirectTcpipCarriesEveryByteThroughKeyReexchanges) {
  testsupport::SshdOptions so;
  so.ExtraConfig = {"RekeyLimit 1M"};  // some 32 re-exchanges
  Sshd sshd(so);
  Listener echo;
  std::jthread server([&] {
    fileutil::Fd c(accept4(echo.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[65536];
    for (;;) {
      ssize_t n = read(c.get(), buf, sizeof buf);
      if (n <= 0) break;
      if (fileutil::WriteAll(c.get(), std::string_view(buf, size_t(n)))) break;
    }
    shutdown(c.get(), SHUT_WR);
  });
  auto s = connect(sshd);
  auto ch = s->OpenDirectTCPIP(ctx_, "127.0.0.1", echo.port);
  ASSERT_TRUE(ch) << ch.error().Message();
  std::string big;
  big.reserve(16 << 20);
  // Writes 2097152 counters of eight hex digits, 16 MiB in all. Every block differs, as 10 gives
  // "0000000a", so lost, repeated or swapped data shows up in the comparison.
  for (int i = 0; i < (16 << 20) / 8; ++i) big += fmt::format("{:08x}", i);
  // The echo comes back while data is still going out, so writing and reading must run side by
  // side; unread replies would fill the buffers and stall the writer.
  std::jthread writer([&] {
    fileutil::WriteAll(ch->get(), big);
    shutdown(ch->get(), SHUT_WR);
  });
  std::string back = readAll(ch->get());
  EXPECT_EQ(back.size(), big.size());
  // Compares inside EXPECT_TRUE so that a failure doesn't print 16 MiB of text.
  EXPECT_TRUE(back == big);
}

// Run by ForwardedChannelWithoutAThreadIsClosed in a fresh copy of the test program: no thread
// can start there (every new thread asks for a stack no mapping can give).
TEST(SshLoopNoThreads, DISABLED_ForwardedChannelWithoutAThread) {
  Sshd sshd;
  auto loop = SSHLoop::Start();
  ASSERT_TRUE(loop);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  SessionOptions o;
  o.User = sshd.User();
  o.Host = "127.0.0.1";
  auto s = (*loop)->NewSession(dialLoopback(sshd.Port()), o);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Handshake(ctx));
  auto key = ParsePrivateKey(slurp(sshd.ClientKeyPath()), "");
  auto ok = (*s)->AuthPublicKey(ctx, *key);
  ASSERT_TRUE(ok && ok->Outcome == AuthOutcome::kSuccess);
  std::atomic<bool> called{false};
  (*s)->SetForwardHandler([&](ForwardedChannel) { called = true; });
  auto port = (*s)->ListenForward(ctx, "127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Message();
  pthread_attr_t def, huge;
  ASSERT_EQ(pthread_getattr_default_np(&def), 0);
  pthread_attr_init(&huge);
  pthread_attr_setstacksize(&huge, size_t(1) << 46);
  // Changes the default for threads created later in this process, which is why the loop, the
  // session and the listener are set up first: the threads they already run are not affected.
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  fileutil::Fd c = dialLoopback(*port);
  ASSERT_TRUE(c);
  std::string got = readAll(c.get());  // the channel ends: the server closes the connection
  auto err = (*s)->Keepalive(ctx);
  // Restored before the closing checks and the shutdown, so that later code can start threads
  // again.
  ASSERT_EQ(pthread_setattr_default_np(&def), 0);
  EXPECT_EQ(got, "");
  EXPECT_FALSE(called.load());
  EXPECT_FALSE(err) << err.Message();
  (*s)->Close();
  (*loop)->Stop();
}

TEST(SshLoopNoThreads, ForwardedChannelWithoutAThreadIsClosed) {
  int status = runFreshCopy("SshLoopNoThreads.DISABLED_ForwardedChannelWithoutAThread");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A caller whose call fails because the loop stops reads the session's end safely (the loop
// thread is closing the session meanwhile).
TEST_F(SshLoopTest, CallsRacingTheLoopsStopFail) {
  Sshd sshd;
  auto s = connect(sshd);
  std::atomic<bool> go{false};
  std::jthread stopper([&] {
    while (!go) std::this_thread::yield();
    // TearDown calls Stop again after this thread is joined, so a second Stop must be harmless.
    loop_->Stop();
  });
  go = true;
  base::Error err;
  // Keeps calling until the stop makes one fail; the bound of 100000 ends the test if that never
  // happens.
  for (int i = 0; i < 100000 && !err; ++i) err = s->Keepalive(ctx_);
  ASSERT_TRUE(err);
  // After the first failure no later call may succeed, even while the loop thread is still closing
  // the session.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(s->Keepalive(ctx_));
}

}  // namespace
}  // namespace kestovan::remote
