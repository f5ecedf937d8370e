// The SSH loop: one thread owns every libssh session made on it, drives them non-blocking and
// pumps their channels to socket pairs. Callers queue commands to it and wait for the answer under
// their own context; the thread never waits on a caller.
//
// Each turn of the loop: run the queued commands; step every session (the operation at the head
// of its queue, keep-alive watches, channel pumps, loss detection); poll the wake-up eventfd, the
// session sockets and the channel sockets with a short cap; let libssh read what arrived
// (ssh_event_dopoll), which runs the channel and message callbacks. libssh's own polls only ever
// see its session sockets, so a callback never runs inside another of ours.
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/wipe.h"
#include "fileutil/fd.h"
#include "remote/sshsession.h"

namespace kestovan::remote {
namespace {

const base::Error ErrSessionClosed = base::NewError("ssh: session closed");
const base::Error ErrLoopStopped = base::NewError("ssh: loop stopped");

// The poll cap: how long the loop sleeps at most when nothing happens.
constexpr int kPollCapMs = 50;
// Channel data held for a socket that does not read (beyond it, libssh keeps the rest and stops
// widening the channel's window).
constexpr size_t kChannelBuffer = 1 << 20;
// The most read from a channel socket at once.
constexpr size_t kReadChunk = 256 << 10;
// The most a command's standard output and error may hold together.
constexpr size_t kExecOutputCap = size_t(64) << 20;

struct Unit {};

std::string libError(void* handle) {
  const char* e = ssh_get_error(handle);
  return e && *e ? e : "unknown error";
}

// The wire encoding of a key and its type name (the encoding's first string).
base::Result<HostKey> keyOf(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) {
    return base::Fail(base::NewError("ssh: cannot encode public key"));
  }
  auto blob = base::Base64Decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return base::Fail(base::NewError("ssh: cannot encode public key"));
  HostKey out;
  out.Blob = std::move(*blob);
  if (out.Blob.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(out.Blob.data());
    size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    if (n <= out.Blob.size() - 4) out.Type = out.Blob.substr(4, n);
  }
  if (out.Type.empty()) {
    const char* t = ssh_key_type_to_char(ssh_key_type(key));
    if (t) out.Type = t;
  }
  return out;
}

bool setNonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// A connected pair: ours (non-blocking, pumped by the loop) and theirs (handed out).
base::Error socketPair(fileutil::Fd& ours, fileutil::Fd& theirs) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::Errorf("ssh: socket pair: {}", std::strerror(errno));
  }
  ours.Reset(sv[0]);
  theirs.Reset(sv[1]);
  int size = 1 << 20;
  for (int fd : sv) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  setNonblocking(ours.get());
  return {};
}

// The answer to one call, shared by the waiting caller and the loop.
template <typename T>
struct Reply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<T>> value;
  bool abandoned = false;  // the caller stopped waiting
  bool finished = false;   // the loop let go of the call's borrowed inputs
  // Keyboard-interactive: the round waiting for answers, and the answers (or the answerer's
  // error) on their way back.
  std::optional<KeyboardChallenge> challenge;
  std::optional<std::vector<std::string>> answers;
  base::Error answer_err;

  ~Reply() {
    if (answers) {
      for (auto& a : *answers) base::WipeString(a);
    }
  }

  void Complete(base::Result<T> v) {
    std::lock_guard l(mu);
    if (!value && !abandoned) value = std::move(v);
    finished = true;
    cv.notify_all();
  }
  bool Abandoned() {
    std::lock_guard l(mu);
    return abandoned;
  }
  void Finish() {
    std::lock_guard l(mu);
    finished = true;
    cv.notify_all();
  }
};

// An operation queued on a session: stepped while at the head of the queue until it is done.
struct Op {
  virtual ~Op() = default;
  // One non-blocking step; true once the operation needs the head no more.
  virtual bool Step() = 0;
  virtual void Fail(const base::Error& err) = 0;
  virtual bool Abandoned() = 0;
  // Whether an abandoned operation leaves libssh mid-exchange, so the session must end.
  bool ends_session_when_abandoned = false;
  // A global request of its own in flight (the keep-alive settling must wait).
  bool global_busy = false;
  // A channel open or request: stepped on the session's pending list, beside the queue's head,
  // so that one slow open holds up nothing else.
  bool concurrent = false;
  // Stepped once at least (an abandoned operation that never started is dropped).
  bool started = false;
};

// An operation whose step may also finish with an empty error: its reply was handed on (to a
// channel or a keep-alive watch), which answers the caller later.
template <typename T>
struct FnOp final : Op {
  std::shared_ptr<Reply<T>> reply;
  std::function<std::optional<base::Result<T>>()> step;
  std::function<void()> cleanup;  // runs when the op is destroyed

  ~FnOp() override {
    if (cleanup) cleanup();
    reply->Finish();
  }
  bool Step() override {
    auto r = step();
    if (!r) return false;
    if (r->has_value() || r->error()) reply->Complete(std::move(*r));
    return true;
  }
  void Fail(const base::Error& err) override { reply->Complete(base::Fail(err)); }
  bool Abandoned() override { return reply->Abandoned(); }
};

class LoopImpl;
struct SessionCore;

// One channel: pumped to a socket, or collecting a command's output.
struct Channel {
  enum class Kind { kPump, kExec };
  SessionCore* core = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  Kind kind = Kind::kPump;
  bool remote_eof = false;
  bool remote_closed = false;

  // kPump
  fileutil::Fd sock;
  short revents = 0;
  std::string out;  // from the channel, not yet written to the socket
  size_t out_off = 0;
  size_t lib_left = 0;  // bytes libssh still holds for us
  bool sock_eof = false;
  bool shut_wr = false;
  std::string in;  // from the socket, not yet taken by the channel (a key re-exchange, the window)
  size_t in_off = 0;

  // kExec
  std::shared_ptr<Reply<ExecOutcome>> exec;
  ExecOutcome outcome;
  bool overflow = false;  // the output passed kExecOutputCap; the call failed

