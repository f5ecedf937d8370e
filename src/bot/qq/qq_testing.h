// Shared by the QQ adapter's tests: an adapter wired to the HTTPS twin of the QQ REST fake under
// the platform's test host names, on a fake clock, with its app secret in an environment variable
// of its own; and a capture of the log records.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/log.h"
#include "bot/model.h"
#include "bot/qq/adapter.h"
#include "config/config.h"
#include "testvendor/qq_https_testing.h"

namespace kestovan::bot::qq::testing {

inline constexpr std::string_view kAppID = "qq-app";
inline constexpr std::string_view kSecret = "qq-secret";

// A fresh adapter on the fake (its own token cache, sequence counter and Markdown switch) each
// time adapterFor is called.
class QQFixture {
 public:
  QQFixture() : secret_env_("QQ_TEST_SECRET_" + std::to_string(next_env_++)) {
    base::env::Set(secret_env_, kSecret);
  }
  ~QQFixture() { base::env::Unset(secret_env_); }
  QQFixture(const QQFixture&) = delete;
  QQFixture& operator=(const QQFixture&) = delete;

  bool ready() const { return tls.ready(); }
  testvendor::QQFake& fake() { return tls.fake(); }
  const std::string& secretEnv() const { return secret_env_; }

  config::QQBotConfig config() const {
    config::QQBotConfig cfg;
    cfg.app_id = std::string(kAppID);
    cfg.app_secret_env = secret_env_;
    return cfg;
  }
  std::shared_ptr<adapter> adapterFor(const config::QQBotConfig& cfg) {
    return New(cfg, &logger, AdapterOptions{.clock = &clock, .transport = tls.Options()});
  }
  std::shared_ptr<adapter> newAdapter() { return adapterFor(config()); }

  testvendor::QQHTTPSFake tls;
  base::FakeClock clock;
  Logger logger;

 private:
  static inline std::atomic<int> next_env_{0};
  std::string secret_env_;
};

// Captures log records as text while it lives.
class LogLines : public base::log::Writer {
 public:
  LogLines() {
    prev_ = base::log::SetWriter(std::shared_ptr<Writer>(this, [](Writer*) {}));
  }
  ~LogLines() override { base::log::SetWriter(prev_); }
  void Write(std::string_view record) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(record);
  }
  std::vector<std::string> all() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // The first record holding text, or "".
  std::string find(std::string_view text) {
    for (const auto& line : all()) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<Writer> prev_;
};

}  // namespace kestovan::bot::qq::testing
