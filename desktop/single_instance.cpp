// The single-instance lock: an flock on "<id>.lock" says who holds it; the holder listens on
// "<id>.sock" beside it. Both live in a folder of mode 0700 owned by the user, and the holder also
// checks every peer's user, so no other account can send it a hand-over.
//
// Hand-over: the second process connects, writes one JSON line {"args": [...], "cwd": "..."}
// and waits for the line "ok"; the holder acknowledges before it calls onSecondInstance, so a
// slow callback never keeps the second process waiting. Each side gives the other's line one
// overall deadline, however slowly its bytes come.
//
// Threads: one accepts and reads hand-overs; the callbacks run in arrival order on another, so a
// callback may wait for the main loop while the main thread releases the lock (release never
// waits for a callback, only for the accepting thread, whose hand-over in progress it cuts off).
#include "desktop/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "fileutil/atomic.h"
#include "unixsock/unixsock.h"

namespace kestovan::desktop {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHandOver = 1 << 20;          // one hand-over line, at most
constexpr milliseconds kPeerTimeout{3000};        // a whole hand-over line; each write
constexpr milliseconds kHandOverDeadline{10000};  // finding a holder that answers
constexpr milliseconds kRetryPause{50};

bool validID(std::string_view id) {
  if (id.empty() || id.front() == '.' || id.size() > 200) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string defaultDir() {
  const std::string runtime = base::env::Get("XDG_RUNTIME_DIR");
  if (!runtime.empty() && runtime.front() == '/') return runtime + "/kestovan";
  std::string tmp = base::env::Get("TMPDIR");
  if (tmp.empty() || tmp.front() != '/') tmp = "/tmp";
  return fmt::format("{}/kestovan-{}", tmp, ::geteuid());
}

// The folder, made when missing, opened without following a link and checked: a folder owned by
// this user that no one else may enter. Returns its descriptor.
base::Result<int> openPrivateDir(const std::string& dir) {
  if (base::Error err = fileutil::MkdirAll(dir, 0700)) {
    return base::Fail(base::Errorf("single instance: {}", err));
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("single instance: open folder " + dir));
  struct stat st {};
  base::Error err;
  if (::fstat(fd, &st) != 0) {
    err = base::ErrnoError("single instance: stat folder " + dir);
  } else if (st.st_uid != ::geteuid()) {
    err = base::Errorf("single instance: folder {} belongs to user {}, not to this user", dir,
                       st.st_uid);
  } else if ((st.st_mode & 077) != 0) {
    err = base::Errorf("single instance: folder {} is open to other users (mode {:04o})", dir,
                       st.st_mode & 07777);
  }
  if (err) {
    ::close(fd);
    return base::Fail(err);
  }
  return fd;
}

void setReceiveTimeout(int fd, milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One line (without its "\n") of at most limit bytes, complete by the deadline; none on end,
// time-out or error first.
std::optional<std::string> readLine(int fd, size_t limit, Clock::time_point deadline) {
  std::string line;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left < milliseconds(1)) return std::nullopt;
    setReceiveTimeout(fd, left);
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    if (const size_t nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      return line;
    }
    if (line.size() > limit) return std::nullopt;
  }
}

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

std::optional<HandOver> parseHandOver(std::string_view line) {
  auto j = base::ParseJson(line);
  if (!j || !j->is_object()) return std::nullopt;
  HandOver h;
  if (auto it = j->find("args"); it != j->end()) {
    if (!it->is_array()) return std::nullopt;
    for (const base::Json& a : *it) {
      if (!a.is_string()) return std::nullopt;
      h.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = j->find("cwd"); it != j->end()) {
    if (!it->is_string()) return std::nullopt;
    h.cwd = it->get<std::string>();
  }
  return h;
}

std::string workingDir() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

namespace {

// The hand-overs waiting for onSecondInstance, and the thread that calls it for each in turn. The
// thread is detached and holds the queue; it ends once the queue is closed.
struct SecondInstanceQueue {
  std::function<void(std::vector<std::string>, std::string)> callback;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<HandOver> waiting;
  bool closed = false;

  static void start(const std::shared_ptr<SecondInstanceQueue>& q) {
    std::thread([q] { q->run(); }).detach();
  }
  void push(HandOver h) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      waiting.push_back(std::move(h));
    }
    wake.notify_one();
  }
  // A hand-over still waiting is dropped: the lock goes because this process is ending. A call
  // under way is not waited for.
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
      waiting.clear();
    }
    wake.notify_one();
  }
  void run() {
    for (;;) {
      HandOver h;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return closed || !waiting.empty(); });
        if (closed) return;
        h = std::move(waiting.front());
        waiting.pop_front();
      }
      try {
        callback(std::move(h.args), std::move(h.cwd));
      } catch (...) {
        base::log::Error("single instance: second-instance callback failed");
      }
    }
  }
};

}  // namespace

