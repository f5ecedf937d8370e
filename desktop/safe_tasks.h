// Named background tasks of the desktop core. Each task runs on a thread of its own that carries
// the task's name (debuggers, crash stacks); an exception escaping a task ends the process, as an
// unexpected failure of a background task must. Finished tasks are joined by the next start, so
// a set that starts many short tasks (an emit queue's drain task per burst) holds no more than
// the ones still running.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestovan::desktop {

class safeTaskSet {
 public:
  safeTaskSet();
  ~safeTaskSet();  // close()
  safeTaskSet(const safeTaskSet&) = delete;
  safeTaskSet& operator=(const safeTaskSet&) = delete;

  // Starts fn on a task named name; false (fn not run) once the set is closed.
  bool go(std::string name, std::function<void()> fn);
  // Refuses further tasks and waits for every started one. A task that closes its own set (its
  // owner ends on it) is not waited for: it is at its end and holds what it still touches.
  void close();

 private:
  struct state {
    std::mutex mu;
    std::map<uint64_t, std::jthread> running;  // mu
    std::vector<std::jthread> finished;        // mu: to be joined by the next go or close
    uint64_t next = 0;                         // mu
    bool closed = false;                       // mu
  };
  static void joinAll(std::vector<std::jthread>& threads);

  std::shared_ptr<state> st_;
};

}  // namespace kestovan::desktop
