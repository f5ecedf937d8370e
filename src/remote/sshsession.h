// The SSH transport under a supervised connection: libssh, loaded when the first loop starts, and
// driven by one I/O thread per loop. libssh sessions are not thread-safe, so a loop's thread owns
// every session made on it (the target's and its jump hosts') with their channels; every public
// call here is a command queued to that thread, and the caller waits for its answer under its own
// context. Channels are handed out as one end of a socket pair that the loop pumps both ways, so
// the rest of the program reads and writes them like any socket.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"
#include "remote/knownhosts.h"

namespace kestovan::netclient {
class Conn;
}

namespace kestovan::remote {

// The shared library the process loads libssh from.
inline constexpr const char* kLibsshLibrary = "libssh.so.4";

// Loads libssh (kLibsshLibrary) and initialises it once per process; later calls return the first
// outcome. Fails naming the library and the loader's reason, or the first missing function.
base::Error LoadLibssh();

// A public key: its algorithm name and its SSH wire encoding (the known_hosts key type).
using PublicKey = HostKey;

// A private key held by libssh. Move-only; the key material is freed (and wiped by libssh) when
// it is destroyed.
class PrivateKey {
 public:
  PrivateKey() = default;
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

  explicit operator bool() const { return key_ != nullptr; }
  // The public half (type and wire encoding).
  PublicKey Public() const;

  // The libssh key (ssh_key); for the transport only.
  void* Native() const { return key_; }
  static PrivateKey Adopt(void* ssh_key);

 private:
  void* key_ = nullptr;
};

// Parses a private key file's text (OpenSSH or PEM form) with a passphrase ("" for none) through
// libssh. A wrong or missing passphrase of an encrypted key and a text that is no key both fail;
// telling them apart is the caller's (the key file's own header says whether it is encrypted).
base::Result<PrivateKey> ParsePrivateKey(std::string_view text, std::string_view passphrase);

// What the server said to one authentication request.
enum class AuthOutcome {
  kSuccess,  // authenticated
  kPartial,  // accepted, more methods required
  kDenied,   // refused
};

struct AuthReply {
  AuthOutcome Outcome = AuthOutcome::kDenied;
  // After kPartial or kDenied: the methods the server allows to continue ("publickey",
  // "password", "keyboard-interactive", ...), in the library's order.
  std::vector<std::string> Allowed;
};

// One keyboard-interactive round sent by the server.
struct KeyboardChallenge {
  std::string Name;
  std::string Instruction;
  struct Question {
    std::string Text;
    bool Echo = false;
  };
  std::vector<Question> Questions;
};

// Answers one round; runs on the caller's task (never on the loop's thread), so it may ask the
// user. An error ends the method.
using KeyboardAnswerer =
    std::function<base::Result<std::vector<std::string>>(const KeyboardChallenge&)>;

// What a remote command left.
struct ExecOutcome {
  std::string Stdout;
  std::string Stderr;
  // The exit status when the server sent one, else -1.
  int ExitStatus = -1;
  // The signal's name without "SIG" ("KILL") when the command was killed by a signal.
  std::string ExitSignal;
};

// A connection the server forwards to us from a remote listener.
struct ForwardedChannel {
  // The channel's stream (a socket pair end the loop pumps).
  fileutil::Fd Stream;
  // The address and port the server accepted the connection on (the listener's).
  std::string DestHost;
  int DestPort = 0;
  // The peer that connected to the server's listener.
  std::string OriginHost;
  int OriginPort = 0;
};

struct SessionOptions {
  // The login user.
  std::string User;
  // The host name and port, for the library's messages only: libssh reads no configuration and
  // no known_hosts file of its own, and connects over the given stream.
  std::string Host;
  int Port = 22;
  // The host-key algorithms to offer, in preference order; empty keeps the library's defaults.
  std::vector<std::string> HostKeyAlgorithms;
};

class SSHLoop;

// One SSH session on a loop's thread: a transport over one stream, then its authentication, then
// channels. Every call may be made from any task. The handshake, authentication requests and
// global requests (keepalives, forward listens) run one at a time in the order asked; channel
// opens and commands proceed side by side, so one slow to open holds up no other call. After the
// session is lost every call fails with the transport's error (or "ssh: session closed").
class SSHSession {
 public:
  virtual ~SSHSession() = default;

