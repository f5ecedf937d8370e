// TEMPORARY: a small bridge (declared operations, a call checked for its operation, origin and
// argument count, run on one worker thread) until the real one lands.
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

struct Bridge::State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Operation> ops;
  std::string origin;
  std::deque<std::function<void()>> queue;
  bool closed = false;
  std::jthread worker;
};

Bridge::Bridge(int) : state_(std::make_unique<State>()) {
  State* s = state_.get();
  s->worker = std::jthread([s] {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [s] { return s->closed || !s->queue.empty(); });
        if (s->queue.empty()) return;
        fn = std::move(s->queue.front());
        s->queue.pop_front();
      }
      fn();
    }
  });
}

Bridge::~Bridge() { Close(); }

void Bridge::Add(Operation op) {
  std::lock_guard lock(state_->mu);
  state_->ops[op.name] = std::move(op);
}

std::vector<std::string> Bridge::Names() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> names;
  for (const auto& [name, op] : state_->ops) names.push_back(name);
  return names;
}

void Bridge::SetAllowedOrigin(std::string origin) {
  std::lock_guard lock(state_->mu);
  state_->origin = std::move(origin);
}

base::Result<std::string> Bridge::Dispatch(std::string_view origin, std::string_view message) {
  Operation op;
  base::Json args;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->origin.empty() && origin != state_->origin) {
      return tl::unexpected(base::NewError(fmt::format("bridge: origin not allowed: {}", origin)));
    }
    auto call = base::ParseJson(message);
    if (!call || !call->is_object() || !call->contains("op") || !(*call)["op"].is_string()) {
      return tl::unexpected(base::NewError("bridge: malformed call"));
    }
    const std::string name = (*call)["op"].get<std::string>();
    auto it = state_->ops.find(name);
    if (it == state_->ops.end()) {
      return tl::unexpected(
          base::NewError(fmt::format("bridge: unknown operation {}", base::Quote(name))));
    }
    op = it->second;
    args = call->contains("args") ? (*call)["args"] : base::Json::array();
    if (!args.is_array()) return tl::unexpected(base::NewError("bridge: malformed call"));
    if (args.size() != op.args.size()) {
      return tl::unexpected(base::NewError(
          fmt::format("bridge: {}: want {} arguments, got {}", name, op.args.size(), args.size())));
    }
  }
  return op.run(args);
}

void Bridge::DispatchAsync(std::string origin, std::string message,
                           std::function<void(base::Result<std::string>)> done) {
  std::unique_lock lock(state_->mu);
  if (state_->closed) {
    lock.unlock();
    done(tl::unexpected(base::NewError("bridge: closed")));
    return;
  }
  state_->queue.push_back([this, origin = std::move(origin), message = std::move(message),
                           done = std::move(done)] { done(Dispatch(origin, message)); });
  state_->cv.notify_one();
}

void Bridge::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
  if (state_->worker.joinable() && state_->worker.get_id() != std::this_thread::get_id()) {
    state_->worker.join();
  }
}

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

}  // namespace kestovan::desktop
