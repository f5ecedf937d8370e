// The ask-pass broker and the desktop program's ask-pass helper mode.
//
// The system OpenSSH client runs without a console; when it needs an answer from the user (an
// unknown host key, a password, a passphrase, a one-time code) it runs its ask-pass program with
// the prompt as the only argument and reads the answer from that program's standard output. The
// desktop names its own executable as that program, and the two halves meet over loopback TCP:
//  - the broker, inside the running desktop: a short-lived listener on 127.0.0.1 with a fresh
//    32-byte session key; it authenticates each request (HMAC-SHA-256), refuses replays, classifies
//    the prompt, asks the handler and returns the answer sealed with AES-256-GCM;
//  - the helper mode, a second copy of the desktop program started by OpenSSH: it finds the
//    broker's endpoint, key and deadline in its environment, sends the prompt, opens the sealed
//    answer and prints it with a line feed (exit 0), or exits 1 with nothing printed.
// The session key travels only in the environment of the OpenSSH child and of the helper.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestovan::remote::forward {
class TCPListener;
}

namespace kestovan::desktop {

// What a prompt asks for.
using RemoteAskPassPromptKind = std::string;
inline const RemoteAskPassPromptKind kAskPassHostKeyChanged = "host_key_changed";
inline const RemoteAskPassPromptKind kAskPassHostKeyConfirm = "host_key_confirm";
inline const RemoteAskPassPromptKind kAskPassKeyPassphrase = "key_passphrase";
inline const RemoteAskPassPromptKind kAskPassVerificationCode = "verification_code";
inline const RemoteAskPassPromptKind kAskPassPassword = "password";
inline const RemoteAskPassPromptKind kAskPassAuthentication = "authentication";

// A prompt as the handler sees it: Message is the cleaned prompt text (at most 4,096 bytes);
// HostLabel is left empty by the broker (the handler knows its host).
struct RemoteAskPassPrompt {
  RemoteAskPassPromptKind Kind;
  std::string Message;
  std::string HostLabel;
};

struct RemoteAskPassAnswer {
  bool Accepted = false;
  std::string Value;
};

// Answers one prompt. Runs on a connection task of the broker, one call at a time; it must return
// once ctx ends (the broker's Close waits for it).
using RemoteAskPassHandler = std::function<base::Result<RemoteAskPassAnswer>(
    const base::Context& ctx, const RemoteAskPassPrompt& prompt)>;

// Names of the helper's environment.
inline constexpr std::string_view kAskPassEnvFlag = "KESTOVAN_REMOTE_ASKPASS";
inline constexpr std::string_view kAskPassEnvEndpoint = "KESTOVAN_REMOTE_ASKPASS_ENDPOINT";
inline constexpr std::string_view kAskPassEnvKey = "KESTOVAN_REMOTE_ASKPASS_KEY";
inline constexpr std::string_view kAskPassEnvDeadline = "KESTOVAN_REMOTE_ASKPASS_DEADLINE_UNIX_MS";

class RemoteAskPassBroker {
 public:
  ~RemoteAskPassBroker();  // Close()
  RemoteAskPassBroker(const RemoteAskPassBroker&) = delete;
  RemoteAskPassBroker& operator=(const RemoteAskPassBroker&) = delete;

  // The absolute end of the broker's life.
  base::Time Deadline() const;
  // "127.0.0.1:<port>".
  const std::string& Endpoint() const;
  // The six "NAME=value" entries for the OpenSSH client, in order: SSH_ASKPASS (helper_path),
  // SSH_ASKPASS_REQUIRE, KESTOVAN_REMOTE_ASKPASS, its endpoint, key and deadline.
  base::Result<std::vector<std::string>> SSHEnvironment(std::string_view helper_path) const;
  // Stops the broker: cancels its context, closes the listener, waits for the accept task and
  // every connection task (a waiting handler included), then wipes the key and the used tokens.
  // Runs once; always returns no error. A handler may call it (on its connection's task, which is
  // then not waited for: the broker's end joins it); a handler must not drop the last reference.
  base::Error Close();

 private:
  friend base::Result<std::shared_ptr<RemoteAskPassBroker>> StartRemoteAskPassBroker(
      const base::Context& parent, base::Duration lifetime, RemoteAskPassHandler handler);
  struct Connection;
  RemoteAskPassBroker();

  void acceptLoop();
  // Serves one accepted connection and closes it.
  void serveConnection(int fd);
  // False when the token was already used; otherwise records it and returns true.
  bool consumeToken(const std::string& token);
  void writeSealedResponse(int fd, const std::string& token, std::string_view code,
                           std::string_view value);
  // Joins the connection tasks that have ended (all of them when `all`, waiting for each).
  void reapConnections(bool all);

  std::unique_ptr<remote::forward::TCPListener> listener_;
  std::string endpoint_;
  std::string key_;
  base::Time deadline_{};
  RemoteAskPassHandler handler_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // Closes the listener once ctx_ ends (deadline, parent or Close).
  base::CancelRegistration listenerStop_;
  std::mutex usedMu_;
  std::set<std::string> used_;
  std::mutex handlerMu_;
  std::once_flag closeOnce_;
  std::jthread acceptTask_;
  std::mutex connsMu_;  // guards conns_
  std::vector<std::shared_ptr<Connection>> conns_;
};

// Starts a broker on 127.0.0.1 (port chosen by the system) that lives for `lifetime` or until
// parent ends, whichever is first.
base::Result<std::shared_ptr<RemoteAskPassBroker>> StartRemoteAskPassBroker(
    const base::Context& parent, base::Duration lifetime, RemoteAskPassHandler handler);

// The kind of an OpenSSH prompt.
RemoteAskPassPromptKind ClassifyRemoteAskPassPrompt(std::string_view prompt);

// The prompt made fit for display: escape sequences and invalid UTF-8 dropped, line breaks and
// tabs folded into single blanks, other control characters dropped, cut with "..." at `limit`
// bytes, trimmed.
std::string sanitizeRemoteAskPassPromptLimit(std::string_view text, size_t limit);

struct RemoteAskPassHelperOutcome {
  bool Applied = false;
  int ExitCode = 0;
};

// The helper mode: applies only when lookup_env gives KESTOVAN_REMOTE_ASKPASS exactly "1"; then
// exits 0 after writing the answer and a line feed through write_stdout, or 1 with nothing written.
RemoteAskPassHelperOutcome RunRemoteAskPassHelper(
    const base::Context& ctx, const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string& name)>& lookup_env,
    const std::function<base::Error(std::string_view)>& write_stdout);

// Parts of the helper's exchange, for the broker's own tests.

// The request MAC: HMAC-SHA-256 under key over the fixed label, the token bytes, a zero byte and
// the prompt bytes.
std::string remoteAskPassRequestMAC(std::string_view key, std::string_view token,
                                    std::string_view prompt);

// The broker as the helper's environment names it.
struct RemoteAskPassHelperConfig {
  std::string Key;          // the 32-byte session key
  std::string DialAddress;  // "<IPv4 loopback>:<port>"
  base::Time Deadline{};
};
base::Result<RemoteAskPassHelperConfig> remoteAskPassHelperConfig(
    const std::function<std::optional<std::string>(const std::string& name)>& lookup_env);

// Sends prompt to the broker with the given 32-byte token and returns the opened answer.
base::Result<std::string> remoteAskPassExchangeWithToken(const base::Context& ctx,
                                                         const RemoteAskPassHelperConfig& config,
                                                         std::string_view prompt,
                                                         std::string_view token);

}  // namespace kestovan::desktop
