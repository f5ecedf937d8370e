// TEMPORARY stand-in for the bridge: the checks and texts of desktop/bridge.h, a small pool.
#include "desktop/bridge.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"

namespace kestovan::desktop {

// Checks calls from the page and runs the matching operation, either on the caller's thread
// (Dispatch) or on a lazily grown pool of workers (DispatchAsync) that goes through the same
// Dispatch. One mutex guards the operation table, the allowed origin, the job queue and the thread
// list; it is released while an operation runs. Close lets the workers finish the queue and joins
// them.
std::string_view ArgKindName(ArgKind kind) {
  switch (kind) {
    case ArgKind::String:
      return "string";
    case ArgKind::Integer:
      return "integer";
    case ArgKind::Number:
      return "number";
    case ArgKind::Boolean:
      return "boolean";
    case ArgKind::Object:
      return "object";
    case ArgKind::Array:
      return "array";
    case ArgKind::StringList:
      return "array of strings";
    case ArgKind::Any:
      return "any value";
  }
  return "any value";
}

namespace {

bool kindMatches(ArgKind kind, const base::Json& v) {
  switch (kind) {
    case ArgKind::String:
      return v.is_string();
    // A float passes as an integer when it has no fraction: 3.0 becomes 3 and compares equal,
    // while 3.5 is cut to 3 and is refused.
    case ArgKind::Integer:
      return v.is_number_integer() ||
             (v.is_number_float() && v.get<double>() == static_cast<double>(v.get<int64_t>()));
    case ArgKind::Number:
      return v.is_number();
    case ArgKind::Boolean:
      return v.is_boolean();
    case ArgKind::Object:
      return v.is_object();
    case ArgKind::Array:
      return v.is_array();
    case ArgKind::StringList:
      // An empty array passes, since all_of holds for no elements.
      return v.is_array() &&
             std::all_of(v.begin(), v.end(), [](const base::Json& e) { return e.is_string(); });
    case ArgKind::Any:
      return true;
  }
  return false;
}

}  // namespace

struct Bridge::State {
  int workers = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Operation> ops;
  std::string origin;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  bool closed = false;
};

// Zero or a negative count becomes one worker; with none, queued jobs would never run.
Bridge::Bridge(int workers) : state_(std::make_unique<State>()) {
  state_->workers = std::max(1, workers);
}

Bridge::~Bridge() { Close(); }

// Adding a name a second time replaces the earlier operation.
void Bridge::Add(Operation op) {
  std::lock_guard lock(state_->mu);
  std::string name = op.name;
  state_->ops[name] = std::move(op);
}

// The names come out sorted, because the table is an ordered map.
std::vector<std::string> Bridge::Names() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [name, op] : state_->ops) out.push_back(name);
  return out;
}

void Bridge::SetAllowedOrigin(std::string origin) {
  std::lock_guard lock(state_->mu);
  state_->origin = std::move(origin);
}

// Checks run from the outside in: origin, shape of the message, operation name, argument count,
// then the kind of each argument. The first failed check decides the error, and the operation runs
// only when all have passed.
base::Result<std::string> Bridge::Dispatch(std::string_view origin, std::string_view message) {
  Operation op;
  {
    std::lock_guard lock(state_->mu);
    if (origin != state_->origin) {
      return base::Fail(base::NewError(fmt::format("bridge: origin not allowed: {}", origin)));
    }
  }
  auto call = base::ParseJson(message);
  if (!call || !call->is_object() || !call->contains("op") || !(*call)["op"].is_string() ||
      (call->contains("args") && !(*call)["args"].is_array())) {
    return base::Fail(base::NewError("bridge: malformed call"));
  }
  const std::string name = (*call)["op"].get<std::string>();
  // A call without "args" counts as one with no arguments, so {"op":"Platform"} is accepted for an
  // operation that takes none.
  const base::Json args = call->value("args", base::Json::array());
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->ops.find(name);
    if (it == state_->ops.end()) {
      return base::Fail(
          base::NewError(fmt::format("bridge: unknown operation {}", base::Quote(name))));
    }
    // The operation is copied out so that it can run without the lock; a slow one does not hold up
    // other calls, and one that uses the bridge itself does not deadlock.
    op = it->second;
  }
  if (args.size() != op.args.size()) {
    return base::Fail(base::NewError(
        fmt::format("bridge: {}: want {} arguments, got {}", name, op.args.size(), args.size())));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (!kindMatches(op.args[i], args[i])) {
      return base::Fail(base::NewError(
          fmt::format("bridge: {}: argument {}: want {}", name, i + 1, ArgKindName(op.args[i]))));
    }
  }
  return op.run(args);
}

// The result goes to done on a worker thread, except after Close, when done gets the error at once
// on the caller's thread. The lock is dropped first, so done may call the bridge again.
void Bridge::DispatchAsync(std::string origin, std::string message,
                           std::function<void(base::Result<std::string>)> done) {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  if (st.closed) {
    lock.unlock();
    done(base::Fail(base::NewError("bridge: closed")));
    return;
  }
  st.jobs.push_back([this, origin = std::move(origin), message = std::move(message),
                     done = std::move(done)] { done(Dispatch(origin, message)); });
  // Each call adds a thread until the limit is reached, even if another worker is idle.
  if (st.threads.size() < static_cast<size_t>(st.workers)) {
    st.threads.emplace_back([&st] {
      std::unique_lock l(st.mu);
      for (;;) {
        st.cv.wait(l, [&] { return st.closed || !st.jobs.empty(); });
        // Jobs are checked rather than closed, so after Close the workers still empty the queue
        // before they end.
        if (st.jobs.empty()) return;
        auto job = std::move(st.jobs.front());
        st.jobs.pop_front();
        // The job takes the same non-recursive mutex in Dispatch, so it must not be held here.
        l.unlock();
        job();
        l.lock();
      }
    });
  }
  st.cv.notify_one();
}

// May be called repeatedly: the swap leaves the list empty, so the destructor's call after an
// explicit one joins nothing. It must not be called from inside a job, which would have a worker
// join itself.
void Bridge::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    threads.swap(state_->threads);
  }
  state_->cv.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace kestovan::desktop
