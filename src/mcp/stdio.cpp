/*
 * Runs a server as a child process and exchanges JSON lines with it over pipes. newStdioTransport
 * prepares the environment and command, starts the child and then the tasks. A call registers a
 * slot in pending before its request is written, and the reader passes each line to the router,
 * which matches responses to slots. When the output ends, failAll stores readErr and closes the
 * slots still waiting, so present and later calls fail with that cause. Teardown runs in a fixed
 * order: close ends the input and, if needed, the process, then the destructor stops and joins the
 * tasks.
 */
#include "mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/format.h"
#include "childenv/childenv.h"
#include "mcp/launchenv.h"
#include "proc/process.h"
#include "sandbox/confine.h"
#include "secrets/redact.h"

namespace kestovan::mcp {

const base::Error ErrEOF = base::NewError("EOF");

namespace stdio_detail {

// Reported by a write after standard input was closed and by the reader when wake_ stops it.
const base::Error ErrClosed = base::NewError("file already closed");

constexpr size_t kReadChunk = 64 * 1024;
// How long the process waiter keeps copying standard error after the exit while a descendant
// still holds it open.
constexpr auto kStderrDrain = std::chrono::seconds(1);

std::mutex codeGraphHookMu;
// Shared, so that a replaced hook stays alive while another thread is still running its copy.
std::shared_ptr<const CodeGraphServerHook> codeGraphHook;  // codeGraphHookMu

void tellCodeGraphHook(const CodeGraphServerEvent& ev) {
  std::shared_ptr<const CodeGraphServerHook> hook;
  {
    // The lock covers the copy alone. The hook runs without it, so it may call
    // SetCodeGraphServerHook itself without a deadlock.
    std::lock_guard lock(codeGraphHookMu);
    hook = codeGraphHook;
  }
  if (hook && *hook) (*hook)(ev);
}

// Whether the started process has ended (and so cannot outlive this transport).
bool processEnded(const proc::Process& p) {
  if (p.Reaped()) return true;
  if (p.Pidfd() >= 0) {
    // A pidfd turns readable when its process ends. The zero timeout makes this a check, not a
    // wait: 0 means still running, and a failed poll falls through to the process record.
    struct pollfd fd = {p.Pidfd(), POLLIN, 0};
    int rc = ::poll(&fd, 1, 0);
    if (rc >= 0) return rc > 0;
  }
  // The records are compared so that another process which got the same pid is not taken for the
  // child.
  auto cur = proc::ReadProcess(p.Pid());
  return !cur || !proc::SameProcess(p.Record(), *cur) || cur->Ended();
}

}  // namespace stdio_detail

using namespace stdio_detail;

void SetCodeGraphServerHook(CodeGraphServerHook hook) {
  // An empty function becomes a null pointer, which tellCodeGraphHook skips. A call already under
  // way keeps its copy, so the old hook may still be running after this returns.
  auto next = hook ? std::make_shared<const CodeGraphServerHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(codeGraphHookMu);
  codeGraphHook = std::move(next);
}

// ---- tailBuffer -----------------------------------------------------------------------------

void tailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // A chunk that fills the limit by itself replaces everything: with a limit of 4, writing
  // "abcdef" leaves "cdef".
  if (limit_ > 0 && data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
    return;
  }
  buf_.append(data);
  // With a limit of 4, "abc" followed by "de" makes 5 bytes, so the oldest one goes and "bcde"
  // stays.
  if (limit_ > 0 && buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
}

std::string tailBuffer::String() const {
  std::lock_guard lock(mu_);
  return base::Trimmed(buf_);
}

// ---- contextMutex ---------------------------------------------------------------------------

base::Error stdioTransport::contextMutex::lock(const base::Context& ctx) {
  // Registered before m_ is taken, since the callback takes it too. Without that lock a
  // cancellation could fall between a waiter's check of ctx.Done() and its sleep, and the wake-up
  // would be lost.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lk(m_);
    cv_.notify_all();
  });
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return !held_ || ctx.Done(); });
  // A caller whose context ended while it waited (or before) does not go on, even when the lock
  // came free at the same moment: its request must not be written after it gave up.
  if (base::Error err = ctx.Err()) return err;
  held_ = true;
  return {};
}

