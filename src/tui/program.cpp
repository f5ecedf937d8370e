// The program loop: one update thread (the caller of Run), an input reader thread, and a worker
// thread per function command.
//
// Threads and what they share:
// - Run's thread owns the model, the renderer and every write to the terminal (frames, raw bytes,
//   clipboard writes), so output never interleaves.
// - The reader thread owns the input decoder; it polls the input and a wake-up pipe and queues
//   what it decodes. A byte on the wake-up pipe tells it to look at `Shared`: to end, or to park
//   (reading nothing) while an outside program has the terminal.
// - Workers run command functions and queue their messages. They share only `Shared` (through a
//   shared_ptr) and the context, so a worker still blocked when Run has given up waiting for it
//   stays memory-safe; its message is then dropped.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "proc/command.h"
#include "tui/input.h"
#include "tui/render.h"
#include "tui/terminal.h"
#include "tui/tui.h"

namespace kestovan::tui {

namespace {

// How long Run waits for command workers after it has cancelled their context.
constexpr auto kWorkerGrace = std::chrono::seconds(1);

const base::Error kKilled = base::Errorf("tui: program killed");

using SteadyClock = std::chrono::steady_clock;

// Fired on the update thread once a command's effect is complete (a function's message handled);
// sequences and batches inside sequences wait on it. Touched only by the update thread.
struct Completion {
  bool done = false;
  std::function<void()> on_done;
};
using CompletionPtr = std::shared_ptr<Completion>;

void fire(const CompletionPtr& c) {
  if (!c || c->done) return;
  c->done = true;
  if (auto fn = std::move(c->on_done)) fn();
}

// What the update thread does with the terminal for an envelope, asked from another thread.
enum class TermAction {
  kNone,
  kSuspend,    // as Cmd::Suspend (a stop signal taken by the owner)
  kContinued,  // the process was continued: raw mode and the screen put right
};

struct Envelope {
  Msg msg;
  CompletionPtr done;              // null: nobody waits for it
  std::optional<TermSize> resize;  // a window size change (msg is its WindowSizeMsg)
  TermAction action = TermAction::kNone;
};

// State shared by the update thread, the reader, the workers and callers of Send.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;          // the update thread waits on it
  std::condition_variable workers_cv;  // Run's end waits on it for the workers
  std::deque<Envelope> queue;
  bool ended = false;
  bool killed = false;
  base::Error input_err;
  int workers = 0;
  // The reader's parking while an outside program runs: asked by the update thread, confirmed by
  // the reader (which then waits on reader_cv until it is let go or the program ends).
  bool park_reader = false;
  bool reader_parked = false;
  bool reader_done = false;  // the reader thread has returned
  std::condition_variable reader_cv;

  bool push(Envelope e) {
    {
      std::lock_guard lock(mu);
      if (ended) return false;
      queue.push_back(std::move(e));
    }
    cv.notify_one();
    return true;
  }
};

struct SequenceState {
  std::vector<Cmd> cmds;
  size_t next = 0;
  CompletionPtr parent;
};

// Stops the process with SIGTSTP. The owner may block job-control signals (reading them from a
// signalfd) or catch this one (to suspend in order when it is sent from outside): it is let
// through on this thread with its default action.
void stopProcess() {
  sigset_t tstp, old;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  struct sigaction dfl {};
  struct sigaction caught {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  const bool replaced = ::sigaction(SIGTSTP, &dfl, &caught) == 0;
  pthread_sigmask(SIG_UNBLOCK, &tstp, &old);
  ::raise(SIGTSTP);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (replaced) ::sigaction(SIGTSTP, &caught, nullptr);
}

// Signal dispositions replaced for the time an outside program runs, put back by the destructor.
// Ignoring a signal discards its pending instances even when a thread blocks it (a signalfd
// reader), so one sent while the program ran is not acted on after it either.
class ignoredSignals {
 public:
  explicit ignoredSignals(std::initializer_list<int> sigs) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig : sigs) {
      struct sigaction old {};
      if (::sigaction(sig, &ign, &old) == 0) saved_.push_back({sig, old});
    }
  }
  ~ignoredSignals() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      ::sigaction(it->first, &ign, nullptr);
      ::sigaction(it->first, &it->second, nullptr);
    }
  }
  ignoredSignals(const ignoredSignals&) = delete;
  ignoredSignals& operator=(const ignoredSignals&) = delete;

 private:
  std::vector<std::pair<int, struct sigaction>> saved_;
};