  Channel(SessionCore* c, ssh_channel h, Kind k) : core(c), ch(h), kind(k) {
    ssh_callbacks_init(&cb);
    cb.userdata = this;
    cb.channel_data_function = &Channel::onData;
    cb.channel_eof_function = &Channel::onEof;
    cb.channel_close_function = &Channel::onClose;
    cb.channel_exit_status_function = &Channel::onExitStatus;
    cb.channel_exit_signal_function = &Channel::onExitSignal;
    ssh_set_channel_callbacks(ch, &cb);
  }
  ~Channel() {
    // The callbacks go first: libssh may keep the channel until the server's close arrives.
    ssh_remove_channel_callbacks(ch, &cb);
    ssh_channel_free(ch);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t buffered() const { return out.size() - out_off; }

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* u) {
    auto* c = static_cast<Channel*>(u);
    const char* p = static_cast<const char*>(data);
    if (c->kind == Kind::kExec) {
      if (c->overflow) return static_cast<int>(len);  // the channel closes at the next step
      if (c->outcome.Stdout.size() + c->outcome.Stderr.size() + len > kExecOutputCap) {
        c->overflow = true;
        c->outcome = ExecOutcome();
        if (c->exec) {
          c->exec->Complete(base::Fail(base::NewError("ssh: command output exceeds 64 MiB")));
        }
        return static_cast<int>(len);
      }
      (is_stderr ? c->outcome.Stderr : c->outcome.Stdout).append(p, len);
      return static_cast<int>(len);
    }
    if (is_stderr) return static_cast<int>(len);  // a subsystem's diagnostics: dropped
    size_t have = c->buffered();
    size_t take = have >= kChannelBuffer ? 0 : std::min<size_t>(len, kChannelBuffer - have);
    c->out.append(p, take);
    c->lib_left = len - take;
    return static_cast<int>(take);
  }
  static void onEof(ssh_session, ssh_channel, void* u) {
    static_cast<Channel*>(u)->remote_eof = true;
  }
  static void onClose(ssh_session, ssh_channel, void* u) {
    static_cast<Channel*>(u)->remote_closed = true;
  }
  static void onExitStatus(ssh_session, ssh_channel, int status, void* u) {
    static_cast<Channel*>(u)->outcome.ExitStatus = status;
  }
  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*,
                           const char*, void* u) {
    if (signal) static_cast<Channel*>(u)->outcome.ExitSignal = signal;
  }

  short pollEvents() const {
    short ev = 0;
    if (buffered() > 0) ev |= POLLOUT;
    if (!sock_eof && in_off == in.size() && ssh_channel_window_size(ch) > 0) ev |= POLLIN;
    return ev;
  }

  // Moves data both ways; true once the channel is finished and may be freed. `busy` is set when
  // more can be done at once without waiting.
  bool Pump(bool& busy) {
    short ev = revents;
    revents = 0;
    // What libssh kept for us, now that there may be room.
    while (lib_left > 0 && buffered() < kChannelBuffer) {
      size_t want = std::min({lib_left, kChannelBuffer - buffered(), kReadChunk});
      size_t at = out.size();
      out.resize(at + want);
      int n = ssh_channel_read_nonblocking(ch, out.data() + at, static_cast<uint32_t>(want), 0);
      out.resize(at + (n > 0 ? size_t(n) : 0));
      if (n <= 0) {
        lib_left = 0;
        break;
      }
      lib_left -= std::min(lib_left, size_t(n));
    }
    // Channel to socket.
    while (buffered() > 0) {
      ssize_t n = send(sock.get(), out.data() + out_off, buffered(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out_off += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      return true;  // the socket's reader is gone
    }
    if (out_off == out.size()) {
      out.clear();
      out_off = 0;
    } else if (out_off > (kChannelBuffer / 2)) {
      out.erase(0, out_off);
      out_off = 0;
    }
    if (lib_left > 0 && buffered() < kChannelBuffer) busy = true;
    if (remote_eof && buffered() == 0 && lib_left == 0 && !shut_wr) {
      shutdown(sock.get(), SHUT_WR);
      shut_wr = true;
    }
    // What the channel did not take yet (during a key re-exchange libssh takes nothing): retried
    // every turn, and nothing more is read from the socket until it is gone.
    if (in_off < in.size() && remote_closed) {
      in.clear();  // nowhere to go
      in_off = 0;
    }
    if (in_off < in.size()) {
      int n = ssh_channel_write(ch, in.data() + in_off, static_cast<uint32_t>(in.size() - in_off));
      if (n == SSH_ERROR) return true;
      in_off += size_t(std::max(n, 0));
      if (in_off < in.size()) return false;
      in.clear();
      in_off = 0;
      busy = true;
    }
    // Socket to channel, never more than the window takes.
    if (!sock_eof && (ev & (POLLIN | POLLHUP | POLLERR))) {
      uint32_t window = ssh_channel_window_size(ch);
      if (window > 0 && !remote_closed) {
        thread_local std::vector<char> buf(kReadChunk);
        ssize_t n =
            recv(sock.get(), buf.data(), std::min<size_t>(window, kReadChunk), MSG_DONTWAIT);
        if (n > 0) {
          int w = ssh_channel_write(ch, buf.data(), static_cast<uint32_t>(n));
          if (w == SSH_ERROR) return true;
          if (w < n) in.assign(buf.data() + std::max(w, 0), size_t(n - std::max(w, 0)));
          busy = true;
        } else if (n == 0) {
          sock_eof = true;
          ssh_channel_send_eof(ch);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return true;
        }
      }
    }
    if (sock_eof && (ev & POLLHUP)) return true;  // both directions of the socket are done
    if (remote_closed && buffered() == 0 && lib_left == 0) return true;
    return false;
  }
};

struct KeepaliveWatch {
  std::shared_ptr<Reply<Unit>> reply;
  uint64_t rx = 0;
};

struct SessionCore {
  LoopImpl* loop = nullptr;
  ssh_session s = nullptr;
  bool in_event = false;
  bool connected = false;
  base::Error lost;
  base::Context lost_ctx;
  base::CancelFunc lost_cancel;
  std::deque<std::shared_ptr<Op>> ops;
  // Concurrent operations (channel opens and requests) taken from the queue's head, each stepped
  // every turn until it is done.
  std::vector<std::shared_ptr<Op>> pending;
  std::vector<std::shared_ptr<Channel>> channels;
  std::vector<std::shared_ptr<Channel>> incoming;  // accepted inside a callback
  ssh_counter_struct scounter{};
  bool counters_set = false;
  std::vector<KeepaliveWatch> keepalives;
  // A keep-alive's global request may still hold libssh's one global-request slot.
  bool global_unsettled = false;
  int agent_fd = -1;  // the agent socket libssh holds (it closes the last one itself)
  // The session's stream: libssh closes it only when the transport fails, not at disconnect or
  // free; it is closed after the free when it is still this very socket.
  int stream_fd = -1;
  dev_t stream_dev = 0;
  ino_t stream_ino = 0;

  std::mutex handler_mu;
  std::function<void(ForwardedChannel)> handler;
  // Set under handler_mu once the session is lost: no handler is installed after that.
  bool handler_closed = false;

  SessionCore() { std::tie(lost_ctx, lost_cancel) = base::WithCancel(base::Background()); }
};

class LoopImpl final : public SSHLoop, public std::enable_shared_from_this<LoopImpl> {
 public:
  base::Error Init() {
    wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return base::Errorf("ssh: eventfd: {}", std::strerror(errno));
    event_ = ssh_event_new();
    if (!event_) return base::NewError("ssh: cannot create the event loop");
    thread_ = std::thread([this] { Run(); });
    return {};
  }
  ~LoopImpl() override {
    Stop();
    if (event_) ssh_event_free(event_);
  }

  base::Result<std::shared_ptr<SSHSession>> NewSession(fileutil::Fd stream,
                                                       SessionOptions options) override;
  void Stop() override;

  // Queues fn for the loop thread; false once the loop is stopping.
  bool Post(std::function<void()> fn) {
    {
      std::lock_guard l(mu_);
      if (stopping_) return false;
      queue_.push_back(std::move(fn));
    }
    Wake();
    return true;
  }
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_.get(), &one, sizeof one);
  }

  // Runs fn on a thread of its own, joined at Stop. When no thread can be started, false, and
  // fn is left to the caller (nothing may escape into libssh, whose callbacks call this).
  bool Spawn(std::function<void()>& fn) {
    std::lock_guard l(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto job = std::make_shared<std::function<void()>>(std::move(fn));
    std::thread t;
    try {
      t = std::thread([job, done] {
        base::CatchAll([&] {
          (*job)();
          return base::Error();
        });
        *job = nullptr;
        done->store(true);
      });
    } catch (const std::system_error&) {
      fn = std::move(*job);
      return false;
    }
    tasks_.push_back(Task{std::move(t), done});
    return true;
  }

  void Strand(std::function<void()> fn) {
    std::lock_guard l(tasks_mu_);
    stranded_.push_back(std::move(fn));
  }

  ssh_event event() const { return event_; }
  void AddSession(std::shared_ptr<SessionCore> core) { sessions_.push_back(std::move(core)); }
  void CloseSession(SessionCore& core, const base::Error& why);

 private:
  void Run();
  void runCommands();
  bool stepSession(SessionCore& core);
  void checkLost(SessionCore& core);

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  fileutil::Fd wake_;
  ssh_event event_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
  std::deque<std::function<void()>> queue_;
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
  // Handlers of closed sessions no thread could be started to release (they may hold the last
  // reference to this loop, so they are never released on its thread); kept to the end.
  std::vector<std::function<void()>> stranded_;
  // Loop thread only.
  std::vector<std::shared_ptr<SessionCore>> sessions_;
};

