// The table of bound operations, the checks of one call and the worker pool that runs calls off
// the shell's main thread.
#include "desktop/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"

namespace kestovan::desktop {

namespace {

// An integral value of a JSON number within [lo, hi]. Integers the reader kept as such are
// compared exactly; a double counts when it has no fraction (the page's numbers are doubles, so
// 3.0 and 3 are one value there).
bool integralWithin(const base::Json& v, int64_t lo, int64_t hi) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(hi);
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    return i >= lo && i <= hi;
  }
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // 2^63 is the first double above int64's range, and -2^63 is also what any integer a little
  // below the range rounds to (an in-range -2^63 written as an integer is read as one): both
  // bounds are strict. The bounds of int are exact doubles.
  constexpr double kTwo63 = 9223372036854775808.0;
  const double above =
      hi == std::numeric_limits<int64_t>::max() ? kTwo63 : static_cast<double>(hi) + 1;
  const double below =
      lo == std::numeric_limits<int64_t>::min() ? -kTwo63 : static_cast<double>(lo) - 1;
  return d > below && d < above && std::trunc(d) == d;
}

bool hasKind(const base::Json& v, ArgKind kind) {
  switch (kind) {
    case ArgKind::String:
      return v.is_string();
    case ArgKind::Integer:
      return integralWithin(v, std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max());
    case ArgKind::Int32:
      return integralWithin(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    case ArgKind::Number:
      return v.is_number();
    case ArgKind::Boolean:
      return v.is_boolean();
    case ArgKind::Object:
      return v.is_object();
    case ArgKind::Array:
      return v.is_array();
    case ArgKind::StringList:
      return v.is_array() && std::all_of(v.begin(), v.end(),
                                         [](const base::Json& item) { return item.is_string(); });
    case ArgKind::Any:
      return true;
  }
  return false;
}

base::Error malformed() { return base::NewError("bridge: malformed call"); }

}  // namespace

std::string_view ArgKindName(ArgKind kind) {
  switch (kind) {
    case ArgKind::String:
      return "string";
    case ArgKind::Integer:
    case ArgKind::Int32:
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

struct Bridge::State {
  explicit State(int n) : workers(std::max(1, n)) {}

  const int workers;

  // Operations and the origin are declared before the shell runs, but a declaration may still
  // meet a call on a worker: both sit under mu, and a call takes its operation out as a shared
  // pointer before it runs, without the lock.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<const Operation>, std::less<>> ops;
  std::string origin;

  // The pool: queued calls in arrival order, started by the first free worker. Each worker holds
  // the State too, so a Bridge destroyed by one of its own calls leaves the State to that worker,
  // which lets it go once it has finished.
  std::mutex pool_mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool closed = false;
  std::vector<std::jthread> threads;
  std::mutex close_mu;  // one Close joins at a time

  // The State whose worker the current thread is, if any.
  static const State*& current() {
    thread_local const State* s = nullptr;
    return s;
  }
  bool onWorker() const { return current() == this; }

  // No new calls; the workers finish the queued ones and end.
  void shut() {
    {
      std::lock_guard lock(pool_mu);
      closed = true;
    }
    wake.notify_all();
  }

  // Shuts the pool and waits for every worker but the current thread, which is left to end by
  // itself (detached when detach_self).
  void joinWorkers(bool detach_self) {
    std::lock_guard close_lock(close_mu);
    shut();
    for (std::jthread& t : threads) {
      if (!t.joinable()) continue;
      if (t.get_id() != std::this_thread::get_id()) {
        t.join();
      } else if (detach_self) {
        t.detach();
      }
    }
  }

  // owned, when given, is the message's own text: it is let go once parsed, so that a large
  // payload is held once (in the parsed arguments) while the operation runs.
  base::Result<std::string> dispatch(std::string_view caller, std::string_view message,
                                     std::string* owned = nullptr);

  static void work(const std::shared_ptr<State>& self) {
    current() = self.get();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(self->pool_mu);
        self->wake.wait(lock, [&] { return self->closed || !self->queue.empty(); });
        if (self->queue.empty()) return;  // closed and drained
        job = std::move(self->queue.front());
        self->queue.pop_front();
      }
      job();
    }
  }
};

Bridge::Bridge(int workers) : state_(std::make_shared<State>(workers)) {
  state_->threads.reserve(static_cast<size_t>(state_->workers));
  for (int i = 0; i < state_->workers; ++i) {
    state_->threads.emplace_back([s = state_] { State::work(s); });
  }
}

