// Test helpers of the telemetry package: a collection service on 127.0.0.1, an environment that
// neither opts out nor looks like CI, and file helpers (modification times are set, never waited
// for).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "telemetry/internal.h"
#include "testsupport/collector.h"

namespace kestovan::telemetry::testing {

// The collection service of the ping and the metrics upload: records every POST to "/v1/ping"
// and "/v1/metrics" (paths recorded as "/ping" and "/metrics") and answers 204 unless told
// otherwise.
class FakeCollector : public testsupport::FakeCollector {
 public:
  FakeCollector() : testsupport::FakeCollector({"/ping", "/metrics"}) {}
};

// An environment in which the policy says yes, plus extra.
inline std::map<std::string, std::string> quietEnv(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env{{"DO_NOT_TRACK", ""}, {"KESTOVAN_TELEMETRY", ""}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// Waits (bounded, 10 s) until done() holds: for what another thread or process shows.
inline bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline void setModTime(const std::string& path, base::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec times[2] = {ts, ts};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in dir, sorted (none for an absent folder).
inline std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A pending file's bytes for a batch.
inline std::string batchBytes(const std::string& version, const std::string& os,
                              const std::vector<Counter>& counters) {
  return pendingPayloadBytes({version, os, counters});
}

// Every stored batch of home (".json" files), each as signal/bucket → count.
inline std::vector<std::map<std::pair<std::string, std::string>, int64_t>> storedBatches(
    const std::string& home) {
  std::vector<std::map<std::pair<std::string, std::string>, int64_t>> out;
  const std::string dir = home + "/" + std::string(kPendingDir);
  for (const auto& name : names(dir)) {
    if (!name.ends_with(".json")) continue;
    auto p = parsePendingPayload(readText(dir + "/" + name));
    if (!p) continue;
    std::map<std::pair<std::string, std::string>, int64_t> batch;
    for (auto& c : p->Counters) batch[{c.Signal, c.Bucket}] += c.Count;
    out.push_back(std::move(batch));
  }
  return out;
}

}  // namespace kestovan::telemetry::testing