// The terminal's foreground while an outside program runs: noted at the start (whether this
// process holds it) and taken back by the destructor, also when an exception unwinds. Declared
// after the ignored signals, so it is taken back while SIGTTOU is still ignored.
class foregroundGuard {
 public:
  explicit foregroundGuard(int fd) : fd_(fd), own_(::getpgrp()), held_(::tcgetpgrp(fd) == own_) {}
  ~foregroundGuard() {
    if (held_) ::tcsetpgrp(fd_, own_);
  }
  foregroundGuard(const foregroundGuard&) = delete;
  foregroundGuard& operator=(const foregroundGuard&) = delete;
  bool held() const { return held_; }

 private:
  const int fd_;
  const pid_t own_;
  const bool held_;
};

// Runs spec (found at path) attached to the terminal (in_fd its input, out_fd its output, our
// standard error), in the foreground when this process holds it, until it ends; a stop (a stop
// key typed to it) is continued, since nothing else would give it the terminal back. Nil for exit
// status 0, else "<program>: exit status N" and the like.
base::Error runAttached(const ExecSpec& spec, const std::string& path, int in_fd, int out_fd,
                        bool foreground) {
  proc::Command cmd(spec.program, spec.args);
  cmd.Path = path;
  cmd.Stdin = proc::Stdio::FromFd(in_fd);
  cmd.Stdout = proc::Stdio::FromFd(out_fd);
  cmd.Stderr = proc::Stdio::Inherit();
  cmd.Foreground = foreground;
  if (auto err = cmd.Start()) return base::Errorf("{}: {}", spec.program, err);
  base::Error stuck;
  for (;;) {
    auto stopped = cmd.WaitEndOrStop();
    if (!stopped) {
      // Not to be waited for in order: ended, so that Wait does not block on a stopped child.
      stuck = stopped.error();
      cmd.Proc()->SignalGroup(SIGKILL);
      break;
    }
    if (*stopped == 0) break;
    cmd.Proc()->SignalGroup(SIGCONT);
  }
  base::Error err = cmd.Wait();
  if (stuck) return base::Errorf("{}: {}", spec.program, stuck);
  if (err) return base::Errorf("{}: {}", spec.program, err);
  return {};
}

}  // namespace

struct Program::Impl {
  Impl(Model& m, ProgramOptions o) : model(m), opts(o), shared(std::make_shared<Shared>()) {
    auto [c, cancel_fn] = base::WithCancel(base::Background());
    ctx = c;
    cancel = cancel_fn;
    if (opts.esc_timeout <= base::Duration::zero()) opts.esc_timeout = std::chrono::milliseconds(1);
  }

  base::Error run();
  base::Error loop();
  void teardown();
  base::Error write(std::string_view bytes);
  base::Error draw();
  std::string leaveBytes();
  void continued();
  void handle(Envelope& env);
  void exec(const Cmd& c, const CompletionPtr& done);
  void step(const std::shared_ptr<SequenceState>& seq);
  void startWorker(const CmdFunc& fn, const CompletionPtr& done);
  void suspend();
  void runOutside(const Cmd& c, const CompletionPtr& done);
  void parkReader();
  void releaseReader();
  void readInput();
  void wakeReader();

  Model& model;
  ProgramOptions opts;
  std::shared_ptr<Shared> shared;
  base::Context ctx;
  base::CancelFunc cancel;
  std::atomic<bool> ended{false};

  // Update thread only.
  bool ran = false;
  bool torn_down = true;
  termios saved{};
  std::optional<Renderer> renderer;
  bool dirty = true;
  bool quit = false;
  base::Error out_err;  // the first failed write
  int wake[2] = {-1, -1};
  std::thread reader;
};

Program::Program(Model& model, ProgramOptions opts) : impl_(std::make_unique<Impl>(model, opts)) {}

Program::~Program() {
  // Run has returned (it is called on the owner's thread); make sure the program reads as ended
  // for anyone still holding a Send path.
  std::lock_guard lock(impl_->shared->mu);
  impl_->shared->ended = true;
}

base::Error Program::Run() { return impl_->run(); }