// ---- the loop thread ----

void LoopImpl::runCommands() {
  std::deque<std::function<void()>> q;
  {
    std::lock_guard l(mu_);
    q.swap(queue_);
  }
  for (auto& fn : q) fn();
}

// Closes a session's stream after its libssh session was freed, unless libssh closed it already
// (then the number may name another file by now, which is left alone).
void closeStream(SessionCore& core) {
  if (core.stream_fd < 0) return;
  struct stat st {};
  if (fstat(core.stream_fd, &st) == 0 && st.st_dev == core.stream_dev &&
      st.st_ino == core.stream_ino) {
    close(core.stream_fd);
  }
  core.stream_fd = -1;
}

void LoopImpl::CloseSession(SessionCore& core, const base::Error& why) {
  if (core.lost) return;
  core.lost = why;
  for (auto& op : core.ops) op->Fail(why);
  core.ops.clear();
  for (auto& op : core.pending) op->Fail(why);
  core.pending.clear();
  for (auto& k : core.keepalives) k.reply->Complete(base::Fail(why));
  core.keepalives.clear();
  for (auto& list : {&core.channels, &core.incoming}) {
    for (auto& c : *list) {
      if (c->exec) c->exec->Complete(base::Fail(why));
    }
    list->clear();
  }
  if (core.s) {
    // libssh closes the stream itself when the transport fails (and then no longer holds it):
    // the number may name another file by now, so it is left alone.
    if (ssh_get_fd(core.s) != core.stream_fd) core.stream_fd = -1;
    if (core.in_event) ssh_event_remove_session(event_, core.s);
    ssh_disconnect(core.s);
    ssh_free(core.s);
    core.s = nullptr;
    closeStream(core);
  }
  std::function<void(ForwardedChannel)> handler;
  {
    std::lock_guard l(core.handler_mu);
    handler.swap(core.handler);
    core.handler_closed = true;
  }
  // The handler may hold the last reference to a session or to this loop, whose release waits
  // on this thread: it is dropped on a task of its own.
  if (handler) {
    std::function<void()> drop = [h = std::move(handler)]() mutable { h = nullptr; };
    if (!Spawn(drop)) Strand(std::move(drop));
  }
  core.lost_cancel.Cancel(why);
}

