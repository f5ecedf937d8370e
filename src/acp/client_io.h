// The editor client's file and terminal access for a session's built-in tools. When the client
// announced at "initialize" that it reads or writes text files or runs terminals, the read and
// write tools see its buffers (unsaved ones included) and the shell tool runs commands in a
// terminal the client shows. Every operation tells the tool whether the client handled it; an
// unhandled call runs locally.
//
// A command in a client terminal: "terminal/create", "terminal/wait_for_exit" under the caller's
// context (and the timeout), "terminal/kill" only when the timeout ended the wait, then
// "terminal/output" and, last, "terminal/release". Output and release are sent under a context the
// caller's cancellation does not reach, so the client always learns that the terminal is done;
// when the connection ends meanwhile they fail with it (the connection fails every waiting
// request when it shuts down).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "acp/conn.h"
#include "acp/wire.h"
#include "base/clock.h"
#include "base/context.h"
#include "tool/builtin/pathresolve.h"

namespace kestovan::acp {

// The most output a client terminal keeps for one command.
inline constexpr int64_t kTerminalOutputByteLimit = 1048576;
// What follows the output of a terminal whose client cut it.
inline constexpr std::string_view kTerminalTruncatedNote =
    "\n\u2026(output truncated by the client terminal)";

// How a command in a client terminal ended; each member absent when the client did not say.
struct TerminalExitStatus {
  std::optional<int64_t> ExitCode;
  std::optional<std::string> Signal;
};

class clientIO final : public tool::builtin::FileOverlay, public tool::builtin::TerminalRunner {
 public:
  // clock runs the command timeouts.
  clientIO(std::shared_ptr<requester> conn, std::string session_id, ClientCapabilities caps,
           base::Clock& clock = base::RealClock());

  // The client's text of the file ("fs/read_text_file"); not found without the capability or
  // on any failure of the client, so the tool reads the disk.
  ReadResult ReadTextFile(const base::Context& ctx, const std::string& path) override;
  // "fs/write_text_file": not handled without the capability; otherwise handled whatever
  // happens, a failure of the client being the error (nothing is written locally then).
  WriteResult WriteTextFile(const base::Context& ctx, const std::string& path,
                            std::string_view content) override;
  // Runs the whole command line in a client terminal in dir; a timeout of 0 or less waits
  // without limit. Not handled without the capability or when the client creates no terminal.
  Result RunCommand(const base::Context& ctx, std::string_view command, std::string_view dir,
                    std::chrono::milliseconds timeout) override;

  // "terminal/output" of a terminal: its output (with kTerminalTruncatedNote when the client cut
  // it) and exit status; empty output and no status when the request fails or the answer does
  // not decode, and then, with failure given, why.
  std::pair<std::string, std::optional<TerminalExitStatus>> terminalOutput(
      const base::Context& ctx, std::string_view session_id, std::string_view terminal_id,
      base::Error* failure = nullptr);

  const ClientCapabilities& caps() const { return caps_; }

 private:
  std::shared_ptr<requester> conn_;
  std::string session_id_;
  ClientCapabilities caps_;
  base::Clock& clock_;
};

}  // namespace kestovan::acp
