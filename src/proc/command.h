// The one way this program starts child processes.
//
// A Command is prepared (program, arguments, folder, environment, standard streams, cancel
// action), started once and waited for once. Every child:
//   - gets an explicit environment, by default childenv::ProcessEnv();
//   - starts in a process group of its own, so that it and what it starts can be killed together;
//   - inherits no descriptor except its three standard streams (everything we open is
//     close-on-exec, and the rest is closed in the child), and starts with default signal
//     dispositions and an empty signal mask;
//   - is killed through its context: when the context given at construction ends, the command's
//     Cancel action runs on a task of the command (never on the thread that cancelled).
// Starting a command also ignores SIGPIPE process-wide, so that writing to a child that has gone
// fails with EPIPE instead of ending this program, and makes this program a child subreaper, so
// that descendants which lose their parent stay within reach of a tree kill (see process.h).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"
#include "proc/process.h"

namespace kestovan::proc {

// Where one standard stream of a child goes.
struct Stdio {
  enum class Kind {
    kNull,     // /dev/null (the default)
    kInherit,  // this program's own stream
    kFd,       // a descriptor of the caller (the caller keeps it)
    kPipe,     // a pipe whose other end the caller takes after Start (Take*Pipe)
    kWriter,   // output copied to a function by Wait (on the waiting thread)
    kData,     // input written from a string by Wait, then closed
    kStdout,   // standard error only: the same as standard output (one stream, in order)
  };
  Kind kind = Kind::kNull;
  int fd = -1;
  std::function<void(std::string_view)> writer;
  std::string data;

  static Stdio Null() { return {}; }
  static Stdio Inherit() { return {Kind::kInherit}; }
  static Stdio FromFd(int fd) { return {Kind::kFd, fd}; }
  static Stdio Pipe() { return {Kind::kPipe}; }
  static Stdio Writer(std::function<void(std::string_view)> w) {
    return {Kind::kWriter, -1, std::move(w)};
  }
  static Stdio Data(std::string data) { return {Kind::kData, -1, nullptr, std::move(data)}; }
  static Stdio SameAsStdout() { return {Kind::kStdout}; }
};

// Output capture with a limit: keeps the first `limit` bytes and counts the rest. Shared, so that a
// run that outlives its caller's wait (see RunCommand) still writes into valid memory.
class Capture : public std::enable_shared_from_this<Capture> {
 public:
  static std::shared_ptr<Capture> New(size_t limit = SIZE_MAX);

  // A writer stream bound to this capture.
  Stdio AsStdio();
  void Write(std::string_view data);
  // The kept bytes.
  std::string String() const;
  // All bytes written, kept or not.
  uint64_t Total() const;
  bool Truncated() const;

 private:
  struct Token {};

 public:
  // Use New: a capture must be shared.
  Capture(Token, size_t limit) : limit_(limit) {}

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::string kept_;
  uint64_t total_ = 0;
};

// How a child ended when it did not succeed: an exit status other than 0, or a signal.
class ExitError final : public base::ErrorObject {
 public:
  ExitError(int code, int signal, bool core_dumped)
      : Code(code), Signal(signal), CoreDumped(core_dumped) {}
  // "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string Message() const override;
  // The exit status; -1 when a signal ended the process.
  int ExitCode() const { return Signal != 0 ? -1 : Code; }

  int Code;
  int Signal;
  bool CoreDumped;
};

// The status a shell would report for a run's error: 0 for no error, the exit status, 128 plus the
// signal number for a child ended by a signal, -1 for other failures (the child did not start).
// Sees through wrapped errors.
int ExitCode(const base::Error& err);

// The program was not found in the folders of PATH.
extern const base::Error ErrNotFound;

// The path of a program name as Start finds it: a name with a "/" as it is, a bare name in the
// folders of PATH (from the environment facade); ErrNotFound, wrapped with the name, when there is
// none. Lets a caller learn that a program is missing before it prepares anything for it.
base::Result<std::string> LookPath(const std::string& name);
// The process had already been reaped when a signal was to be sent.
extern const base::Error ErrProcessDone;
// The output streams of a child stayed open longer than WaitDelay after it ended (or after its
// context ended) and were closed.
extern const base::Error ErrWaitDelay;

// A started child: its id, its group and the state of reaping it. Shared by the command, its job
// and whoever kills it, so that no signal ever goes to an id that was reaped (and may already
// belong to another process). While held (by a tracked start's job) the exited child is left
// unreaped, which keeps its id, and so its group id, from being reused.
class Process {
 public:
  Process(int pid, fileutil::Fd pidfd, ProcessRecord record);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  int Pgid() const { return pid_; }
  // The identity read right after the start.
  const ProcessRecord& Record() const { return record_; }
  int Pidfd() const { return pidfd_.get(); }

  // Sends sig to the process; false once it has been reaped.
  bool Signal(int sig);
  // Sends sig to every member of its process group; false once the process has been reaped.
  bool SignalGroup(int sig);
  bool Reaped() const;