void LoopImpl::checkLost(SessionCore& core) {
  if (core.lost || !core.connected) return;
  int status = ssh_get_status(core.s);
  if (ssh_is_connected(core.s) && !(status & (SSH_CLOSED | SSH_CLOSED_ERROR))) return;
  const char* e = ssh_get_error(core.s);
  base::Error err = e && *e ? base::Errorf("ssh: connection lost: {}", e)
                            : base::NewError("ssh: connection closed by the server");
  CloseSession(core, err);
}

// Settles a keep-alive's global request left in libssh's one slot. While it is pending, a
// cancel-forward call only looks at it (nothing is sent); once its answer is in, the call
// clears the slot.
bool settleGlobal(SessionCore& core) {
  if (!core.global_unsettled) return true;
  if (ssh_channel_cancel_forward(core.s, "", 0) == SSH_AGAIN) return false;
  core.global_unsettled = false;
  return true;
}

bool LoopImpl::stepSession(SessionCore& core) {
  bool busy = false;
  if (core.lost) return false;
  // An abandoned operation that never started is dropped wherever it waits.
  std::erase_if(core.ops, [](const auto& op) { return !op->started && op->Abandoned(); });
  // The head operation(s): handshake, authentication and global requests one at a time;
  // channel opens and requests move to the pending list as they reach the head.
  while (!core.ops.empty() && !core.lost) {
    auto& head = core.ops.front();
    if (head->concurrent) {
      core.pending.push_back(std::move(head));
      core.ops.pop_front();
      continue;
    }
    Op& op = *head;
    if (op.Abandoned() && op.ends_session_when_abandoned) {
      CloseSession(core, base::NewError("ssh: session abandoned by its caller"));
      return false;
    }
    op.started = true;
    if (!op.Step()) break;
    core.ops.pop_front();
    busy = true;
  }
  if (core.lost) return false;
  // The pending channel operations, each on its own channel.
  for (size_t i = 0; i < core.pending.size() && !core.lost; ++i) {
    Op& op = *core.pending[i];
    op.started = true;
    if (op.Step()) {
      core.pending[i].reset();
      busy = true;
    }
  }
  if (core.lost) return false;
  std::erase_if(core.pending, [](const auto& op) { return !op; });
  bool head_global = !core.ops.empty() && core.ops.front()->global_busy;
  if (core.connected && !head_global) settleGlobal(core);
  // Keep-alive watches: anything received since the request counts.
  std::erase_if(core.keepalives, [&](KeepaliveWatch& k) {
    if (k.reply->Abandoned()) return true;
    if (core.scounter.in_bytes > k.rx) {
      k.reply->Complete(Unit{});
      return true;
    }
    return false;
  });
  // Channels.
  for (auto& c : core.incoming) core.channels.push_back(std::move(c));
  core.incoming.clear();
  for (size_t i = 0; i < core.channels.size(); ++i) {
    Channel& c = *core.channels[i];
    bool done = false;
    if (c.kind == Channel::Kind::kExec) {
      done = c.remote_closed || c.overflow;  // an overflow failed the call already
      if (c.remote_closed && !c.overflow) c.exec->Complete(std::move(c.outcome));
    } else {
      done = c.Pump(busy);
    }
    if (done) {
      core.channels[i].reset();
      busy = true;
    }
  }
  std::erase_if(core.channels, [](const auto& c) { return !c; });
  checkLost(core);
  return busy;
}

void LoopImpl::Run() {
  std::vector<pollfd> pfds;
  std::vector<Channel*> owners;
  for (;;) {
    runCommands();
    {
      std::lock_guard l(mu_);
      if (stopping_) break;
    }
    bool busy = false;
    for (size_t i = 0; i < sessions_.size(); ++i) busy |= stepSession(*sessions_[i]);
    std::erase_if(sessions_, [](const auto& c) { return static_cast<bool>(c->lost); });

    pfds.clear();
    owners.clear();
    pfds.push_back({wake_.get(), POLLIN, 0});
    owners.push_back(nullptr);
    bool any_event = false;
    for (auto& core : sessions_) {
      if (!core->s) continue;
      any_event |= core->in_event;
      int fd = ssh_get_fd(core->s);
      if (fd < 0) continue;
      short ev = POLLIN;
      if (ssh_get_poll_flags(core->s) & SSH_WRITE_PENDING) ev |= POLLOUT;
      pfds.push_back({fd, ev, 0});
      owners.push_back(nullptr);
      for (auto& c : core->channels) {
        if (c->kind != Channel::Kind::kPump) continue;
        short cev = c->pollEvents();
        pfds.push_back({cev ? c->sock.get() : -1, cev, 0});
        owners.push_back(c.get());
      }
    }
    int n = poll(pfds.data(), pfds.size(), busy ? 0 : kPollCapMs);
    if (n > 0 && (pfds[0].revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = read(wake_.get(), &v, sizeof v);
    }
    for (size_t i = 1; i < pfds.size(); ++i) {
      if (owners[i]) owners[i]->revents = pfds[i].revents;
    }
    if (any_event) ssh_event_dopoll(event_, 0);
  }
  runCommands();
  for (auto& core : sessions_) CloseSession(*core, ErrLoopStopped);
  sessions_.clear();
}

void LoopImpl::Stop() {
  {
    std::lock_guard l(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the loop dropped its own last reference; it ends by itself
    } else {
      thread_.join();
    }
  }
  std::vector<Task> tasks;
  {
    std::lock_guard l(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();  // a handler dropped the last reference to its loop
    } else {
      t.thread.join();
    }
  }
}

// ---- the message callback: forwarded connections ----

int onMessage(ssh_session, ssh_message msg, void* u) {
  auto* core = static_cast<SessionCore*>(u);
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN ||
      ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP) {
    return 1;  // the library's default answer (a refusal)
  }
  std::function<void(ForwardedChannel)> handler;
  {
    std::lock_guard l(core->handler_mu);
    handler = core->handler;
  }
  if (!handler) return 1;
  fileutil::Fd ours, theirs;
  if (socketPair(ours, theirs)) return 1;
  ForwardedChannel fc;
  const char* dest = ssh_message_channel_request_open_destination(msg);
  const char* orig = ssh_message_channel_request_open_originator(msg);
  fc.DestHost = dest ? dest : "";
  fc.DestPort = ssh_message_channel_request_open_destination_port(msg);
  fc.OriginHost = orig ? orig : "";
  fc.OriginPort = ssh_message_channel_request_open_originator_port(msg);
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (!ch) return 0;
  auto c = std::make_unique<Channel>(core, ch, Channel::Kind::kPump);
  c->sock = std::move(ours);
  core->incoming.push_back(std::move(c));
  fc.Stream = std::move(theirs);
  auto shared_fc = std::make_shared<ForwardedChannel>(std::move(fc));
  std::function<void()> run = [handler = std::move(handler), shared_fc]() mutable {
    handler(std::move(*shared_fc));
  };
  // Without a thread for the handler its stream is closed here (the pump then ends the
  // channel); the handler, which may hold the last reference to this loop, is kept.
  if (!core->loop->Spawn(run)) {
    shared_fc->Stream.Reset();
    core->loop->Strand(std::move(run));
  }
  return 0;
}