// Destroyed by one of its own calls (its last owner let go inside an operation or a callback),
// the Bridge still waits for the other workers; its own worker's thread is detached and ends
// once the queue is drained, holding the State until then.
Bridge::~Bridge() { state_->joinWorkers(/*detach_self=*/true); }

void Bridge::Add(Operation op) {
  std::lock_guard lock(state_->mu);
  std::string name = op.name;
  state_->ops[std::move(name)] = std::make_shared<const Operation>(std::move(op));
}

std::vector<std::string> Bridge::Names() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  out.reserve(state_->ops.size());
  for (const auto& [name, op] : state_->ops) out.push_back(name);
  return out;  // the map keeps them sorted
}

void Bridge::SetAllowedOrigin(std::string origin) {
  std::lock_guard lock(state_->mu);
  state_->origin = std::move(origin);
}

base::Result<std::string> Bridge::Dispatch(std::string_view origin, std::string_view message) {
  return state_->dispatch(origin, message);
}

base::Result<std::string> Bridge::State::dispatch(std::string_view caller,
                                                  std::string_view message, std::string* owned) {
  std::shared_ptr<const Operation> op;
  std::string allowed;
  {
    std::lock_guard lock(mu);
    allowed = origin;
  }
  // The origin comes first: a page of another origin learns nothing, not even whether its call
  // was well formed. No origin declared yet means no page is trusted.
  if (allowed.empty() || caller != allowed) {
    return base::Fail(base::Errorf("bridge: origin not allowed: {}", caller));
  }
  auto call = base::ParseJson(message);
  if (owned != nullptr) std::string().swap(*owned);
  if (!call || !call->is_object()) return base::Fail(malformed());
  const auto op_it = call->find("op");
  if (op_it == call->end() || !op_it->is_string()) return base::Fail(malformed());
  const std::string name = op_it->get<std::string>();
  base::Json args = base::Json::array();
  if (const auto args_it = call->find("args"); args_it != call->end()) {
    if (!args_it->is_array()) return base::Fail(malformed());
    args = std::move(*args_it);
  }
  {
    std::lock_guard lock(mu);
    if (auto it = ops.find(name); it != ops.end()) op = it->second;
  }
  if (!op) return base::Fail(base::Errorf("bridge: unknown operation {}", base::Quote(name)));
  if (args.size() != op->args.size()) {
    return base::Fail(
        base::Errorf("bridge: {}: want {} arguments, got {}", name, op->args.size(), args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (!hasKind(args[i], op->args[i])) {
      return base::Fail(
          base::Errorf("bridge: {}: argument {}: want {}", name, i + 1, ArgKindName(op->args[i])));
    }
  }
  // A failure that escapes an operation ends that call, not the program; its text stays out of
  // the reply (it may hold anything) and goes to the log by type only.
  try {
    return op->run(args);
  } catch (const std::exception& e) {
    base::log::Error("bridge: operation failed unexpectedly",
                     {{"op", name}, {"type", std::string(typeid(e).name())}});
  } catch (...) {
    base::log::Error("bridge: operation failed unexpectedly", {{"op", name}});
  }
  return base::Fail(base::Errorf("bridge: {}: internal error", name));
}

void Bridge::DispatchAsync(std::string origin, std::string message,
                           std::function<void(base::Result<std::string>)> done) {
  {
    std::lock_guard lock(state_->pool_mu);
    if (!state_->closed) {
      // The job holds only the State (kept by the worker that runs it), never the Bridge, which
      // the call itself may destroy.
      state_->queue.push_back([s = state_.get(), origin = std::move(origin),
                               message = std::move(message), done = std::move(done)]() mutable {
        base::Result<std::string> reply = s->dispatch(origin, message, &message);
        if (!done) return;
        // A callback that throws loses its own reply, not the worker.
        try {
          done(std::move(reply));
        } catch (const std::exception& e) {
          base::log::Error("bridge: reply callback failed unexpectedly",
                           {{"type", std::string(typeid(e).name())}});
        } catch (...) {
          base::log::Error("bridge: reply callback failed unexpectedly", {});
        }
      });
      state_->wake.notify_one();
      return;
    }
  }
  if (done) done(base::Fail(base::NewError("bridge: closed")));
}

void Bridge::Close() {
  // A call closing the bridge from a worker cannot wait for the workers (its own among them, and
  // another thread's Close may be joining this very worker): it shuts the pool and returns.
  if (state_->onWorker()) {
    state_->shut();
    return;
  }
  state_->joinWorkers(/*detach_self=*/false);
}

}  // namespace kestovan::desktop
