// The system OpenSSH client as the byte stream of the remote workbench: it runs
// `kestovan remote attach-workspace --stdio` on a host with a fixed, checked command line, an
// environment cut down to an allow list (plus the ask-pass broker's variables), its process tree
// tracked and killed as one, its standard error kept within a fixed budget (head and tail), and
// its end turned into one classified failure whose text is what the user sees.
//
// Tasks of one transport: the caller's reads and writes (each waits in poll beside an eventfd
// that Close signals, so no descriptor is closed under a task that uses it); the waiter, which
// observes the client's end exactly once (its process, not its streams), finishes its tree and
// then collects the command's result; the copy of standard error (the command's own Wait), which
// drains it into the capture without ever stopping, for at most 2 s once the client ended or its
// context did; and the command's cancel task, which kills the tree when the context ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"
#include "proc/command.h"
#include "proc/tree.h"
#include "remote/workbench/transport/transport.h"

namespace kestovan::desktop {

class RemoteAskPassBroker;

// ---- failures ----

using RemoteSSHFailureCode = std::string;
using RemoteSSHFailureStage = std::string;
inline const RemoteSSHFailureCode kRemoteSSHTransportLost = "TRANSPORT_LOST";
inline const RemoteSSHFailureCode kRemoteSSHCLINotFound = "CLI_NOT_FOUND";
inline const RemoteSSHFailureCode kRemoteSSHHostKeyChanged = "HOST_KEY_CHANGED";
inline const RemoteSSHFailureCode kRemoteSSHAuthFailed = "AUTH_FAILED";

inline constexpr std::string_view kRemoteSSHIsolationMessage =
    "Unable to isolate the system OpenSSH process tree safely.";
inline constexpr std::string_view kRemoteSSHClientNotFoundMessage =
    "The system OpenSSH client was not found.";
inline constexpr std::string_view kRemoteSSHClientStartMessage =
    "Unable to start the system OpenSSH client.";
inline constexpr std::string_view kRemoteSSHHostKeyChangedMessage =
    "The SSH Host key changed. Verify and repair known_hosts before reconnecting.";
inline constexpr std::string_view kRemoteSSHCLIMissingMessage =
    "The Kestovan CLI was not found on the remote Host.";
inline constexpr std::string_view kRemoteSSHAuthFailedMessage = "SSH authentication failed.";
inline constexpr std::string_view kRemoteSSHCancelledMessage =
    "The SSH connection was cancelled or timed out.";
inline constexpr std::string_view kRemoteSSHClosedMessage =
    "The SSH transport closed before Remote completed.";

// A start or an end of the client, classified. The error text is the message alone.
class RemoteSSHConnectionFailure final : public base::ErrorObject {
 public:
  RemoteSSHConnectionFailure(RemoteSSHFailureCode code, RemoteSSHFailureStage stage, bool retryable,
                             std::string_view message, base::Error cause = {})
      : Code(std::move(code)),
        Stage(std::move(stage)),
        Retryable(retryable),
        message_(message),
        cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  // The start error behind a start failure (not shown to the user).
  std::vector<base::Error> Causes() const override;

  const RemoteSSHFailureCode Code;
  const RemoteSSHFailureStage Stage;
  const bool Retryable;

