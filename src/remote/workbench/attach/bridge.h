// The attach bridge: what a desktop client reaches over SSH as "remote attach-workspace --stdio".
// It reads and checks the client's first frame (a "remote/initialize" request), makes sure a
// workspace runtime listens on the workspace's Unix socket (starting this program as
// "remote runtime-workbench" when nothing answers), hands the frame on with the resolved
// workspace and then copies bytes both ways until either side ends. Only the first frame is
// parsed; everything after it is the runtime's business.
//
// Tasks of one bridge: the caller's, which reads the first frame (woken by the reader's own
// eventfd when the context ends) and then waits for the end; and the two copy tasks, joined
// before Run returns. The copy from the client waits in poll on its input and an eventfd, the
// copy from the runtime in a read of the socket, which a shutdown ends; neither stream is ever
// closed under a task that reads it. Writes to the client never block for good: its output is
// written non-blocking (a terminal through a description of the bridge's own) and waited for
// in poll beside an eventfd that a cancel signals; the initialize forwarded to the runtime is
// ended by shutting the connection down. A runtime the bridge starts is detached
// (proc/detached.h) and outlives it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rpcwire/framing.h"
#include "unixsock/unixsock.h"

namespace kestovan::remote::workbench::attach {

// The waits of a bridge; tests shorten them.
struct Timings {
  std::chrono::milliseconds probe{200};           // one connection attempt of a probe
  std::chrono::milliseconds lockPoll{100};        // between attempts on a held start lock
  std::chrono::milliseconds lockDeadline{10000};  // waiting for another bridge's start
  std::chrono::milliseconds lockStale{30000};     // a lock this old with nothing answering is dead
  std::chrono::milliseconds readyDeadline{8000};  // the started runtime coming up
  std::chrono::milliseconds readyPoll{100};
  std::chrono::milliseconds dialTotal{10000};  // connecting after the runtime answered
  std::chrono::milliseconds dialRetry{25};
  // After the client's end of input: how long the runtime may take to answer what it holds and
  // close the connection before the bridge ends anyway.
  std::chrono::milliseconds drainAfterInput{5000};
};

// One attach.
struct Options {
  std::string Workspace;       // the attach target; empty: whatever the client names
  std::string Version;         // handed to a runtime the bridge starts
  std::string RuntimeProgram;  // absolute path of the program started as the runtime
  attach::Timings Timings;
};

// Serves one client on in and out (descriptors the caller owns and keeps open): no error after
// a normal end of the conversation, and after an error reply to a bad first frame was written;
// else the failure. Cancelling ctx ends the bridge with the context's error.
base::Error Run(const base::Context& ctx, int in, int out, const Options& opts);

// ---- the steps, for the tests ---------------------------------------------------------------

// raw trimmed, "~" and "~/..." taken against home, made absolute against the working folder
// and cleaned; "workspace is required" when blank, "workspace contains a NUL byte" for a path
// the system would cut short.
base::Result<std::string> resolveWorkspacePath(std::string_view raw, std::string_view home);

// Returns once something answers on socket_path: at once when a runtime does, else after this
// bridge (holding the start lock socket_path + ".start.lock") or another one started it. A lock
// older than Timings::lockStale while nothing answers is removed and the start tried again; that
// removal, and the owner's removal of its lock, hold flock on socket_path + ".start.lock.guard".
base::Error ensureRuntime(const base::Context& ctx, std::string_view workspace,
                          std::string_view socket_path, const Options& opts);

// Starts the runtime program for workspace on socket_path, detached; its pid.
base::Result<int> startRuntimeProcess(std::string_view workspace, std::string_view socket_path,
                                      const Options& opts);

// Connects to socket_path, trying again every retry until total has passed: the connection, or
// the last connection error (the deadline's when no attempt was made), or the context's.
base::Result<std::shared_ptr<unixsock::Socket>> dialSocketUntil(
    const base::Context& ctx, std::string_view socket_path, std::chrono::milliseconds total,
    std::chrono::milliseconds retry = std::chrono::milliseconds(25));

// Copies in (after what reader had read ahead of it) to conn and conn to out until the
// conversation ends. At the end of in the connection is half-closed and the runtime's answers
// still go out until the runtime closes it, for at most drain; the runtime's close (or reset)
// ends the copy successfully, as does the end of in, and so does an output that the client
// closed (EPIPE, ECONNRESET) after its input ended; any other failed read of in or write to out
// is the result.
base::Error proxy(const base::Context& ctx, int in, rpcwire::BufferedReader& reader, int out,
                  const std::shared_ptr<unixsock::Socket>& conn,
                  std::chrono::milliseconds drain = std::chrono::milliseconds(5000));

// Writes one JSON-RPC error response: members "error" {"code", "message"}, "id" (raw_id without
// surrounding white space when it is JSON, else null) and "jsonrpc", then a line feed; "<", ">"
// and "&" in the message escaped. The write's error. On a non-blocking out the write ends with
// base::Canceled once the eventfd wake (when not -1) is signalled.
base::Error writeRPCError(int out, std::string_view raw_id, int code, std::string_view message,
                          int wake = -1);

}  // namespace kestovan::remote::workbench::attach
