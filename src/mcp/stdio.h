// The stdio transport: one MCP server as a child process, JSON-RPC 2.0 over its standard input and
// output, one compact JSON text per line.
//
// Tasks per transport: the reader (classifies every line of the server's output and routes
// responses, progress and server requests), the reply writer (answers server requests in order
// from a queue of 16; excess replies are dropped), and the process waiter (copies standard error
// into the kept tail and notices the exit through the process's pidfd). Locks: callMu serialises
// calls; then either writeMu (every write to standard input, so lines never interleave) or mu
// (ids, pending calls, the read error), never both.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"
#include "mcp/client.h"
#include "mcp/inbound.h"
#include "mcp/server_spec.h"
#include "proc/command.h"
#include "proc/tree.h"

namespace kestovan::mcp {

// The kept tail of a stream: the last `limit` bytes (no limit when 0).
class tailBuffer {
 public:
  explicit tailBuffer(size_t limit) : limit_(limit) {}
  void Write(std::string_view data);
  // The kept bytes with white space trimmed at both ends.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  const size_t limit_;
  std::string buf_;
};

inline constexpr size_t kStdioStderrTail = 16384;
inline constexpr size_t kStdioReplyQueue = 16;
inline constexpr auto kStdioCloseGrace = std::chrono::milliseconds(750);
inline constexpr auto kStdioKillWait = std::chrono::seconds(5);
inline constexpr auto kStdioStderrWait = std::chrono::seconds(5);

// A code-graph server (isCodeGraphSpecName) that this process started, or whose process ended.
struct CodeGraphServerEvent {
  std::string name;               // the server's configured name
  int pid = 0;                    // the child's process id
  std::vector<std::string> argv;  // the program and the arguments it was started with
  bool ended = false;             // false: just started; true: its process has ended
};
using CodeGraphServerHook = std::function<void(const CodeGraphServerEvent&)>;

// Sets the process-wide hook told of every code-graph server child (an empty one: nobody is
// told). The start is reported after a successful start and before the transport's tasks run,
// the end once the process has ended (not when it outlived a kill); both on the starting or
// waiting thread, so the hook must not block for long. Servers over pipes are never reported.
void SetCodeGraphServerHook(CodeGraphServerHook hook);

// The end of a server's output.
extern const base::Error ErrEOF;

class stdioTransport final : public transport,
                             public progressTransport,
                             public startupDiagnosticTransport {
 public:
  ~stdioTransport() override;

  base::Result<std::string> call(const base::Context& ctx, std::string_view method,
                                 const Params& params) override;
  void close() override;
  base::Error notify(const base::Context& ctx, std::string_view method,
                     const Params& params) override;
  std::function<void()> registerProgress(const std::string& token, tool::ProgressFunc fn) override;
  std::string startupStderr() override;

  // Waits for the process to end (at once without a process).
  void wait();
  // Whether the process ended within budget.
  bool waitWithBudget(base::Duration budget);
  base::Error withStderr(base::Error err);

  // The server's process id (0 when none); for tests.
  int pid() const;

 private:
  friend base::Result<std::unique_ptr<stdioTransport>> newStdioTransport(const base::Context&,
                                                                         const Spec&);
  friend std::unique_ptr<stdioTransport> newStdioTransportOverPipes(std::string, fileutil::Fd,
                                                                    fileutil::Fd);
  void startTasks();
  stdioTransport() = default;

  // A mutex whose waiters give up when their context ends.
  class contextMutex {
   public:
    base::Error lock(const base::Context& ctx);
    void unlock();

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
  };

  void readLoop();
  void replyLoop();
  void handleInboundLine(std::string_view line);
  void failAll(base::Error err);
  base::Error write(const std::string& message);
  void waitProcess();

  std::string name;
  std::vector<mcpRoot> roots;
  std::unique_ptr<proc::Command> cmd;
  proc::Job job;
  fileutil::Fd stdin_;
  fileutil::Fd stdout_;
  std::shared_ptr<tailBuffer> stderr_;
  contextMutex callMu;
  std::mutex writeMu;
  std::mutex mu;
  int64_t nextID = 0;
  pendingCalls pending;
  base::Error readErr;
  std::function<void()> releaseSlot;
  progressRouter progress;
  // Set for a code-graph server: its start was reported to the hook and its end will be.
  std::optional<CodeGraphServerEvent> codeGraph_;

  // Standard input is to be closed after the current write.
  std::atomic<bool> closing_{false};
  std::once_flag close_once_;
  std::mutex job_mu_;

  // Process exit, seen by the waiter task.
  mutable std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  bool exited_ = false;

  fileutil::Fd wake_;  // eventfd that stops the reader at destruction
  base::Chan<std::string> replies_{kStdioReplyQueue};
  std::jthread waiter_;
  std::jthread replyWriter_;
  std::jthread reader_;
};

// Starts the server of spec. lifetime ends the process (not its descendants) when it ends.
base::Result<std::unique_ptr<stdioTransport>> newStdioTransport(const base::Context& lifetime,
                                                                const Spec& spec);

// A transport over a peer that is no child of ours (a peer in this process, for benchmarks and
// tests): to_server is the write end of the peer's input, from_server the read end of its output.
// There is no process to wait for or kill; close only closes to_server.
std::unique_ptr<stdioTransport> newStdioTransportOverPipes(std::string name, fileutil::Fd to_server,
                                                           fileutil::Fd from_server);

// The arguments a launch uses: LaunchArgs when set, else Args.
const std::vector<std::string>& effectiveLaunchArgs(const Spec& spec);

}  // namespace kestovan::mcp
