// A fake of the public MCP registry for tests: a real HTTP server on 127.0.0.1 (a
// testvendor::Vendor) that answers "GET /v0.1/servers" from a list of server objects the test
// gives, the way the registry does: "search" picks the servers whose name contains it (letter
// case aside), "limit" cuts the list, "version" must be "latest". Every request is recorded; a
// query that breaks those rules is answered 400 and noted in BadQueries(), and Fail() makes the
// registry refuse every request until Recover().
//
//   mcpregistry::testing::RegistryFake registry;
//   ASSERT_FALSE(registry.Err());
//   registry.Add(mcpregistry::testing::NPMServer("io.github.acme/Tools", "1.2.0", "@acme/tools"));
//   auto client = mcpregistry::testing::DirectClient(registry.URL(), "", &clock);
//   ASSERT_TRUE(client) << client.error().Message();
//   ...
//   EXPECT_EQ(registry.Queries()[0].limit, 20);
//
// The consumer links kestovan_testvendor.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "mcpregistry/mcpregistry.h"
#include "netclient/netclient.h"
#include "testvendor/testvendor.h"

namespace kestovan::mcpregistry::testing {

// A client of the registry at base_url that connects directly (no proxy), with a generous limit,
// the cache file at cache_path and the given clock; the HTTP client's error when it cannot be made.
inline base::Result<Client> DirectClient(std::string base_url, std::string cache_path,
                                         base::Clock* clock) {
  auto http = netclient::NewHTTPClient({}, netclient::ProxySpec{.Mode = "off"});
  if (!http) return base::Fail(http.error());
  Client c;
  c.BaseURL = std::move(base_url);
  c.HTTP = http->WithTimeout(std::chrono::seconds(30));
  c.CachePath = std::move(cache_path);
  c.Now = clock;
  return c;
}

// A server object of the registry with an npm package launched over stdio.
inline base::Json NPMServer(std::string_view name, std::string_view version,
                            std::string_view package, std::string_view title = "") {
  base::Json s = {{"name", name}, {"version", version}};
  if (!title.empty()) s["title"] = title;
  s["packages"] = base::Json::array({{{"registryType", "npm"},
                                      {"identifier", package},
                                      {"version", version},
                                      {"transport", {{"type", "stdio"}}}}});
  return s;
}

// A server object with one remote endpoint ("streamable-http" or "sse"); headers > 0 adds that
// many required headers (the entry then needs manual setup).
inline base::Json RemoteServer(std::string_view name, std::string_view version,
                               std::string_view type, std::string_view url, int headers = 0) {
  base::Json remote = {{"type", type}, {"url", url}};
  if (headers > 0) {
    base::Json list = base::Json::array();
    for (int i = 0; i < headers; ++i) {
      list.push_back({{"name", fmt::format("X-Key-{}", i)}, {"isRequired", true}});
    }
    remote["headers"] = std::move(list);
  }
  return {{"name", name}, {"version", version}, {"remotes", base::Json::array({remote})}};
}

// One query as the fake read it.
struct RegistryQuery {
  std::optional<int> limit;  // none when absent or not a number
  std::string search;        // decoded
  std::string version;
};

class RegistryFake {
 public:
  RegistryFake() {
    vendor_.Handle("/v0.1/servers",
                   [this](const testvendor::RecordedRequest& req) { return answer(req); });
  }
  // The server's threads call answer() until the vendor stops.
  ~RegistryFake() { vendor_.Stop(); }
  RegistryFake(const RegistryFake&) = delete;
  RegistryFake& operator=(const RegistryFake&) = delete;

  const base::Error& Err() const { return vendor_.Err(); }
  // The base URL a client takes ("http://127.0.0.1:<port>").
  std::string URL() const { return vendor_.URL(); }

  void Add(base::Json server) {
    std::lock_guard lock(mu_);
    servers_.push_back(std::move(server));
  }
  // Every later request is answered with this status and body.
  void Fail(int status = 503, std::string body = "registry unavailable") {
    std::lock_guard lock(mu_);
    fail_ = std::pair{status, std::move(body)};
  }
  void Recover() {
    std::lock_guard lock(mu_);
    fail_.reset();
  }
  // Stops listening: later requests find nobody.
  void Stop() { vendor_.Stop(); }

  // The queries of the requests to "/v0.1/servers", in arrival order.
  std::vector<RegistryQuery> Queries() const {
    std::vector<RegistryQuery> out;
    for (const testvendor::RecordedRequest& r : vendor_.Requests("/v0.1/servers")) {
      out.push_back(parseQuery(r.target));
    }
    return out;
  }
  size_t RequestCount() const { return vendor_.RequestCount(); }
  // Why requests were refused as malformed (one line each).
  std::vector<std::string> BadQueries() const {
    std::lock_guard lock(mu_);
    return bad_;
  }

  static RegistryQuery parseQuery(std::string_view target) {
    RegistryQuery q;
    const size_t mark = target.find('?');
    if (mark == std::string_view::npos) return q;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      const size_t eq = pair.find('=');
      const std::string key = testvendor::PercentDecode(pair.substr(0, eq), true);
      const std::string value = eq == std::string_view::npos
                                    ? std::string()
                                    : testvendor::PercentDecode(pair.substr(eq + 1), true);
      if (key == "limit") {
        int n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size()) q.limit = n;
      } else if (key == "search") {
        q.search = value;
      } else if (key == "version") {
        q.version = value;
      }
    }
    return q;
  }

 private:
  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }

  testvendor::Reply answer(const testvendor::RecordedRequest& req) {
    const RegistryQuery q = parseQuery(req.target);
    std::lock_guard lock(mu_);
    if (fail_) return testvendor::Reply::Text(fail_->first, fail_->second);
    std::string bad;
    if (req.method != "GET") bad = "method " + req.method;
    if (!q.limit || *q.limit < 1 || *q.limit > 100) bad = "limit in " + req.target;
    if (q.version != "latest") bad = "version in " + req.target;
    if (!bad.empty()) {
      bad_.push_back(bad);
      return testvendor::Reply::Text(400, "bad query: " + bad);
    }
    base::Json list = base::Json::array();
    const std::string needle = lower(q.search);
    for (const base::Json& s : servers_) {
      if (static_cast<int>(list.size()) >= *q.limit) break;
      if (!needle.empty() && lower(s.value("name", "")).find(needle) == std::string::npos) continue;
      list.push_back({{"server", s}, {"_meta", base::Json::object()}});
    }
    base::Json body = {{"servers", list},
                       {"metadata", {{"count", static_cast<int64_t>(list.size())}}}};
    return testvendor::Reply::JSON(200, base::CompactJson(body));
  }

  testvendor::Vendor vendor_;
  mutable std::mutex mu_;
  std::vector<base::Json> servers_;
  std::optional<std::pair<int, std::string>> fail_;
  std::vector<std::string> bad_;
};

}  // namespace kestovan::mcpregistry::testing
