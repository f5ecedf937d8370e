// A Feishu/Lark adapter whose API client talks to the fake open platform on 127.0.0.1
// (testvendor::FeishuFake), for the tests and the benchmark of sending. Retry waits run on the
// rig's fake clock unless another clock is given.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "bot/feishu/adapter.h"
#include "bot/feishu/client.h"
#include "bot/model.h"
#include "config/config.h"
#include "testvendor/feishu.h"

namespace kestovan::bot::feishu::testing {

struct SendRigOptions {
  std::vector<std::string> roots;  // outbound_media_roots
  base::Clock* clock = nullptr;    // the adapter's clock; null: the rig's fake clock
};

class SendRig {
 public:
  explicit SendRig(SendRigOptions o = {}) {
    config::FeishuBotConfig cfg;
    cfg.enabled = true;
    cfg.app_id = fake.options().app_id;
    cfg.outbound_media_roots = std::move(o.roots);
    base::Clock* c = o.clock ? o.clock : &clock;
    a = New(cfg, &logger, AdapterOptions{.clock = c});
    // The adapter's client, at the fake (sdkClient hands out the one it holds).
    a->client = std::make_shared<apiClient>(ClientSettings{.appID = fake.options().app_id,
                                                           .appSecret = fake.options().app_secret,
                                                           .baseURL = fake.URL(),
                                                           .clock = c});
  }

  // The requests of the IM API in arrival order (token requests left out).
  std::vector<testvendor::FeishuRequest> Calls() const {
    std::vector<testvendor::FeishuRequest> out;
    for (auto& r : fake.Requests()) {
      if (r.endpoint != testvendor::kFeishuToken) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Endpoints() const {
    std::vector<std::string> out;
    for (auto& r : Calls()) out.push_back(r.endpoint);
    return out;
  }

  testvendor::FeishuFake fake;
  base::FakeClock clock;
  Logger logger;
  std::shared_ptr<adapter> a;
};

}  // namespace kestovan::bot::feishu::testing