bool Program::Send(Msg msg) {
  if (impl_->ended.load()) return false;
  return impl_->shared->push(Envelope{std::move(msg), nullptr, std::nullopt});
}

void Program::NotifyResize() {
  if (impl_->ended.load()) return;
  TermSize size = QueryTermSize(impl_->opts.output_fd);
  impl_->shared->push(Envelope{WindowSizeMsg{size.width, size.height}, nullptr, size});
}

void Program::Suspend() {
  if (impl_->ended.load()) return;
  impl_->shared->push(Envelope{Msg(), nullptr, std::nullopt, TermAction::kSuspend});
}

void Program::NotifyContinued() {
  if (impl_->ended.load()) return;
  impl_->shared->push(Envelope{Msg(), nullptr, std::nullopt, TermAction::kContinued});
}

void Program::Kill() {
  {
    std::lock_guard lock(impl_->shared->mu);
    impl_->shared->killed = true;
  }
  impl_->shared->cv.notify_one();
}

bool Program::Ended() const { return impl_->ended.load(); }

const base::Context& Program::ctx() const { return impl_->ctx; }

// ---- Run ---------------------------------------------------------------------------------------

base::Error Program::Impl::run() {
  if (ran) return base::Errorf("tui: program already ran");
  ran = true;
  auto raw = EnterRawMode(opts.input_fd);
  if (!raw) {
    ended = true;
    {
      std::lock_guard lock(shared->mu);
      shared->ended = true;
    }
    cancel();
    return raw.error();
  }
  saved = *raw;
  torn_down = false;
  ArmEmergencyRestore(opts.input_fd, opts.output_fd, saved);
  base::Error err;
  try {
    err = loop();
  } catch (...) {
    teardown();
    throw;
  }
  teardown();
  if (!err) err = out_err;
  return err;
}

base::Error Program::Impl::loop() {
  TermSize size = QueryTermSize(opts.output_fd);
  renderer.emplace(size);
  {
    std::lock_guard lock(shared->mu);
    shared->queue.push_front(Envelope{WindowSizeMsg{size.width, size.height}, nullptr, size});
  }
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Errorf("tui: wake-up pipe: {}", std::strerror(errno));
  }
  if (auto err = write(kExtendedKeysOn)) return err;
  reader = std::thread([this] { readInput(); });
  exec(model.Init(), nullptr);

  const auto frame_gap =
      opts.max_fps > 0
          ? std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(1)) /
                opts.max_fps
          : SteadyClock::duration::zero();
  auto next_frame = SteadyClock::now();
  while (!quit) {
    std::deque<Envelope> batch;
    {
      std::unique_lock lock(shared->mu);
      auto ready = [&] {
        return shared->killed || shared->input_err || !shared->queue.empty() ||
               (dirty && SteadyClock::now() >= next_frame);
      };
      if (dirty) {
        shared->cv.wait_until(lock, next_frame, ready);
      } else {
        shared->cv.wait(lock, ready);
      }
      if (shared->killed) return kKilled;
      if (shared->input_err) return shared->input_err;
      batch.swap(shared->queue);
    }
    for (auto& env : batch) {
      handle(env);
      if (quit || out_err) break;  // a quit ends Run after this update: the rest is dropped
    }
    if (out_err) return out_err;
    if (!quit && dirty && SteadyClock::now() >= next_frame) {
      if (auto err = draw()) return err;
      next_frame = SteadyClock::now() + frame_gap;
    }
  }
  return draw();  // the last state is always drawn
}