  struct ExitStatus {
    siginfo_t info{};
    base::Error err;  // the wait itself failed (the child was reaped elsewhere)
  };
  // Collects the exit when the process has ended (reaping it unless held); empty while it runs.
  std::optional<ExitStatus> TryCollectExit();
  // Blocks until the process ends and reaps it (used where a start must not leave it behind).
  base::Error KillAndReap();

  void Hold();
  // Ends one hold; the last one reaps the child when it has already exited.
  void Release();

 private:
  // Under mu_.
  void MarkReaped();

  const int pid_;
  const fileutil::Fd pidfd_;
  const ProcessRecord record_;
  mutable std::mutex mu_;
  bool exited_ = false;
  bool reaped_ = false;
  int holds_ = 0;
  std::optional<ExitStatus> status_;
};

// Sets SIGPIPE to be ignored once per process (unless a handler is installed already), so a write
// to a pipe whose reader is gone fails with EPIPE instead of ending the program.
void IgnoreSigpipeOnce();

class Command {
 public:
  // A command that is never cancelled. name is looked up in PATH unless it contains a "/".
  explicit Command(std::string name, std::vector<std::string> args = {});
  // A command whose Cancel action runs when ctx ends (by default: kill the process).
  Command(base::Context ctx, std::string name, std::vector<std::string> args = {});
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The program to start; Args[0] is what the child sees as its name.
  std::string Path;
  std::vector<std::string> Args;
  // The working folder; empty: ours.
  std::string Dir;
  // "NAME=value" entries; empty: childenv::ProcessEnv() at Start.
  std::optional<std::vector<std::string>> Env;
  Stdio Stdin;
  Stdio Stdout;
  Stdio Stderr;
  // Starts the child in a session of its own, without a controlling terminal (an interactive
  // shell then cannot take over or read from ours). It still leads a process group whose id is
  // its pid.
  bool NewSession = false;
  // Starts the child attached to the terminal on its standard input, in the foreground: its
  // process group is made the terminal's foreground group in the child, before its program
  // starts (so it never reads from the background). Only for a caller that holds the foreground
  // and takes it back once the child is done; not with NewSession.
  bool Foreground = false;
  // Runs (on a task of the command) when the context ends while the command runs. Returning an
  // error other than ErrProcessDone makes Wait report an interrupted run even if the child then
  // exits with status 0.
  std::function<base::Error()> Cancel;
  // Bounds the wait for the output streams after the child exits or the context ends (0: no
  // bound). When it expires a running child is killed and its streams are closed.
  base::Duration WaitDelay{0};
  // Added to the child's niceness at its start (0: it inherits ours). The child is spawned from a
  // short-lived thread of that niceness, so it runs at that priority from its first instruction.
  int Nice = 0;

  // Starts the child. Fails without starting, with the context's cause, when the context has
  // already ended, and with "proc: <what> contains a NUL byte" when the path, the folder, an
  // argument or an environment entry holds one (the system would cut it short there).
  base::Error Start();
  // Copies the streams, waits for the child to end and for its output to close, and reports how
  // it ended: no error, ExitError, the Cancel action's error (or the context's) for an
  // interrupted child that exited with 0, ErrWaitDelay.
  base::Error Wait();
  base::Error Run();
  // Blocks until the child ends or a signal stops it, before Wait: the stopping signal, or 0 once
  // the child has ended (Wait then reports how). A stopped child stays stopped until the caller
  // continues it (Proc()->SignalGroup(SIGCONT)); a foreground child that was stopped by a key has
  // nobody else to do that.
  base::Result<int> WaitEndOrStop();

  bool Started() const;
  // 0 before Start.
  int Pid() const;
  const base::Context& Ctx() const { return ctx_; }
  // The started process; null before Start.
  std::shared_ptr<Process> Proc() const;

  // The caller's ends of kPipe streams, once each, after Start.
  fileutil::Fd TakeStdinPipe();
  fileutil::Fd TakeStdoutPipe();
  fileutil::Fd TakeStderrPipe();

  // Makes a running Wait give up promptly: the streams are closed and Wait returns (an error
  // when the child has not ended). Used to tear down a run nobody waits for any more.
  void AbortWait();

 private:
  void OnContextDone();
  void RunCancel();
  void Wake();

  base::Context ctx_;
  std::shared_ptr<Process> proc_;
  bool started_ = false;
  bool waited_ = false;

  // Our ends of the streams.
  fileutil::Fd stdin_pipe_, stdout_pipe_, stderr_pipe_;  // kPipe, for the caller
  fileutil::Fd stdin_data_;                              // kData
  fileutil::Fd stdout_copy_, stderr_copy_;               // kWriter
  fileutil::Fd wake_read_, wake_write_;

  mutable std::mutex mu_;
  bool finished_ = false;
  bool aborted_ = false;
  bool cancel_called_ = false;
  base::Error cancel_err_;
  std::jthread cancel_task_;
  base::CancelRegistration registration_;
};

}  // namespace kestovan::proc