void stdioTransport::contextMutex::unlock() {
  std::lock_guard lk(m_);
  held_ = false;
  // Wakes every waiter, because a single chosen one might have a cancelled context and leave
  // without taking the lock.
  cv_.notify_all();
}

// ---- Start ----------------------------------------------------------------------------------

const std::vector<std::string>& effectiveLaunchArgs(const Spec& spec) {
  return spec.LaunchArgs.empty() ? spec.Args : spec.LaunchArgs;
}

base::Result<std::unique_ptr<stdioTransport>> newStdioTransport(const base::Context& lifetime,
                                                                const Spec& spec) {
  // Checked before a code-graph slot is taken, so this return has nothing to give back.
  if (base::TrimSpace(spec.Command).empty()) {
    return base::Fail(base::Errorf("stdio plugin {}: command is required", base::Quote(spec.Name)));
  }
  std::function<void()> release;
  if (isCodeGraphSpecName(spec.Name)) {
    auto slot = acquireCodeGraphSlot();
    if (!slot) return base::Fail(slot.error());
    release = std::move(*slot);
  }
  // Every failure after the slot was acquired must leave through here, or the slot stays taken.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<stdioTransport>> {
    if (release) release();
    return base::Fail(std::move(err));
  };

  EnvList env = mergeEnv(childenv::ProcessEnv(), spec.Env);
  auto exe = resolveStdioExecutable(lifetime, std::move(env), spec);
  if (!exe) return fail(exe.error());
  auto private_env = prepareMCPPrivateState(std::move(exe->env), spec);
  if (!private_env) return fail(private_env.error());

  // The constructor is private and make_unique is no friend, hence the plain new.
  std::unique_ptr<stdioTransport> t(new stdioTransport());
  t->name = spec.Name;
  t->roots = mcpRoots(spec.WorkspaceRoot);
  t->stderr_ = std::make_shared<tailBuffer>(kStdioStderrTail);

  std::string program = exe->path;
  std::vector<std::string> args = effectiveLaunchArgs(spec);
  // A confined server runs inside bubblewrap by its sandbox settings; where bubblewrap cannot
  // run, it does not start at all rather than unconfined.
  if (spec.ResolvedProcessMode() == kProcessModeConfined && spec.Sandbox.Enforce()) {
    const auto& bwrap = sandbox::HostBwrap();
    if (!bwrap) {
      return fail(base::Errorf("stdio plugin {}: confined server cannot start: {}",
                               base::Quote(spec.Name), sandbox::UnavailableMessage()));
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The result is a whole command line: its first element becomes the program to start and the
    // rest its arguments.
    argv = sandbox::ServerBwrapArgs(*bwrap, spec.Sandbox, argv, stdioWorkingDir(spec));
    program = argv.front();
    args.assign(argv.begin() + 1, argv.end());
  }
  std::optional<CodeGraphServerEvent> codeGraph;
  // Recorded after any wrapping in bubblewrap, so the hook sees what is really started, and before
  // args is moved into the command.
  if (isCodeGraphSpecName(spec.Name)) {
    codeGraph.emplace(CodeGraphServerEvent{.name = spec.Name, .argv = {program}});
    codeGraph->argv.insert(codeGraph->argv.end(), args.begin(), args.end());
  }
  auto cmd = std::make_unique<proc::Command>(lifetime, program, std::move(args));
  cmd->Env = std::move(*private_env);
  cmd->Dir = stdioWorkingDir(spec);
  proc::HideWindow(cmd.get());
  if (spec.LowPriority) cmd->Nice = 10;
  cmd->Stdin = proc::Stdio::Pipe();
  cmd->Stdout = proc::Stdio::Pipe();
  // The writer outlives this function, so it holds its own share of the tail and its own copy of
  // spec.Stderr.
  cmd->Stderr =
      proc::Stdio::Writer([tail = t->stderr_, copy = spec.Stderr](std::string_view chunk) {
        tail->Write(chunk);
        if (copy) copy(chunk);
      });
  cmd->WaitDelay = kStderrDrain;

  // Created before the child, so a failure here leaves no process to clean up.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(base::ErrnoError("eventfd"));
  t->wake_.Reset(wake);

  auto job = proc::StartTracked(cmd.get());
  if (!job) return fail(job.error());
  t->job = std::move(*job);
  t->stdin_ = cmd->TakeStdinPipe();
  t->stdout_ = cmd->TakeStdoutPipe();
  t->cmd = std::move(cmd);
  // From here on close() gives the slot back, and fail must not be used any more.
  t->releaseSlot = std::move(release);
  if (codeGraph) {
    codeGraph->pid = t->cmd->Pid();
    tellCodeGraphHook(*codeGraph);
    // Set before startTasks, because the waiter reads it without a lock.
    t->codeGraph_ = std::move(codeGraph);
  }

  t->startTasks();
  return t;
}

