// The client's file and terminal access for a session's built-in tools.
#include "acp/client_io.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/service.h"
#include "acp/wire.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"

namespace kestovan::acp {

namespace jd = base::jsondecode;

namespace {

// The answer of a client request as a record: an object, or nothing. Any other value (null
// included) and text that is no JSON do not decode.
std::optional<base::Json> decodeAnswer(const base::Result<std::string>& raw) {
  // A failed request and an undecodable answer both end as nullopt here, which suits callers that
  // fall back to local work. A caller that must report the request's own error has to look at raw
  // first, as terminalOutput does.
  if (!raw) return std::nullopt;
  auto v = base::ParseJsonKeepNumbers(*raw);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// The client finds a terminal by session and terminal id together, so wait, kill, output and
// release share this one shape.
base::Json terminalIDParams(std::string_view session_id, std::string_view terminal_id) {
  base::Json p = base::Json::object();
  p["sessionId"] = std::string(session_id);
  p["terminalId"] = std::string(terminal_id);
  return p;
}

// A member that may be null or absent (nullopt) or of type T; false when of another type.
bool decodeOptionalInt(const base::Json* v, std::optional<int64_t>& out) {
  if (v == nullptr || v->is_null()) return true;
  int64_t n = 0;
  // The decoders return an error, so a true condition means failure. out is assigned only after a
  // successful decode and otherwise stays nullopt. The error text is dropped, as the caller
  // reports one general message for a bad answer.
  if (jd::DecodeInt(v, n, "exitCode")) return false;
  out = n;
  return true;
}

// The same rule as for the exit code: null and absent both leave out unset and count as success.
bool decodeOptionalString(const base::Json* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return true;
  std::string s;
  if (jd::DecodeString(v, s, "signal")) return false;
  out = std::move(s);
  return true;
}

}  // namespace

// The capabilities are copied, so this object keeps the ones it was built with. The clock is held
// by reference and must outlive it.
clientIO::clientIO(std::shared_ptr<requester> conn, std::string session_id, ClientCapabilities caps,
                   base::Clock& clock)
    : conn_(std::move(conn)), session_id_(std::move(session_id)), caps_(caps), clock_(clock) {}

tool::builtin::FileOverlay::ReadResult clientIO::ReadTextFile(const base::Context& ctx,
                                                              const std::string& path) {
  if (!caps_.ReadTextFile) return {};
  base::Json params = base::Json::object();
  params["sessionId"] = session_id_;
  params["path"] = path;
  auto answer = decodeAnswer(conn_->Request(ctx, "fs/read_text_file", params));
  if (!answer) return {};
  std::string content;
  // An answer whose content does not decode counts as not found, like a refused request, and the
  // tool then reads the disk.
  if (jd::DecodeString(jd::Field(*answer, "content"), content, "content")) return {};
  return ReadResult{.content = std::move(content), .found = true};
}

tool::builtin::FileOverlay::WriteResult clientIO::WriteTextFile(const base::Context& ctx,
                                                                const std::string& path,
                                                                std::string_view content) {
  if (!caps_.WriteTextFile) return {};
  base::Json params = base::Json::object();
  params["sessionId"] = session_id_;
  params["path"] = path;
  params["content"] = std::string(content);
  auto done = conn_->Request(ctx, "fs/write_text_file", params);
  // The answer's body is not examined; only the failure of the request matters. Setting handled
  // even then keeps the tool from writing the disk behind the client's buffer.
  return WriteResult{.handled = true, .err = done ? base::Error() : done.error()};
}

std::pair<std::string, std::optional<TerminalExitStatus>> clientIO::terminalOutput(
    const base::Context& ctx, std::string_view session_id, std::string_view terminal_id,
    base::Error* failure) {
  // Ends the decoding with an empty result, so text already read is dropped: an output "x" beside
  // an exit code of the wrong type gives "" and the failure.
  auto fail = [&](base::Error err) -> std::pair<std::string, std::optional<TerminalExitStatus>> {
    if (failure) *failure = std::move(err);
    return {};
  };
  const base::Error undecodable = base::NewError("undecodable answer");
  auto raw = conn_->Request(ctx, "terminal/output", terminalIDParams(session_id, terminal_id));
  // Checked before decodeAnswer, which would turn the client's own message into a plain nullopt.
  if (!raw) return fail(raw.error());
  auto answer = decodeAnswer(raw);
  if (!answer) return fail(undecodable);
  std::string output;
  bool truncated = false;
  if (jd::DecodeString(jd::Field(*answer, "output"), output, "output")) return fail(undecodable);
  if (jd::DecodeBool(jd::Field(*answer, "truncated"), truncated, "truncated")) return fail(undecodable);
  std::optional<TerminalExitStatus> status;
  // An absent or null exitStatus is no failure. The status then stays empty, and RunCommand
  // reports no error on its account.
  if (const base::Json* exit = jd::Field(*answer, "exitStatus"); exit && !exit->is_null()) {
    if (!exit->is_object()) return fail(undecodable);
    TerminalExitStatus s;
    if (!decodeOptionalInt(jd::Field(*exit, "exitCode"), s.ExitCode)) return fail(undecodable);
    if (!decodeOptionalString(jd::Field(*exit, "signal"), s.Signal)) return fail(undecodable);
    status = std::move(s);
  }
  if (truncated) output += kTerminalTruncatedNote;
  return {std::move(output), std::move(status)};
}

tool::builtin::TerminalRunner::Result clientIO::RunCommand(const base::Context& ctx,
                                                           std::string_view command,
                                                           std::string_view dir,
                                                           std::chrono::milliseconds timeout) {
  if (!caps_.Terminal) return {};
  base::Json create = base::Json::object();
  create["sessionId"] = session_id_;
  create["command"] = std::string(command);
  // With no folder given the member is left out instead of being sent empty.
  if (!dir.empty()) create["cwd"] = std::string(dir);
  create["outputByteLimit"] = kTerminalOutputByteLimit;
  auto created = decodeAnswer(conn_->Request(ctx, "terminal/create", create));
  if (!created) return {};
  std::string terminal_id;
  // The later requests name the terminal by this id, so a blank one is as good as no terminal and
  // the command is left to run locally.
  if (jd::DecodeString(jd::Field(*created, "terminalId"), terminal_id, "terminalId") ||
      isBlank(terminal_id)) {
    return {};
  }

  // From here on the command is the client's. The follow-up requests run under a context that
  // the caller's cancellation does not end: the client must hear that the terminal is done.
  const base::Context detached = base::WithoutCancel(ctx);
  const base::Json terminal = terminalIDParams(session_id_, terminal_id);

  // Without a positive timeout the wait runs directly under the caller's context and stop_wait
  // stays empty.
  base::Context wait_ctx = ctx;
  std::optional<base::CancelFunc> stop_wait;
  if (timeout.count() > 0) {
    auto [limited, cancel] = base::WithTimeout(ctx, timeout, clock_);
    wait_ctx = limited;
    stop_wait = cancel;
  }
  // What the client answers here is not read. The exit status comes from "terminal/output" below,
  // so a wait that says 0 and an output that says 2 give "exit status 2".
  auto waited = conn_->Request(wait_ctx, "terminal/wait_for_exit", terminal);
  // Timed out: the wait ended by its own deadline (an error the client answered just before it
  // passed is the client's), and the caller is still waiting.
  const bool timed_out =
      !waited && base::Is(waited.error(), base::DeadlineExceeded) && !ctx.Done();
  // The limited context has served its purpose once the wait is over, whichever way it ended.
  if (stop_wait) (*stop_wait)();
  if (timed_out) {
    (void)conn_->Request(detached, "terminal/kill", terminal);
  }

  base::Error output_failure;
  auto [output, status] = terminalOutput(detached, session_id_, terminal_id, &output_failure);
  // From here the call counts as handled whatever went wrong, since an unhandled one would make
  // the tool run the command a second time.
  Result result{.output = std::move(output), .handled = true, .err = {}};
  // The order of the branches ranks the causes, and the first that applies wins. A command killed
  // at its timeout that then reports SIGKILL still reads "command timed out after 30s (terminal
  // killed)", not the signal.
  if (base::Error err = ctx.Err()) {
    result.err = err;
  } else if (timed_out) {
    result.err = base::NewError(
        fmt::format("command timed out after {} (terminal killed)", base::FormatDuration(timeout)));
  } else if (!waited) {
    result.err = waited.error();
  } else if (output_failure) {
    // Without its output and exit status the command's outcome is unknown: no success.
    result.err = base::NewError("terminal output: " + output_failure.Message());
  } else if (status && status->ExitCode && *status->ExitCode != 0) {
    // A nonzero exit code comes before a signal. With exit code 0 and a signal named, this branch
    // is passed over and the signal is reported.
    result.err = base::NewError(fmt::format("exit status {}", *status->ExitCode));
  } else if (status && status->Signal && !status->Signal->empty()) {
    result.err = base::NewError(fmt::format("terminated by signal {}", *status->Signal));
  }
  (void)conn_->Request(detached, "terminal/release", terminal);
  // The release has been sent by now, and its failure does not change the result.
  return result;
}

void service::bindClientIO(SessionParams& params, std::string_view sessionID) {
  // Taken when the session is bound and copied into the clientIO, so a later "initialize" does not
  // alter a session already built.
  const ClientCapabilities caps = clientCapabilities();
  if (!caps.ReadTextFile && !caps.WriteTextFile && !caps.Terminal) return;
  auto io = std::make_shared<clientIO>(conn_, std::string(sessionID), caps);
  // One capability of the two is enough to install the overlay. The method for the other checks
  // caps_ itself and answers unhandled or not found. When terminals are offered too, both members
  // share the one object.
  if (caps.ReadTextFile || caps.WriteTextFile) params.FileOverlay = io;
  if (caps.Terminal) params.Terminal = io;
}

}  // namespace kestovan::acp
