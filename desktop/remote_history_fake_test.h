// A scripted history client of a connected remote workbench, for the App tests.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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

}  // namespace kestovan::desktop::testing