struct SingleInstance::State {
  std::string sock_path;
  int lock_fd = -1;
  std::shared_ptr<unixsock::Listener> listener;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<SecondInstanceQueue> callbacks;  // null without onSecondInstance
  std::jthread accepter;
  std::mutex mu;  // Release
  bool released = false;
  // The hand-over being read, which release cuts off.
  std::mutex conn_mu;
  std::shared_ptr<unixsock::Socket> current;
  bool stopping = false;

  void serve(const std::shared_ptr<unixsock::Socket>& conn) {
    // Only this user's processes may hand over; anyone else is dropped unanswered.
    auto uid = conn->PeerUID();
    if (!uid || *uid != ::geteuid()) return;
    {
      std::lock_guard lock(conn_mu);
      if (stopping) return;
      current = conn;
    }
    (void)conn->SetSendTimeout(kPeerTimeout);
    std::optional<std::string> line =
        readLine(conn->Fd(), kMaxHandOver, Clock::now() + kPeerTimeout);
    std::optional<HandOver> h;
    if (line) h = parseHandOver(*line);
    const bool acknowledged = h && sendAll(conn->Fd(), "ok\n");
    conn->Close();
    {
      std::lock_guard lock(conn_mu);
      current.reset();
    }
    if (acknowledged && callbacks) callbacks->push(std::move(*h));
  }

  void acceptLoop() {
    for (;;) {
      auto conn = listener->Accept(ctx);
      if (!conn) {
        if (ctx.Done() || base::Is(conn.error(), unixsock::ErrListenerClosed)) return;
        // A passing failure (a peer gone before it was taken): try again shortly.
        if (ctx.WaitFor(kRetryPause)) return;
        continue;
      }
      serve(*conn);
    }
  }

  void release() {
    std::lock_guard lock(mu);
    if (released) return;
    released = true;
    cancel();
    if (listener) listener->Close();
    {
      std::lock_guard conn_lock(conn_mu);
      stopping = true;
      if (current) current->Close();
    }
    // The socket goes before the lock: whoever takes the lock next finds no socket of ours. Both
    // go before the accepting thread is waited for, so the next process can start at once.
    ::unlink(sock_path.c_str());
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
    if (callbacks) callbacks->close();
    // The accepting thread holds the State too; should it ever release the lock itself, it is
    // left to end on its own rather than wait for itself.
    if (accepter.joinable()) {
      if (accepter.get_id() == std::this_thread::get_id()) {
        accepter.detach();
      } else {
        accepter.join();
      }
    }
  }
};

namespace {

// The lock this process holds, for ReleaseHeldSingleInstance.
std::mutex& heldMu() {
  static std::mutex mu;
  return mu;
}
std::weak_ptr<SingleInstance::State>& held() {
  static std::weak_ptr<SingleInstance::State> state;
  return state;
}

}  // namespace