// ---- host-key algorithms libssh knows ----

bool libsshKnowsHostKeyAlgorithm(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, bool> known;
  std::lock_guard l(mu);
  auto it = known.find(name);
  if (it != known.end()) return it->second;
  ssh_session probe = ssh_new();
  bool ok = probe && ssh_options_set(probe, SSH_OPTIONS_HOSTKEYS, name.c_str()) == 0;
  ssh_free(probe);
  known[name] = ok;
  return ok;
}

// ---- the caller's side ----

// Waits for a reply under ctx. With `answer`, keyboard-interactive rounds are answered here.
// With `wait_finish`, an abandoning caller still waits until the loop let go of the call (its
// inputs are borrowed from the caller).
template <typename T>
base::Result<T> await(const base::Context& ctx, LoopImpl& loop, Reply<T>& r,
                      const KeyboardAnswerer* answer = nullptr, bool wait_finish = false) {
  auto reg = ctx.OnCancel([&r] {
    std::lock_guard l(r.mu);
    r.cv.notify_all();
  });
  std::unique_lock l(r.mu);
  for (;;) {
    if (r.value) return std::move(*r.value);
    if (ctx.Done()) {
      r.abandoned = true;
      l.unlock();
      loop.Wake();
      if (wait_finish) {
        l.lock();
        r.cv.wait(l, [&] { return r.finished; });
      }
      return base::Fail(ctx.Err());
    }
    if (r.challenge && answer) {
      KeyboardChallenge ch = std::move(*r.challenge);
      r.challenge.reset();
      l.unlock();
      auto answers = (*answer)(ch);
      l.lock();
      if (answers) {
        r.answers = std::move(*answers);
      } else {
        r.answer_err = answers.error();
      }
      l.unlock();
      loop.Wake();
      l.lock();
      continue;
    }
    r.cv.wait(l);
  }
}