  // Runs the key exchange (non-blocking on the loop) and returns the server's host key. The
  // session is not authenticated yet; the caller checks the key before any method runs.
  virtual base::Result<HostKey> Handshake(const base::Context& ctx) = 0;

  // One authentication request each, run non-blocking on the loop.
  virtual base::Result<AuthReply> AuthNone(const base::Context& ctx) = 0;
  virtual base::Result<AuthReply> AuthPublicKey(const base::Context& ctx,
                                                const PrivateKey& key) = 0;
  // Offers, one after another, every identity that the agent behind `agent` lists (a stream that
  // speaks the SSH agent protocol; the session owns it from here). The agent is read from
  // another thread than the loop's only when it is in this process, so the serving end must not
  // run on the loop.
  virtual base::Result<AuthReply> AuthAgent(const base::Context& ctx, fileutil::Fd agent) = 0;
  virtual base::Result<AuthReply> AuthPassword(const base::Context& ctx,
                                               std::string_view password) = 0;
  // Rounds of questions until the server decides; each round is answered by `answer` on the
  // caller's task.
  virtual base::Result<AuthReply> AuthKeyboardInteractive(const base::Context& ctx,
                                                          const KeyboardAnswerer& answer) = 0;

  // A "direct-tcpip" channel to host:port through the server: the stream of a local forward or
  // of the next jump hop.
  virtual base::Result<fileutil::Fd> OpenDirectTCPIP(const base::Context& ctx,
                                                     const std::string& host, int port) = 0;
  // A session channel running a subsystem ("sftp").
  virtual base::Result<fileutil::Fd> OpenSubsystem(const base::Context& ctx,
                                                   const std::string& name) = 0;
  // Runs a command in a new session channel and collects its output. When ctx ends first the
  // call returns ctx's error; the command runs on and its output is dropped.
  virtual base::Result<ExecOutcome> Exec(const base::Context& ctx, const std::string& command) = 0;

  // Sends one "keepalive@openssh.com" request with want-reply set (never blocking the loop) and
  // succeeds once anything arrives from the server (a reply, accepted or refused) before ctx
  // ends; ctx's error otherwise, or the transport's.
  virtual base::Error Keepalive(const base::Context& ctx) = 0;

  // Asks the server to listen on bind_host:bind_port ("" for every address, port 0 for its
  // choice) and returns the port it listens on. Connections to it arrive at the forward handler.
  virtual base::Result<int> ListenForward(const base::Context& ctx, const std::string& bind_host,
                                          int bind_port) = 0;
  virtual base::Error CancelForward(const base::Context& ctx, const std::string& bind_host,
                                    int bind_port) = 0;
  // Receives every forwarded connection, on a task of its own per connection (never the loop's
  // thread). Without a handler forwarded channels are refused.
  virtual void SetForwardHandler(std::function<void(ForwardedChannel)> handler) = 0;

  // Done once the session is lost (the transport closed or failed) or closed; Lost().Cause() is
  // the reason.
  virtual base::Context Lost() const = 0;

  // Disconnects and frees the session; its channels' streams see the end. Idempotent.
  virtual void Close() = 0;
};

// The I/O thread of one supervised connection.
class SSHLoop {
 public:
  // Loads libssh (LoadLibssh) and starts the thread.
  static base::Result<std::shared_ptr<SSHLoop>> Start();
  virtual ~SSHLoop() = default;

  // A session over `stream` (a connected socket; the session owns it from here), not yet
  // connected.
  virtual base::Result<std::shared_ptr<SSHSession>> NewSession(fileutil::Fd stream,
                                                               SessionOptions options) = 0;

  // Closes every session and stops the thread; later calls fail. Idempotent; also done when the
  // last reference goes.
  virtual void Stop() = 0;
};

// The stream a session runs over, from a dialed connection: the Conn's own socket when it gives
// it up (ReleaseSocket), else one end of a socket pair whose other end is pumped to and from the
// Conn by two threads of the process's, ended when either side closes.
base::Result<fileutil::Fd> streamSocket(std::unique_ptr<netclient::Conn> conn);

}  // namespace kestovan::remote
