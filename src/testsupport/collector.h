// A collection service on 127.0.0.1 for the tests of uploads (cpp-httplib: the including test
// links it).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestovan::testsupport {

// Serves POST on each of the given paths under "/v1" and records every request; each path
// answers with the status set for it (the default status otherwise), with a short body unless
// the status is 204, or with a body that never ends while endless replies are on.
class FakeCollector {
 public:
  struct Post {
    std::string path;  // below "/v1", e.g. "/report"
    std::string content_type;
    std::string body;
  };

  explicit FakeCollector(std::vector<std::string> paths, int default_status = 204)
      : default_status_(default_status) {
    for (const std::string& path : paths) {
      srv_.Post("/v1" + path, [this, path](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        posts_.push_back({path, req.get_header_value("Content-Type"), req.body});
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
    stopping_ = true;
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
};

}  // namespace kestovan::testsupport