 private:
  const std::string message_;
  const base::Error cause_;
};

// What the captured standard error says about the client's end.
struct RemoteSSHDiagnostic {
  RemoteSSHFailureCode Category;
  size_t CapturedBytes = 0;
  uint64_t TotalBytes = 0;
  bool Truncated = false;
  bool operator==(const RemoteSSHDiagnostic&) const = default;
};

// ---- pieces, exposed for tests ----

// Standard error within a budget: the first (limit + 1) / 2 bytes ever written and the last of
// the rest; the total counts everything. Writes always succeed, so the copy never stalls.
class boundedRemoteSSHStderr {
 public:
  // limit <= 0: 65,536.
  explicit boundedRemoteSSHStderr(int64_t limit = 0);
  void Write(std::string_view data);
  struct Snapshot {
    std::string Bytes;  // head, then tail
    uint64_t Total = 0;
    bool Truncated = false;
  };
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu;
  size_t limit;
  size_t headLimit;
  std::string head;
  // A ring of the last limit - headLimit bytes after the head filled: tail[tailStart..] first.
  std::string tail;
  size_t tailStart = 0;
  uint64_t total = 0;
};

// The process tree of one client: kill and finish act once between them, from any task.
class remoteSSHProcess {
 public:
  // StartTrackedRequired; "OpenSSH process isolation is unavailable" when no job can be made.
  base::Error start(proc::Command* cmd);
  // False when a kill or finish already happened (or there is no command).
  bool kill(proc::Command* cmd);
  void finish();
  // Waits for the client's process to end (killing the tree when that wait fails), finishes the
  // tree, then runs wait: its error, else the process wait's.
  base::Error waitWithReaper(proc::Command* cmd, const std::function<base::Error()>& wait);

 private:
  std::mutex mu;
  proc::Job job;
  bool started = false;
  bool killRequested = false;
  bool finished = false;
};

extern const base::Error ErrRemoteSSHIsolationUnavailable;

// The OpenSSH client for an operating system ("windows", "linux", ...): the configured path
// when set; else "ssh" off Windows; on Windows root\System32\OpenSSH\ssh.exe of SystemRoot, then
// WINDIR, when it is a regular file; else "ssh.exe" from the search path, else the bare name.
struct RemoteSSHExecutableProbe {
  std::function<std::optional<std::string>(std::string_view name)> lookupEnv;
  std::function<bool(const std::string& path)> isRegularFile;
  std::function<std::optional<std::string>(std::string_view name)> lookPath;
};
base::Result<std::string> resolveRemoteSSHExecutableForOS(std::string_view os,
                                                          std::string_view configured,
                                                          const RemoteSSHExecutableProbe& probe);
// For this system: the configured path, else "ssh" (started from the facade's PATH).
base::Result<std::string> resolveRemoteSSHExecutable(std::string_view configured);

base::Result<std::string> validateRemoteWorkbenchBinary(std::string_view binary);
// The remote command words: the program ("kestovan" bare, a path single-quoted), "remote",
// "attach-workspace", "--stdio".
base::Result<std::vector<std::string>> workbenchCommand(std::string_view binary);
// "remote SSH <name> is invalid" for surrounding blanks or a NUL, CR or LF.
base::Error validateRemoteSSHOptionValue(std::string_view name, std::string_view value);
std::vector<std::string> sanitizeRemoteSSHEnvironment(const std::vector<std::string>& env);
std::vector<std::string> mergeRemoteSSHEnvironment(std::vector<std::string> env,
                                                   const std::vector<std::string>& additions);
base::Error classifyRemoteSSHStartFailure(const base::Error& err);
base::Error classifyRemoteSSHExit(std::string_view stderrBytes, bool bootstrapStarted,
                                  const base::Error& ctxErr);
bool containsAnyRemoteSSHDiagnostic(std::string_view lowered,
                                    std::initializer_list<std::string_view> phrases);
// The server key of the first "debug1: Server host key: " line: (algorithm, "SHA256:..."), or
// nothing.
std::optional<std::pair<std::string, std::string>> parseRemoteSSHPeerIdentity(
    std::string_view stderrBytes);

// ---- the transport ----

class RemoteSSHTransport final : public remote::workbench::transport::Stream {
 public:
  ~RemoteSSHTransport() override;
  RemoteSSHTransport(const RemoteSSHTransport&) = delete;
  RemoteSSHTransport& operator=(const RemoteSSHTransport&) = delete;