AuthReply authReply(ssh_session s, int rc) {
  AuthReply out;
  out.Outcome = rc == SSH_AUTH_SUCCESS   ? AuthOutcome::kSuccess
                : rc == SSH_AUTH_PARTIAL ? AuthOutcome::kPartial
                                         : AuthOutcome::kDenied;
  if (out.Outcome != AuthOutcome::kSuccess) {
    int bits = ssh_userauth_list(s, nullptr);
    static const std::pair<int, const char*> names[] = {
        {SSH_AUTH_METHOD_PASSWORD, "password"},
        {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
        {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
        {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
        {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
    };
    for (auto& [bit, name] : names) {
      if (bits & bit) out.Allowed.emplace_back(name);
    }
  }
  return out;
}

// One step of a userauth call: the reply once the server answered.
std::optional<base::Result<AuthReply>> authStep(ssh_session s, int rc, const char* method) {
  if (rc == SSH_AUTH_AGAIN) return std::nullopt;
  if (rc == SSH_AUTH_ERROR) {
    return base::Fail(base::Errorf("ssh: {} authentication: {}", method, libError(s)));
  }
  return authReply(s, rc);
}

class SessionHandle final : public SSHSession {
 public:
  SessionHandle(std::shared_ptr<LoopImpl> loop, std::shared_ptr<SessionCore> core)
      : loop_(std::move(loop)), core_(std::move(core)) {}
  ~SessionHandle() override { Close(); }

  base::Result<HostKey> Handshake(const base::Context& ctx) override {
    auto* core = core_.get();
    auto* loop = loop_.get();
    return run<HostKey>(ctx, [core, loop](FnOp<HostKey>& op) {
      op.ends_session_when_abandoned = true;
      op.step = [core, loop]() -> std::optional<base::Result<HostKey>> {
        int rc = ssh_connect(core->s);
        if (!core->in_event && rc != SSH_ERROR) {
          // The session's socket joins the loop's event once libssh made its poll handle.
          core->in_event = ssh_event_add_session(loop->event(), core->s) == SSH_OK;
        }
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return base::Fail(base::Errorf("ssh: handshake: {}", libError(core->s)));
        core->connected = true;
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(core->s, &key) != SSH_OK || !key) {
          return base::Fail(base::Errorf("ssh: no host key: {}", libError(core->s)));
        }
        auto hk = keyOf(key);
        ssh_key_free(key);
        return hk;
      };
    });
  }

  base::Result<AuthReply> AuthNone(const base::Context& ctx) override {
    auto* core = core_.get();
    return run<AuthReply>(ctx, [core](FnOp<AuthReply>& op) {
      op.ends_session_when_abandoned = true;
      op.step = [core] { return authStep(core->s, ssh_userauth_none(core->s, nullptr), "none"); };
    });
  }

  base::Result<AuthReply> AuthPublicKey(const base::Context& ctx, const PrivateKey& key) override {
    auto* core = core_.get();
    ssh_key k = static_cast<ssh_key>(key.Native());
    if (!k) return base::Fail(base::NewError("ssh: publickey authentication: no key"));
    // The key is borrowed: an abandoning caller waits until the loop let go of it.
    return run<AuthReply>(
        ctx,
        [core, k](FnOp<AuthReply>& op) {
          op.ends_session_when_abandoned = true;
          op.step = [core, k] {
            return authStep(core->s, ssh_userauth_publickey(core->s, nullptr, k), "publickey");
          };
        },
        nullptr, true);
  }

  base::Result<AuthReply> AuthAgent(const base::Context& ctx, fileutil::Fd agent) override {
    auto* core = core_.get();
    auto fd = std::make_shared<fileutil::Fd>(std::move(agent));
    return run<AuthReply>(ctx, [core, fd](FnOp<AuthReply>& op) {
      op.ends_session_when_abandoned = true;
      op.step = [core, fd, started = false]() mutable -> std::optional<base::Result<AuthReply>> {
        if (!started) {
          started = true;
          int raw = fd->Release();
          if (ssh_set_agent_socket(core->s, raw) != SSH_OK) {
            close(raw);
            return base::Fail(base::NewError("ssh: agent authentication: cannot use the agent"));
          }
          // libssh closes the socket it holds last; an earlier one is ours to close.
          if (core->agent_fd >= 0 && core->agent_fd != raw) close(core->agent_fd);
          core->agent_fd = raw;
        }
        return authStep(core->s, ssh_userauth_agent(core->s, nullptr), "agent");
      };
    });
  }

  base::Result<AuthReply> AuthPassword(const base::Context& ctx,
                                       std::string_view password) override {
    auto* core = core_.get();
    auto secret = std::make_shared<std::string>(password);
    return run<AuthReply>(ctx, [core, secret](FnOp<AuthReply>& op) {
      op.ends_session_when_abandoned = true;
      op.cleanup = [secret] { base::WipeString(*secret); };
      op.step = [core, secret] {
        return authStep(core->s, ssh_userauth_password(core->s, nullptr, secret->c_str()),
                        "password");
      };
    });
  }

  base::Result<AuthReply> AuthKeyboardInteractive(const base::Context& ctx,
                                                  const KeyboardAnswerer& answer) override {
    auto* core = core_.get();
    return run<AuthReply>(
        ctx,
        [core](FnOp<AuthReply>& op) {
          op.ends_session_when_abandoned = true;
          Reply<AuthReply>* r = op.reply.get();
          op.step = [core, r, waiting = false]() mutable -> std::optional<base::Result<AuthReply>> {
            if (waiting) {
              std::lock_guard l(r->mu);
              if (r->answer_err) return base::Fail(r->answer_err);
              if (!r->answers) return std::nullopt;
              auto& answers = *r->answers;
              for (size_t i = 0; i < answers.size(); ++i) {
                ssh_userauth_kbdint_setanswer(core->s, unsigned(i), answers[i].c_str());
                base::WipeString(answers[i]);
              }
              r->answers.reset();
              waiting = false;
            }
            for (;;) {
              int rc = ssh_userauth_kbdint(core->s, nullptr, nullptr);
              if (rc != SSH_AUTH_INFO) return authStep(core->s, rc, "keyboard-interactive");
              KeyboardChallenge ch;
              const char* name = ssh_userauth_kbdint_getname(core->s);
              const char* instr = ssh_userauth_kbdint_getinstruction(core->s);
              ch.Name = name ? name : "";
              ch.Instruction = instr ? instr : "";
              int n = ssh_userauth_kbdint_getnprompts(core->s);
              for (int i = 0; i < n; ++i) {
                char echo = 0;
                const char* q = ssh_userauth_kbdint_getprompt(core->s, unsigned(i), &echo);
                ch.Questions.push_back({q ? q : "", echo != 0});
              }
              // Every round goes to the answerer, an empty one too (it may refuse it).
              std::lock_guard l(r->mu);
              r->challenge = std::move(ch);
              r->cv.notify_all();
              waiting = true;
              return std::nullopt;
            }
          };
        },
        &answer);
  }

  base::Result<fileutil::Fd> OpenDirectTCPIP(const base::Context& ctx, const std::string& host,
                                             int port) override {
    return openPump(
        ctx, fmt::format("direct-tcpip to {}:{}", host, port),
        [host, port](ssh_channel ch) {
          return ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
        },
        nullptr);
  }

  base::Result<fileutil::Fd> OpenSubsystem(const base::Context& ctx,
                                           const std::string& name) override {
    return openPump(
        ctx, fmt::format("subsystem {}", name),
        [](ssh_channel ch) { return ssh_channel_open_session(ch); },
        [name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); });
  }

  base::Result<ExecOutcome> Exec(const base::Context& ctx, const std::string& command) override {
    auto* core = core_.get();
    return run<ExecOutcome>(ctx, [core, command](FnOp<ExecOutcome>& op) {
      op.concurrent = true;
      auto reply = op.reply;
      op.step = [core, command, reply, c = std::shared_ptr<Channel>(),
                 opened = false]() mutable -> std::optional<base::Result<ExecOutcome>> {
        if (!c) {
          ssh_channel ch = ssh_channel_new(core->s);
          if (!ch) return base::Fail(base::Errorf("ssh: exec: {}", libError(core->s)));
          c = std::make_shared<Channel>(core, ch, Channel::Kind::kExec);
        }
        if (!opened) {
          int rc = ssh_channel_open_session(c->ch);
          if (rc == SSH_AGAIN) return std::nullopt;
          if (rc != SSH_OK) return base::Fail(base::Errorf("ssh: exec: {}", libError(core->s)));
          opened = true;
        }
        int rc = ssh_channel_request_exec(c->ch, command.c_str());
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return base::Fail(base::Errorf("ssh: exec: {}", libError(core->s)));
        // The command reads no input of ours: its standard input ends at once.
        if (ssh_channel_send_eof(c->ch) == SSH_ERROR) {
          return base::Fail(base::Errorf("ssh: exec: {}", libError(core->s)));
        }
        // The command runs; its channel answers the call when it closes.
        c->exec = reply;
        core->channels.push_back(std::move(c));
        return base::Result<ExecOutcome>(base::Fail(base::Error()));  // handed on
      };
    });
  }

  base::Error Keepalive(const base::Context& ctx) override {
    auto* core = core_.get();
    auto r = run<Unit>(ctx, [core](FnOp<Unit>& op) {
      auto reply = op.reply;
      op.step = [core, reply]() -> std::optional<base::Result<Unit>> {
        if (!settleGlobal(*core)) return std::nullopt;
        if (!core->counters_set) {
          ssh_set_counters(core->s, &core->scounter, nullptr);
          core->counters_set = true;
        }
        uint64_t rx = core->scounter.in_bytes;
        ssh_send_keepalive(core->s);
        core->global_unsettled = true;
        core->keepalives.push_back({reply, rx});
        return base::Result<Unit>(base::Fail(base::Error()));  // handed on
      };
    });
    return r ? base::Error() : r.error();
  }

  base::Result<int> ListenForward(const base::Context& ctx, const std::string& bind_host,
                                  int bind_port) override {
    auto* core = core_.get();
    return run<int>(ctx, [core, bind_host, bind_port](FnOp<int>& op) {
      FnOp<int>* self = &op;
      op.step = [core, bind_host, bind_port, self]() -> std::optional<base::Result<int>> {
        if (!self->global_busy) {
          if (!settleGlobal(*core)) return std::nullopt;
          self->global_busy = true;
        }
        int bound = 0;
        int rc = ssh_channel_listen_forward(core->s, bind_host.c_str(), bind_port, &bound);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) {
          return base::Fail(base::Errorf("ssh: remote listen on {}:{}: {}", bind_host, bind_port,
                                         libError(core->s)));
        }
        return bind_port != 0 ? bind_port : bound;
      };
    });
  }

  base::Error CancelForward(const base::Context& ctx, const std::string& bind_host,
                            int bind_port) override {
    auto* core = core_.get();
    auto r = run<Unit>(ctx, [core, bind_host, bind_port](FnOp<Unit>& op) {
      FnOp<Unit>* self = &op;
      op.step = [core, bind_host, bind_port, self]() -> std::optional<base::Result<Unit>> {
        if (!self->global_busy) {
          if (!settleGlobal(*core)) return std::nullopt;
          self->global_busy = true;
        }
        int rc = ssh_channel_cancel_forward(core->s, bind_host.c_str(), bind_port);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) {
          return base::Fail(base::Errorf("ssh: cancel remote listen on {}:{}: {}", bind_host,
                                         bind_port, libError(core->s)));
        }
        return Unit{};
      };
    });
    return r ? base::Error() : r.error();
  }

  void SetForwardHandler(std::function<void(ForwardedChannel)> handler) override {
    std::lock_guard l(core_->handler_mu);
    if (!core_->handler_closed) core_->handler = std::move(handler);
  }

  base::Context Lost() const override { return core_->lost_ctx; }

  void Close() override {
    if (closed_.exchange(true)) return;
    auto done = std::make_shared<Reply<Unit>>();
    auto core = core_;
    LoopImpl* loop = loop_.get();
    if (!loop_->Post([core, loop, done] {
          loop->CloseSession(*core, ErrSessionClosed);
          done->Complete(Unit{});
        })) {
      return;  // the loop closed every session when it stopped
    }
    await(base::Background(), *loop_, *done);
  }

 private:
  // Queues an operation built by `make` and waits for its answer. An op that hands its reply on
  // (to a channel or a keep-alive watch) completes with an empty error, which is not delivered.
  template <typename T, typename Make>
  base::Result<T> run(const base::Context& ctx, Make make, const KeyboardAnswerer* answer = nullptr,
                      bool wait_finish = false) {
    if (auto err = ctx.Err()) return base::Fail(err);
    auto reply = std::make_shared<Reply<T>>();
    auto op = std::make_shared<FnOp<T>>();
    op->reply = reply;
    make(*op);
    auto core = core_;
    // The loop holds the only reference from here: an operation may own libssh objects (a
    // channel being opened), which only the loop's thread may free.
    std::shared_ptr<Op> shared = std::move(op);
    bool posted = loop_->Post([core, shared = std::move(shared)]() mutable {
      if (core->lost) {
        shared->Fail(core->lost);
        return;
      }
      if (!core->s) {
        shared->Fail(ErrSessionClosed);
        return;
      }
      core->ops.push_back(std::move(shared));
    });
    // core_->lost is the loop thread's; its lost context is safe to read here.
    if (!posted)
      return base::Fail(core_->lost_ctx.Done() ? core_->lost_ctx.Cause() : ErrLoopStopped);
    return await(ctx, *loop_, *reply, answer, wait_finish);
  }

  template <typename Open, typename Request>
  base::Result<fileutil::Fd> openPump(const base::Context& ctx, std::string what, Open open,
                                      Request request) {
    auto* core = core_.get();
    return run<fileutil::Fd>(ctx, [core, what, open, request](FnOp<fileutil::Fd>& op) {
      op.concurrent = true;
      op.step = [core, what, open, request, c = std::shared_ptr<Channel>(),
                 opened = false]() mutable -> std::optional<base::Result<fileutil::Fd>> {
        if (!c) {
          ssh_channel ch = ssh_channel_new(core->s);
          if (!ch) return base::Fail(base::Errorf("ssh: {}: {}", what, libError(core->s)));
          c = std::make_shared<Channel>(core, ch, Channel::Kind::kPump);
        }
        if (!opened) {
          int rc = open(c->ch);
          if (rc == SSH_AGAIN) return std::nullopt;
          if (rc != SSH_OK) return base::Fail(base::Errorf("ssh: {}: {}", what, libError(core->s)));
          opened = true;
        }
        if constexpr (!std::is_same_v<Request, std::nullptr_t>) {
          int rc = request(c->ch);
          if (rc == SSH_AGAIN) return std::nullopt;
          if (rc != SSH_OK) return base::Fail(base::Errorf("ssh: {}: {}", what, libError(core->s)));
        }
        fileutil::Fd theirs;
        if (auto err = socketPair(c->sock, theirs)) return base::Fail(err);
        core->channels.push_back(std::move(c));
        return theirs;
      };
    });
  }

  std::shared_ptr<LoopImpl> loop_;
  std::shared_ptr<SessionCore> core_;
  std::atomic<bool> closed_{false};
};