// cmd and stderr_ stay null, so no waiter is started, the waits return at once and errors carry no
// standard error text.
std::unique_ptr<stdioTransport> newStdioTransportOverPipes(std::string name, fileutil::Fd to_server,
                                                           fileutil::Fd from_server) {
  std::unique_ptr<stdioTransport> t(new stdioTransport());
  t->name = std::move(name);
  t->stdin_ = std::move(to_server);
  t->stdout_ = std::move(from_server);
  t->wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  t->startTasks();
  return t;
}

void stdioTransport::startTasks() {
  if (cmd) waiter_ = std::jthread([this] { waitProcess(); });
  replyWriter_ = std::jthread([this] { replyLoop(); });
  reader_ = std::jthread([this] { readLoop(); });
}

stdioTransport::~stdioTransport() {
  close();
  // Stop the reader even when a descendant of the server still holds its output open.
  if (wake_) {
    uint64_t one = 1;
    // An eventfd takes an 8-byte integer. Adding 1 makes wake_ readable, which ends the reader's
    // poll.
    ssize_t n = ::write(wake_.get(), &one, sizeof(one));
    (void)n;
  }
  if (reader_.joinable()) reader_.join();
  // The reader is joined first because it is the one that sends into this queue. Closing the queue
  // then lets replyLoop finish.
  replies_.Close();
  if (replyWriter_.joinable()) replyWriter_.join();
  if (cmd) cmd->AbortWait();
  if (waiter_.joinable()) waiter_.join();
}

int stdioTransport::pid() const { return cmd ? cmd->Pid() : 0; }

// ---- Process exit ---------------------------------------------------------------------------

void stdioTransport::waitProcess() {
  base::Error err = cmd->Wait();
  (void)err;  // how it ended is not reported; the reader reports the end of its output
  // Comes before exited_ is set, so a caller returning from wait() knows that the hook has already
  // been told.
  if (codeGraph_ && processEnded(*cmd->Proc())) {
    CodeGraphServerEvent ended = *codeGraph_;
    ended.ended = true;
    tellCodeGraphHook(ended);
  }
  std::lock_guard lock(exit_mu_);
  exited_ = true;
  exit_cv_.notify_all();
}

void stdioTransport::wait() {
  if (!cmd) return;
  std::unique_lock lock(exit_mu_);
  exit_cv_.wait(lock, [&] { return exited_; });
}

bool stdioTransport::waitWithBudget(base::Duration budget) {
  if (!cmd) return true;
  std::unique_lock lock(exit_mu_);
  return exit_cv_.wait_for(lock, budget, [&] { return exited_; });
}

base::Error stdioTransport::withStderr(base::Error err) {
  if (!stderr_) return err;
  // Gives a dying server time to deliver its last output. While the process keeps running, this
  // takes the full budget.
  waitWithBudget(kStdioStderrWait);
  const std::string tail = secrets::RedactCredentials(stderr_->String());
  if (tail.empty()) return err;
  return base::Errorf("{}: stderr: {}", err, tail);
}