void Program::Impl::teardown() {
  if (torn_down) return;
  torn_down = true;
  ended = true;
  {
    std::lock_guard lock(shared->mu);
    shared->ended = true;
    shared->queue.clear();
  }
  shared->reader_cv.notify_all();
  cancel();
  wakeReader();
  if (reader.joinable()) reader.join();
  for (int& fd : wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (renderer) {
    if (auto err = write(leaveBytes()); err && !out_err) out_err = err;
  }
  if (auto err = RestoreMode(opts.input_fd, saved); err && !out_err) out_err = err;
  DisarmEmergencyRestore();
  // Workers were told through the context; a blocked one is not waited for past the grace.
  std::unique_lock lock(shared->mu);
  shared->workers_cv.wait_for(lock, kWorkerGrace, [&] { return shared->workers == 0; });
}

base::Error Program::Impl::write(std::string_view bytes) {
  if (bytes.empty()) return {};
  auto err = WriteAll(opts.output_fd, bytes);
  if (err && !out_err) out_err = err;
  return err;
}

base::Error Program::Impl::draw() {
  dirty = false;
  Frame f = model.View();
  const bool was_alt = renderer->AltScreen();
  std::string bytes = renderer->Render(f);
  if (bytes.empty()) return {};
  const bool alt = renderer->AltScreen();
  // The alternate screen has key flags of its own: pushed once it is on, popped while it still is.
  if (was_alt && !alt) bytes.insert(0, kKittyKeysPop);
  if (alt && !was_alt) bytes += kKittyKeysPush;
  // Noted before the bytes that style the caret, so that a restore while they are written still
  // gives the terminal its own caret back.
  const bool styled = renderer->CursorStyled();
  if (styled) NoteCursorStyled(true);
  // The frame can be on the screen as soon as its first bytes are out: a key read after that may
  // answer it, even while this thread is still in the write (or not yet scheduled after it).
  const auto writing = SteadyClock::now();
  auto err = write(bytes);
  NoteAltScreen(alt);
  NoteCursorStyled(styled);
  if (!err) model.FrameWritten(writing);
  return err;
}

std::string Program::Impl::leaveBytes() {
  std::string bytes;
  if (renderer->AltScreen()) bytes += kKittyKeysPop;
  bytes += renderer->Leave();
  bytes += kExtendedKeysOff;
  return bytes;
}

void Program::Impl::continued() {
  // A stop this program did not take part in (SIGSTOP, or a stop signal that reached a thread
  // not blocking it) left the terminal as the shell made it: raw mode back, then the whole frame
  // and its modes again. After the program's own suspend this only redraws what is on screen.
  if (auto raw = ReassertRawMode(opts.input_fd, saved); !raw && !out_err) out_err = raw.error();
  write(kModifyOtherKeysOn);
  renderer->Invalidate();
  dirty = true;
  TermSize size = QueryTermSize(opts.output_fd);
  if (size.width != renderer->Size().width || size.height != renderer->Size().height) {
    shared->push(Envelope{WindowSizeMsg{size.width, size.height}, nullptr, size});
  }
}

// ---- Messages and commands ---------------------------------------------------------------------

void Program::Impl::handle(Envelope& env) {
  switch (env.action) {
    case TermAction::kNone:
      break;
    case TermAction::kSuspend:
      suspend();
      break;
    case TermAction::kContinued:
      continued();
      break;
  }
  if (env.resize) renderer->Resize(*env.resize);
  if (env.msg.has_value()) {
    Cmd c = model.Update(env.msg);
    dirty = true;
    exec(c, nullptr);
  }
  fire(env.done);
}

void Program::Impl::exec(const Cmd& c, const CompletionPtr& done) {
  switch (c.kind()) {
    case Cmd::Kind::kNone:
      break;
    case Cmd::Kind::kFunc:
      startWorker(c.fn(), done);
      return;  // complete once its message is handled
    case Cmd::Kind::kBatch: {
      if (!done) {
        for (const auto& part : c.cmds()) exec(part, nullptr);
        return;
      }
      auto remaining = std::make_shared<size_t>(c.cmds().size());
      for (const auto& part : c.cmds()) {
        auto child = std::make_shared<Completion>();
        exec(part, child);
        if (child->done) {
          --*remaining;
        } else {
          child->on_done = [remaining, done] {
            if (--*remaining == 0) fire(done);
          };
        }
      }
      if (*remaining == 0) fire(done);
      return;
    }
    case Cmd::Kind::kSequence:
      step(std::make_shared<SequenceState>(SequenceState{c.cmds(), 0, done}));
      return;
    case Cmd::Kind::kQuit:
      quit = true;
      break;
    case Cmd::Kind::kClearScreen:
      renderer->ClearScreen();
      dirty = true;
      break;
    case Cmd::Kind::kPrint:
      renderer->Print(c.text());
      dirty = true;
      break;
    case Cmd::Kind::kRaw:
      write(c.text());
      break;
    case Cmd::Kind::kClipboard:
      write("\x1b]52;c;" + base::Base64Encode(c.text()) + "\x07");
      break;
    case Cmd::Kind::kSuspend:
      suspend();
      break;
    case Cmd::Kind::kExec:
      runOutside(c, done);
      return;  // complete once done's message is handled
  }
  fire(done);
}

void Program::Impl::step(const std::shared_ptr<SequenceState>& seq) {
  while (seq->next < seq->cmds.size()) {
    if (quit) return;  // the rest of the sequence is dropped with the program
    auto child = std::make_shared<Completion>();
    exec(seq->cmds[seq->next++], child);
    if (!child->done) {
      // Resumed on the update thread when the part's message has been handled.
      child->on_done = [this, seq] { step(seq); };
      return;
    }
  }
  fire(seq->parent);
}

void Program::Impl::startWorker(const CmdFunc& fn, const CompletionPtr& done) {
  {
    std::lock_guard lock(shared->mu);
    if (shared->ended) return;
    ++shared->workers;
  }
  // Detached on purpose: a command that ignores the context must not hold the end of Run (nor
  // the destruction of the program). It holds only shared state and its own copies.
  std::thread([sh = shared, fn = CmdFunc(fn), ctx = ctx, done = CompletionPtr(done)]() mutable {
    Msg msg;
    try {
      msg = fn(ctx);
    } catch (...) {
      msg.reset();  // a command that throws yields no message
    }
    fn = nullptr;
    bool queued = false;
    {
      std::lock_guard lock(sh->mu);
      if (!sh->ended) {
        sh->queue.push_back(Envelope{std::move(msg), std::move(done), std::nullopt});
        queued = true;
      }
    }
    if (queued) sh->cv.notify_one();
    // What the command held goes before the count does, so that Run's end (waiting on the count)
    // sees a worker that no longer touches anything of its caller's.
    msg.reset();
    done.reset();
    ctx = base::Context();
    std::lock_guard lock(sh->mu);
    if (--sh->workers == 0) sh->workers_cv.notify_all();
  }).detach();
}

void Program::Impl::suspend() {
  write(leaveBytes());
  RestoreMode(opts.input_fd, saved);
  DisarmEmergencyRestore();
  if (opts.stop_process) {
    opts.stop_process();
  } else {
    stopProcess();
  }
  // Continued: the shell may have changed the settings while we were stopped.
  if (auto raw = EnterRawMode(opts.input_fd)) {
    saved = *raw;
    ArmEmergencyRestore(opts.input_fd, opts.output_fd, saved);
  } else if (!out_err) {
    out_err = raw.error();
  }
  write(kExtendedKeysOn);
  TermSize size = QueryTermSize(opts.output_fd);
  if (size.width != renderer->Size().width || size.height != renderer->Size().height) {
    shared->push(Envelope{WindowSizeMsg{size.width, size.height}, nullptr, size});
  }
  dirty = true;
}

// ---- Outside programs --------------------------------------------------------------------------

void Program::Impl::runOutside(const Cmd& c, const CompletionPtr& done) {
  const ExecSpec& spec = c.execSpec();
  auto finish = [&](base::Error err) {
    Msg msg;
    if (c.execDone()) msg = c.execDone()(std::move(err));
    if (!msg.has_value() || !shared->push(Envelope{std::move(msg), done, std::nullopt})) {
      fire(done);
    }
  };
  // A missing program is reported with the terminal untouched: no screen left and entered again.
  auto path = proc::LookPath(spec.program);
  if (!path) {
    finish(path.error());
    return;
  }
  // The reader reads nothing from here on: every byte typed now is the outside program's.
  parkReader();
  write(leaveBytes());
  DisarmEmergencyRestore();
  // Type-ahead is kept for the program; output drains first.
  ::tcsetattr(opts.input_fd, TCSADRAIN, &saved);
  base::Error err;
  {
    // The terminal's keys reach the program's group, not ours; should they reach us anyway (the
    // foreground could not be handed over) they do not end the chat. SIGTTOU is ignored so that
    // taking the foreground back from the background does not stop this process.
    ignoredSignals ignored({SIGINT, SIGQUIT, SIGTTOU});
    foregroundGuard foreground(opts.input_fd);
    err = runAttached(spec, *path, opts.input_fd, opts.output_fd, foreground.held());
  }
  // Raw again from the settings before Run; what the program left unread is dropped with the
  // flush (it was typed for the program).
  RestoreMode(opts.input_fd, saved);
  if (auto raw = EnterRawMode(opts.input_fd)) {
    ArmEmergencyRestore(opts.input_fd, opts.output_fd, saved);
  } else if (!out_err) {
    out_err = raw.error();
  }
  write(kExtendedKeysOn);
  renderer->Invalidate();
  dirty = true;
  releaseReader();
  TermSize size = QueryTermSize(opts.output_fd);
  if (size.width != renderer->Size().width || size.height != renderer->Size().height) {
    shared->push(Envelope{WindowSizeMsg{size.width, size.height}, nullptr, size});
  }
  finish(std::move(err));
}

void Program::Impl::parkReader() {
  std::unique_lock lock(shared->mu);
  shared->park_reader = true;
  lock.unlock();
  wakeReader();
  lock.lock();
  shared->reader_cv.wait(lock, [&] { return shared->reader_parked || shared->reader_done; });
}

void Program::Impl::releaseReader() {
  {
    std::lock_guard lock(shared->mu);
    shared->park_reader = false;
  }
  shared->reader_cv.notify_all();
}

// ---- Input -------------------------------------------------------------------------------------

void Program::Impl::wakeReader() {
  if (wake[1] >= 0) {
    char b = 0;
    (void)!::write(wake[1], &b, 1);
  }
}

void Program::Impl::readInput() {
  struct doneNote {
    Shared& sh;
    ~doneNote() {
      {
        std::lock_guard lock(sh.mu);
        sh.reader_done = true;
      }
      sh.reader_cv.notify_all();
    }
  } note{*shared};
  InputDecoder decoder;
  // Whether to go on after a wake-up: parks (reading nothing) for as long as it is asked to.
  auto awake = [&] {
    char drain[64];
    while (::read(wake[0], drain, sizeof drain) > 0) {
    }
    std::unique_lock lock(shared->mu);
    if (shared->ended) return false;
    if (!shared->park_reader) return true;
    // What the decoder holds (a lone ESC, part of a sequence or of a paste) was typed for us
    // before the outside program started: dropped, so that it neither turns into a stale key
    // afterwards nor merges with the first byte typed then.
    decoder = InputDecoder();
    shared->reader_parked = true;
    shared->reader_cv.notify_all();
    shared->reader_cv.wait(lock, [&] { return shared->ended || !shared->park_reader; });
    shared->reader_parked = false;
    return !shared->ended;
  };
  std::vector<Msg> msgs;
  char buf[4096];
  auto deliver = [&] {
    if (msgs.empty()) return;
    const auto decoded = SteadyClock::now();
    for (auto& m : msgs) {
      if (auto* k = std::any_cast<KeyMsg>(&m)) k->decoded = decoded;
    }
    {
      std::lock_guard lock(shared->mu);
      if (!shared->ended) {
        for (auto& m : msgs) shared->queue.push_back(Envelope{std::move(m), nullptr, std::nullopt});
      }
    }
    shared->cv.notify_one();
    msgs.clear();
  };
  auto fail = [&](base::Error err) {
    {
      std::lock_guard lock(shared->mu);
      shared->input_err = std::move(err);
    }
    shared->cv.notify_one();
  };
  for (;;) {
    int timeout = -1;
    switch (decoder.Holding()) {
      case InputDecoder::Hold::kNone:
        break;
      case InputDecoder::Hold::kEscape:
        timeout = static_cast<int>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(opts.esc_timeout).count()));
        break;
      case InputDecoder::Hold::kPaste:
        timeout = static_cast<int>(kPasteIdleTimeout.count());
        break;
    }
    pollfd fds[2] = {{opts.input_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(base::Errorf("tui: read terminal: {}", std::strerror(errno)));
      return;
    }
    if (fds[1].revents != 0) {
      if (!awake()) return;
      continue;
    }
    if (r == 0) {
      decoder.Flush(msgs);
      deliver();
      continue;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    ssize_t n = ::read(opts.input_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      fail(base::Errorf("tui: read terminal: {}", std::strerror(errno)));
      return;
    }
    if (n == 0) {
      fail(base::Errorf("tui: read terminal: end of input"));
      return;
    }
    decoder.Feed(std::string_view(buf, static_cast<size_t>(n)), msgs);
    deliver();
  }
}

}  // namespace kestovan::tui