  // The client's standard output: a count, 0 at its end (or the classified failure when the
  // client failed), an error once closed.
  base::Result<size_t> Read(std::span<char> buf) override;
  // All of data into the client's standard input.
  base::Error Write(std::string_view data) override;
  // Ends the stream: standard input closed, the tree killed unless the client already exited,
  // readers woken. Never waits for the client (the waiter reaps it); once; no error.
  base::Error Close() override;

  void MarkBootstrapStarted() { bootstrapStarted.store(true); }
  // Blocks until the client ended: no error for a clean exit, else the classified failure; the
  // same outcome every time.
  base::Error Wait();
  RemoteSSHDiagnostic Diagnostic() const;
  struct PeerIdentityResult {
    std::string Algorithm, Fingerprint;
    bool Known = false;
  };
  // The server key from the client's debug output, only once the remote side produced output.
  PeerIdentityResult PeerIdentity() const;

  // The client's process id (0 when it did not start), for tests.
  int Pid() const;

 private:
  friend class RemoteSSHTransportFactory;
  RemoteSSHTransport() = default;
  void startTasks();
  base::Error writeLocked(std::string_view data, bool& gone);
  base::Error exitedWriteError();

  base::Context ctx;
  // Before cmd: the command's cancel action uses it until the command is gone.
  remoteSSHProcess process;
  std::unique_ptr<proc::Command> cmd;
  bool running = false;     // the client started under tracking and the tasks run
  fileutil::Fd stdinPipe;   // ours, non-blocking; guarded by writeMu
  fileutil::Fd stdoutPipe;  // ours, non-blocking; guarded by readMu
  fileutil::Fd wake;        // eventfd: signalled (for good) by Close and by the client's end
  std::shared_ptr<boundedRemoteSSHStderr> stderrCapture;
  std::atomic<bool> bootstrapStarted{false};
  std::atomic<bool> processExited{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> stdinClosed{false};

  // The single result of waiting for the client, handed from the waiter to Wait.
  std::mutex resultMu;
  std::condition_variable resultCv;
  std::optional<base::Error> processWait;

  std::mutex waitMu;
  bool waitDone = false;
  base::Error waitErr;
  std::once_flag closeOnce;
  // One Read and one Write at a time; Close takes each after waking its waiter.
  std::mutex readMu;
  std::mutex writeMu;

  std::jthread stderrCopy;
  std::jthread waiter;
};

// The settings of one start.
struct RemoteSSHTransportFactory {
  std::string SSHExecutable;
  std::string ConfigPath;
  std::string WorkbenchBinary;
  std::shared_ptr<RemoteAskPassBroker> AskPass;
  std::string AskPassHelperPath;
  int64_t StderrLimit = 0;

  // The command line for an OpenSSH alias (user, port 0, identity file and ProxyJump optional).
  base::Result<std::vector<std::string>> configuredArgs(std::string_view alias,
                                                        std::string_view user, int64_t port,
                                                        std::string_view identityFile,
                                                        std::string_view proxyJump) const;
  // The command line for "user@host" and a port (identity file and ProxyJump optional).
  base::Result<std::vector<std::string>> directArgs(std::string_view destination, int64_t port,
                                                    std::string_view identityFile,
                                                    std::string_view proxyJump) const;
  // The client's environment: ours through the allow list, then the broker's variables and
  // "DISPLAY=kestovan-askpass".
  base::Result<std::vector<std::string>> environment() const;

  base::Result<std::unique_ptr<RemoteSSHTransport>> StartConfigured(
      const base::Context& ctx, std::string_view alias, std::string_view user, int64_t port,
      std::string_view identityFile, std::string_view proxyJump) const;
  base::Result<std::unique_ptr<RemoteSSHTransport>> StartDirectConfigured(
      const base::Context& ctx, std::string_view destination, int64_t port,
      std::string_view identityFile, std::string_view proxyJump) const;

  base::Result<std::unique_ptr<RemoteSSHTransport>> start(const base::Context& ctx,
                                                          std::vector<std::string> args) const;
};

}  // namespace kestovan::desktop
