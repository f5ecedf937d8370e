// A scripted history client and a scripted connected remote workbench, for the App tests.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/remote_workbench.h"
#include "remote/protocol/records_events.h"

namespace kestovan::desktop::testing {

// Answers a page request from pages by the turn bound asked for, else from page when set, else
// with "connection lost". Records every request and whether it carried a deadline.
class FakeHistoryClient : public workbenchHistoryClient {
 public:
  base::Result<remote::protocol::HistoryPage> HistoryBefore(const base::Context& ctx,
                                                            int64_t turnBound,
                                                            int64_t pageSize) override {
    std::lock_guard lock(mu);
    calls.push_back({turnBound, pageSize});
    hadDeadline = ctx.Deadline().has_value();
    if (auto it = pages.find(turnBound); it != pages.end()) return it->second;
    if (page) return *page;
    return base::Fail(base::NewError("connection lost"));
  }
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> calls;
  bool hadDeadline = false;
  std::map<int64_t, remote::protocol::HistoryPage> pages;
  std::optional<remote::protocol::HistoryPage> page;
};

// A connected remote workbench answering each method from results (a missing one fails with
// "connection lost"). Records every request and whether it carried a deadline.
class FakeRemoteSeam : public remoteWorkbenchSeam {
 public:
  bool targetIsRemote() const override { return true; }
  activeRemoteWorkbenchView active() const override { return view; }
  base::Result<base::Json> request(const base::Context& ctx, std::string_view method,
                                   const base::Json& params) override {
    std::lock_guard lock(mu);
    requests.emplace_back(std::string(method), params);
    hadDeadline = ctx.Deadline().has_value();
    auto it = results.find(std::string(method));
    if (it == results.end()) return base::Fail(base::NewError("connection lost"));
    return it->second;
  }
  activeRemoteWorkbenchView view;
  std::mutex mu;
  std::map<std::string, base::Json> results;
  std::vector<std::pair<std::string, base::Json>> requests;
  bool hadDeadline = false;
};

}  // namespace kestovan::desktop::testing
