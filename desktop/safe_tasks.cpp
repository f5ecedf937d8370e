#include "desktop/safe_tasks.h"

#include <pthread.h>

#include <utility>

namespace kestovan::desktop {

safeTaskSet::safeTaskSet() : st_(std::make_shared<state>()) {}

safeTaskSet::~safeTaskSet() { close(); }

void safeTaskSet::joinAll(std::vector<std::jthread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads.clear();
}

bool safeTaskSet::go(std::string name, std::function<void()> fn) {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return false;
    done.swap(st_->finished);
    uint64_t id = st_->next++;
    // The task files itself as finished under mu, so it waits for this insertion.
    st_->running.emplace(id,
                         std::jthread([st = st_, id, name = std::move(name), fn = std::move(fn)] {
                           // The name shows in debuggers and crash stacks (at most 15 bytes).
                           ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
                           fn();
                           std::lock_guard lock(st->mu);
                           if (auto it = st->running.find(id); it != st->running.end()) {
                             st->finished.push_back(std::move(it->second));
                             st->running.erase(it);
                           }
                         }));
  }
  // Each of these has returned from its function; joining only waits for its thread to exit.
  joinAll(done);
  return true;
}

void safeTaskSet::close() {
  std::vector<std::jthread> all;
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    all.swap(st_->finished);
    for (auto& [id, t] : st_->running) all.push_back(std::move(t));
    st_->running.clear();
  }
  joinAll(all);
}

}  // namespace kestovan::desktop