SingleInstance::SingleInstance(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(heldMu());
  held() = state_;
}

SingleInstance::~SingleInstance() {
  {
    std::lock_guard lock(heldMu());
    if (held().lock() == state_) held().reset();
  }
  state_->release();
}

void SingleInstance::Release() { state_->release(); }

const std::string& SingleInstance::SocketPath() const { return state_->sock_path; }

void ReleaseHeldSingleInstance() {
  std::shared_ptr<SingleInstance::State> state;
  {
    std::lock_guard lock(heldMu());
    state = held().lock();
  }
  if (state) state->release();
}

base::Result<SingleInstanceResult> AcquireSingleInstance(const SingleInstanceLock& lock,
                                                         const std::vector<std::string>& args,
                                                         std::string_view dir_in) {
  if (!validID(lock.uniqueID)) {
    return base::Fail(
        base::Errorf("single instance: invalid lock id {}", base::Quote(lock.uniqueID)));
  }
  const std::string dir = dir_in.empty() ? defaultDir() : std::string(dir_in);
  auto dir_fd = openPrivateDir(dir);
  if (!dir_fd) return base::Fail(dir_fd.error());
  const std::string lock_name = lock.uniqueID + ".lock";
  const std::string sock_path = dir + "/" + lock.uniqueID + ".sock";
  const int lock_fd = ::openat(*dir_fd, lock_name.c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  const int open_errno = errno;
  ::close(*dir_fd);
  if (lock_fd < 0) {
    return base::Fail(
        base::ErrnoError("single instance: open " + dir + "/" + lock_name, open_errno));
  }

  HandOver mine{args, workingDir()};
  base::Json line = base::Json::object();
  line["args"] = mine.args;
  line["cwd"] = mine.cwd;
  const std::string message = base::CompactJson(line) + "\n";

  const auto deadline = Clock::now() + kHandOverDeadline;
  base::Error last;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // Ours. A socket file left by a holder that died is stale: nobody holds the lock behind it.
      ::unlink(sock_path.c_str());
      auto listener = unixsock::Listen(sock_path);
      if (!listener) {
        ::close(lock_fd);
        return base::Fail(base::Errorf("single instance: {}", listener.error()));
      }
      auto state = std::make_shared<SingleInstance::State>();
      state->sock_path = sock_path;
      state->lock_fd = lock_fd;
      state->listener = *listener;
      std::tie(state->ctx, state->cancel) = base::WithCancel(base::Background());
      if (lock.onSecondInstance) {
        state->callbacks = std::make_shared<SecondInstanceQueue>();
        state->callbacks->callback = lock.onSecondInstance;
        SecondInstanceQueue::start(state->callbacks);
      }
      state->accepter = std::jthread([state] { state->acceptLoop(); });
      SingleInstanceResult out;
      out.held = std::make_unique<SingleInstance>(std::move(state));
      return out;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      ::close(lock_fd);
      return base::Fail(base::ErrnoError("single instance: lock " + dir + "/" + lock_name, err));
    }
    // Held elsewhere: hand over. The holder may still be starting to listen, or be ending; both
    // pass, so a refused connection is tried again until the deadline.
    auto conn = unixsock::Dial(base::Background(), sock_path, kPeerTimeout);
    if (conn) {
      (void)(*conn)->SetSendTimeout(kPeerTimeout);
      if (sendAll((*conn)->Fd(), message)) {
        std::optional<std::string> ack = readLine((*conn)->Fd(), 64, Clock::now() + kPeerTimeout);
        if (ack && *ack == "ok") {
          ::close(lock_fd);
          SingleInstanceResult out;
          out.handedOver = true;
          return out;
        }
      }
      last = base::NewError("the running process did not acknowledge");
    } else {
      last = conn.error();
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  ::close(lock_fd);
  return base::Fail(base::Errorf("single instance: hand over to the running process: {}", last));
}

}  // namespace kestovan::desktop