// Does not wait for the exit as withStderr does, so it returns what has arrived so far.
std::string stdioTransport::startupStderr() {
  if (!stderr_) return "";
  return secrets::RedactCredentials(stderr_->String());
}

// ---- Reading --------------------------------------------------------------------------------

void stdioTransport::readLoop() {
  std::string buf;
  size_t start = 0;    // first byte of the current line
  size_t scanned = 0;  // bytes before this hold no line feed of the current line
  base::Error err;
  for (;;) {
    struct pollfd fds[2] = {{stdout_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      err = base::ErrnoError("read |0: poll");
      break;
    }
    // Looked at before standard output, so a stop takes effect even while the server keeps
    // sending.
    if (fds[1].revents != 0) {
      err = base::Errorf("read |0: {}", ErrClosed);
      break;
    }
    // With 100000 bytes in buf and start at 60000, 40000 are left and start is past the middle, so
    // the handled part goes. With start at 40000 it stays, as 60000 bytes would have to move to
    // free 40000.
    if (buf.size() - start < kReadChunk && start > 0 && start >= buf.size() / 2) {
      // Drop handled lines; amortised, so a long line is assembled in linear time.
      buf.erase(0, start);
      scanned -= start;
      start = 0;
    }
    const size_t old = buf.size();
    buf.resize(old + kReadChunk);
    ssize_t n = ::read(stdout_.get(), buf.data() + old, kReadChunk);
    if (n < 0) {
      const int e = errno;
      buf.resize(old);
      if (e == EINTR || e == EAGAIN) continue;
      err = base::ErrnoError("read |0", e);
      break;
    }
    buf.resize(old + static_cast<size_t>(n));
    if (n == 0) {
      err = ErrEOF;
      break;
    }
    for (;;) {
      // After "ab\ncd" arrives, "ab" is handled and start becomes 3. The next search finds nothing
      // and sets scanned to 5, so "cd" is kept and not searched again.
      const size_t nl = buf.find('\n', scanned);
      if (nl == std::string::npos) {
        scanned = buf.size();
        break;
      }
      const std::string_view line =
          base::TrimSpace(std::string_view(buf).substr(start, nl - start));
      if (!line.empty()) handleInboundLine(line);
      start = scanned = nl + 1;
    }
  }
  // A final line without a line feed is handled before the failure.
  const std::string_view rest = base::TrimSpace(std::string_view(buf).substr(start));
  if (!rest.empty()) handleInboundLine(rest);
  // Must follow the last line: in the other order, a call answered by that line would fail
  // instead.
  failAll(err);
  replies_.Close();
}

// Runs on the reader thread, which must not wait for room in the queue: a server blocked on its
// own full output would then wait for us while we wait for it.
void stdioTransport::handleInboundLine(std::string_view line) {
  routeInboundMessage(line, progress, mu, pending, [this](inboundMessage&& msg) {
    // Dropped when the queue is full.
    (void)replies_.TrySend(encodeReply(serverRequestReply(msg.id, msg.method, roots)));
  });
}

void stdioTransport::replyLoop() {
  bool failed = false;
  while (auto reply = replies_.Recv()) {
    // After one failed write the rest is received and thrown away, which also avoids another wait
    // in withStderr for each reply.
    if (failed) continue;
    if (write(*reply)) failed = true;
  }
}

void stdioTransport::failAll(base::Error err) {
  std::map<int64_t, std::shared_ptr<base::Chan<rpcResponse>>> waiting;
  {
    // The error is set and the map taken under one lock. A call has therefore either registered
    // already, and its slot is closed below, or it sees readErr and does not register.
    std::lock_guard lock(mu);
    if (!readErr) readErr = err;
    waiting.swap(pending);
  }
  for (auto& [id, slot] : waiting) slot->Close();
}

// ---- Writing --------------------------------------------------------------------------------

base::Error stdioTransport::write(const std::string& message) {
  std::lock_guard lock(writeMu);
  if (!stdin_) return withStderr(base::Errorf("write |1: {}", ErrClosed));
  // One buffer, so the line goes out in one write where the pipe takes it.
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  size_t off = 0;
  base::Error err;
  while (off < line.size()) {
    ssize_t n = ::write(stdin_.get(), line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::ErrnoError("write |1");
      break;
    }
    // A write may take part of a line: if 65536 of 100000 bytes went out, the next round sends the
    // other 34464.
    off += static_cast<size_t>(n);
  }
  // close() found writeMu taken and left this to the holder. Under the lock no other write can be
  // using the descriptor.
  if (closing_) stdin_.Reset();
  if (err) return withStderr(err);
  return {};
}

base::Result<std::string> stdioTransport::call(const base::Context& ctx, std::string_view method,
                                               const Params& params) {
  if (base::Error err = callMu.lock(ctx)) return base::Fail(err);
  struct Unlock {
    contextMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{callMu};

  int64_t id = 0;
  auto slot = std::make_shared<base::Chan<rpcResponse>>(1);
  base::Error read_err;
  {
    std::lock_guard lock(mu);
    if (readErr) {
      read_err = readErr;
    } else {
      // Ids start at 1, since notify passes 0 to mark a message without an id. The slot is
      // registered before the write because the response may arrive before write returns.
      id = ++nextID;
      pending[id] = slot;
    }
  }
  if (read_err) {
    return base::Fail(withStderr(base::Errorf("plugin {}: read: {}", base::Quote(name), read_err)));
  }
  auto forget = [&] {
    std::lock_guard lock(mu);
    pending.erase(id);
  };

  if (base::Error err = write(encodeRequest({id, std::string(method), params}))) {
    forget();
    return base::Fail(base::Errorf("plugin {}: write {}: {}", base::Quote(name), method, err));
  }
  auto resp = slot->Recv(ctx);
  // Also needed after a cancelled wait, so that a late response finds no entry.
  forget();
  if (!resp) {
    // No response means that the context ended or failAll closed the slot. The context is asked
    // first, and its error is returned unwrapped.
    if (base::Error err = ctx.Err()) return base::Fail(err);
    base::Error cause;
    {
      std::lock_guard lock(mu);
      cause = readErr;
    }
    return base::Fail(withStderr(base::Errorf("plugin {}: read: {}", base::Quote(name), cause)));
  }
  if (resp->error) {
    return base::Fail(
        base::Errorf("plugin {}: {}", base::Quote(name), base::MakeError<rpcError>(*resp->error)));
  }
  return std::move(resp->result);
}

base::Error stdioTransport::notify(const base::Context&, std::string_view method,
                                   const Params& params) {
  // The context is not consulted, so a full pipe can hold the caller here until the server reads
  // or goes away.
  return write(encodeRequest({0, std::string(method), params}));
}

std::function<void()> stdioTransport::registerProgress(const std::string& token,
                                                       tool::ProgressFunc fn) {
  return progress.registerProgress(token, std::move(fn));
}

// ---- Closing --------------------------------------------------------------------------------

void stdioTransport::close() {
  std::call_once(close_once_, [this] {
    if (releaseSlot) releaseSlot();
    {
      // A write blocked on a server that stopped reading holds writeMu; it closes the stream
      // when it returns (the kill below makes it return).
      std::unique_lock lock(writeMu, std::try_to_lock);
      if (lock.owns_lock()) {
        stdin_.Reset();
      } else {
        closing_ = true;
      }
    }
    if (!cmd) return;
    std::lock_guard lock(job_mu_);
    // The closed input is the request to end. A server that is still there after the grace period
    // is killed.
    if (waitWithBudget(kStdioCloseGrace)) {
      // Ended by itself: whatever it left in its group goes with the job.
      proc::FinishTracked(std::move(job));
      return;
    }
    proc::KillTracked(cmd.get(), std::move(job));
    // Bounded, so close returns even when the exit is not seen in time.
    waitWithBudget(kStdioKillWait);
  });
}

}  // namespace kestovan::mcp