base::Result<std::shared_ptr<SSHSession>> LoopImpl::NewSession(fileutil::Fd stream,
                                                               SessionOptions options) {
  {
    std::lock_guard l(mu_);
    if (stopping_) return base::Fail(ErrLoopStopped);
  }
  if (!stream) return base::Fail(base::NewError("ssh: new session: no stream"));
  ssh_session s = ssh_new();
  if (!s) return base::Fail(base::NewError("ssh: new session: out of memory"));
  auto fail = [&](std::string_view what) {
    base::Error err = base::Errorf("ssh: new session: {}: {}", what, libError(s));
    ssh_free(s);
    return base::Fail(err);
  };
  // libssh reads no file of its own: no configuration, no known_hosts (both point at an empty
  // file), no identities (its folder is one that cannot hold any).
  int no = 0;
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != 0) return fail("process config");
  if (ssh_options_set(s, SSH_OPTIONS_SSH_DIR, "/dev/null") != 0) return fail("ssh dir");
  if (ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != 0) return fail("known hosts");
  if (ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != 0) {
    return fail("global known hosts");
  }
  if (!options.Host.empty() && ssh_options_set(s, SSH_OPTIONS_HOST, options.Host.c_str()) != 0) {
    return fail("host");
  }
  unsigned int port = options.Port > 0 ? unsigned(options.Port) : 22;
  if (ssh_options_set(s, SSH_OPTIONS_PORT, &port) != 0) return fail("port");
  if (!options.User.empty() && ssh_options_set(s, SSH_OPTIONS_USER, options.User.c_str()) != 0) {
    return fail("user");
  }
  std::string algos;
  for (const auto& a : options.HostKeyAlgorithms) {
    if (!libsshKnowsHostKeyAlgorithm(a)) continue;  // e.g. "ssh-dss": libssh lacks it
    if (!algos.empty()) algos += ',';
    algos += a;
  }
  if (!algos.empty() && ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algos.c_str()) != 0) {
    return fail("host key algorithms");
  }
  int fd = stream.get();
  struct stat st {};
  if (!setNonblocking(fd) || fstat(fd, &st) != 0) return fail("stream");
  if (ssh_options_set(s, SSH_OPTIONS_FD, &fd) != 0) return fail("stream");
  ssh_set_blocking(s, 0);

  auto core = std::make_shared<SessionCore>();
  core->loop = this;
  core->s = s;
  core->stream_fd = stream.Release();  // closed with the session (closeStream)
  core->stream_dev = st.st_dev;
  core->stream_ino = st.st_ino;
  ssh_set_message_callback(s, &onMessage, core.get());
  if (!Post([this, core] { AddSession(core); })) {
    ssh_free(s);
    closeStream(*core);
    return base::Fail(ErrLoopStopped);
  }
  return std::shared_ptr<SSHSession>(
      std::make_shared<SessionHandle>(shared_from_this(), std::move(core)));
}

}  // namespace

