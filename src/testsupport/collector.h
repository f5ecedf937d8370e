// A collection service on 127.0.0.1 for the tests of uploads (cpp-httplib: the including test
// links it).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestovan::testsupport {

// Serves POST on each of the given paths under "/v1" and records every request; each path
// answers with the status set for it (the default status otherwise), with a short body unless
// the status is 204, or with a body that never ends while endless replies are on. A path can have
// a hook that runs with each request before it is answered, and its replies can be held until
// they are let go (or the collector stops), as a service that is slow to answer.
class FakeCollector {
 public:
  struct Post {
    std::string path;  // below "/v1", e.g. "/report"
    std::string content_type;
    std::string body;
  };
  using Hook = std::function<void(const Post&)>;

  explicit FakeCollector(std::vector<std::string> paths, int default_status = 204)
      : default_status_(default_status) {
    for (const std::string& path : paths) {
      srv_.Post("/v1" + path, [this, path](const httplib::Request& req, httplib::Response& res) {
        Post post{path, req.get_header_value("Content-Type"), req.body};
        Hook hook;
        {
          std::lock_guard lock(mu_);
          posts_.push_back(post);
          if (auto it = hooks_.find(path); it != hooks_.end()) hook = it->second;
        }
        // Outside the lock: a hook may look at the posts.
        if (hook) hook(post);
        std::unique_lock lock(mu_);
        if (held_paths_.contains(path)) {
          ++held_;
          cv_.notify_all();
          cv_.wait(lock, [&] { return stopping_ || !held_paths_.contains(path); });
          --held_;
        }
        auto it = status_.find(path);
        res.status = it == status_.end() ? default_status_ : it->second;
        if (endless_) {
          res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
            const std::string piece(16 * 1024, 'r');
            while (!stopping_ && sink.is_writable()) {
              if (!sink.write(piece.data(), piece.size())) break;
            }
            return false;
          });
        } else if (res.status != 204) {
          res.set_content("ignored reply", "text/plain");
        }
      });
    }
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the loop runs would be lost and the join below would wait for ever.
    for (int i = 0; i < 500 && !srv_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FakeCollector() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  void SetStatus(const std::string& path, int status) {
    std::lock_guard lock(mu_);
    status_[path] = status;
  }
  void SetEndlessReplies(bool on) { endless_ = on; }
  // hook runs on the server's thread with each request to path, before the reply (null: none).
  void SetHook(const std::string& path, Hook hook) {
    std::lock_guard lock(mu_);
    hooks_[path] = std::move(hook);
  }
  // While on, requests to path wait for their reply until it is turned off or the collector
  // stops.
  void HoldReplies(const std::string& path, bool on) {
    {
      std::lock_guard lock(mu_);
      if (on) {
        held_paths_.insert(path);
      } else {
        held_paths_.erase(path);
      }
    }
    cv_.notify_all();
  }
  // Waits (at most limit) until n requests are held at once; false when fewer are by then.
  bool WaitHeld(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
  }
  std::vector<Post> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  std::vector<Post> PostsTo(const std::string& path) const {
    std::vector<Post> out;
    for (auto& p : Posts()) {
      if (p.path == path) out.push_back(p);
    }
    return out;
  }

 private:
  httplib::Server srv_;
  const int default_status_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> endless_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<Post> posts_;
  std::map<std::string, int> status_;
  std::map<std::string, Hook> hooks_;
  std::set<std::string> held_paths_;
  size_t held_ = 0;  // requests waiting for their reply now
  std::condition_variable cv_;
};

}  // namespace kestovan::testsupport
