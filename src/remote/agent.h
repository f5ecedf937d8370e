// The SSH agent: reaching the user's agent, a client of its protocol (listing identities and
// asking for signatures), and the agent of our own that sits between it and a session, listing
// only the identities it was given and passing on signature requests for them alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"
#include "remote/keyfile.h"

namespace kestovan::remote {

// Message numbers of the agent protocol.
inline constexpr uint8_t kAgentFailure = 5;
inline constexpr uint8_t kAgentRequestIdentities = 11;
inline constexpr uint8_t kAgentIdentitiesAnswer = 12;
inline constexpr uint8_t kAgentSignRequest = 13;
inline constexpr uint8_t kAgentSignResponse = 14;
// The largest message either side accepts (length prefix excluded).
inline constexpr size_t kAgentMaxMessage = 256 * 1024;

// The failure of dialAgent on Windows builds, where the agent is not supported yet.
base::Error windowsAgentError(std::string_view sock);

// Connects to the agent's Unix socket at sock (the value of SSH_AUTH_SOCK). Errors name the
// socket: "remote: dial ssh-agent <sock>: <reason>".
base::Result<fileutil::Fd> dialAgent(std::string_view sock);

// Wakes blocking reads and writes of the agent streams (an eventfd).
class AgentWaker {
 public:
  AgentWaker();
  void Wake();
  int fd() const { return fd_.get(); }

 private:
  fileutil::Fd fd_;
};

// Sends one length-prefixed message and reads one reply, giving up when `wake` is woken (a
// negative `wake` waits without bound). The reply's body (type byte first) must not exceed
// kAgentMaxMessage.
base::Error writeAgentMessage(int fd, std::string_view body, int wake);
base::Result<std::string> readAgentMessage(int fd, int wake);

// A client of one agent stream. Calls are serialised; Shutdown ends a call in progress and every
// later one.
class AgentClient {
 public:
  explicit AgentClient(fileutil::Fd stream);
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // REQUEST_IDENTITIES: the identities in the agent's order.
  base::Result<std::vector<AgentIdentity>> List(const base::Context& ctx);
  // Sends one request body (type byte first) and returns the reply's body.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view request);
  // Closes the stream for reading and writing; a call in progress fails.
  void Shutdown();

 private:
  std::mutex mu_;
  fileutil::Fd stream_;
  AgentWaker waker_;
  bool shut_ = false;
};

// The identities of an IDENTITIES_ANSWER body (type byte first). Errors for a broken answer.
base::Result<std::vector<AgentIdentity>> parseIdentitiesAnswer(std::string_view body);
std::string encodeIdentitiesAnswer(const std::vector<AgentIdentity>& identities);

// An agent of our own on one end of a socket pair: it lists exactly `identities` and passes
// SIGN_REQUESTs for those keys to `upstream`, answering FAILURE to everything else. It serves on
// a thread of its own until the other end closes or Stop runs.
class FilteringAgent {
 public:
  // Starts the agent; `session_end` receives the stream to hand to the session.
  static base::Result<std::unique_ptr<FilteringAgent>> Start(std::shared_ptr<AgentClient> upstream,
                                                             std::vector<AgentIdentity> identities,
                                                             fileutil::Fd& session_end);
  ~FilteringAgent();
  FilteringAgent(const FilteringAgent&) = delete;
  FilteringAgent& operator=(const FilteringAgent&) = delete;

  // Stops serving and joins the thread. Idempotent.
  void Stop();

 private:
  FilteringAgent(std::shared_ptr<AgentClient> upstream, std::vector<AgentIdentity> identities,
                 fileutil::Fd own_end);
  void serve();
  std::string answer(std::string_view request);

  std::shared_ptr<AgentClient> upstream_;
  std::vector<AgentIdentity> identities_;
  fileutil::Fd own_end_;
  AgentWaker waker_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::once_flag stopped_;
  std::jthread thread_;
};

}  // namespace kestovan::remote