base::Result<std::shared_ptr<SSHLoop>> SSHLoop::Start() {
  if (auto err = LoadLibssh()) return base::Fail(err);
  auto loop = std::make_shared<LoopImpl>();
  if (auto err = loop->Init()) return base::Fail(err);
  return std::shared_ptr<SSHLoop>(std::move(loop));
}

// ---- private keys ----

PrivateKey::PrivateKey(PrivateKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  if (this != &other) {
    if (key_) ssh_key_free(static_cast<ssh_key>(key_));
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

PrivateKey::~PrivateKey() {
  if (key_) ssh_key_free(static_cast<ssh_key>(key_));
}

PrivateKey PrivateKey::Adopt(void* ssh_key) {
  PrivateKey k;
  k.key_ = ssh_key;
  return k;
}

PublicKey PrivateKey::Public() const {
  if (!key_) return {};
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(static_cast<ssh_key>(key_), &pub) != SSH_OK || !pub) {
    return {};
  }
  auto k = keyOf(pub);
  ssh_key_free(pub);
  return k ? *k : PublicKey{};
}

base::Result<PrivateKey> ParsePrivateKey(std::string_view text, std::string_view passphrase) {
  if (auto err = LoadLibssh()) return base::Fail(err);
  std::string body(text);
  std::string pass(passphrase);
  base::WipeOnExit wipe_body(body);
  base::WipeOnExit wipe_pass(pass);
  ssh_key key = nullptr;
  // The passphrase is always given ("" for none): without one, the PEM reader would ask on the
  // terminal.
  if (ssh_pki_import_privkey_base64(body.c_str(), pass.c_str(), nullptr, nullptr, &key) != SSH_OK ||
      !key) {
    return base::Fail(base::NewError(
        "ssh: cannot read private key (not a key, or a wrong or missing passphrase)"));
  }
  return PrivateKey::Adopt(key);
}

}  // namespace kestovan::remote
