// Shared by the anthropic package's tests: a local vendor, a client pointed at it, and helpers to
// script Messages streams and drain chunk channels.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "netclient/netclient.h"
#include "provider/anthropic/anthropic.h"
#include "provider/client_test_support.h"
#include "provider/registry.h"
#include "provider/types.h"
#include "testvendor/testvendor.h"

namespace kestovan::provider::anthropic::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kPath = "/v1/messages";

using provider::testing::Drain;
using provider::testing::Next;
using provider::testing::Types;

// Stream events of the Messages API.
namespace ev {
inline std::string MessageStart(int64_t input, int64_t output, int64_t cache_creation = 0,
                                int64_t cache_read = 0) {
  return fmt::format(
      R"({{"type":"message_start","message":{{"id":"msg_1","type":"message","role":"assistant",)"
      R"("content":[],"usage":{{"input_tokens":{},"output_tokens":{},)"
      R"("cache_creation_input_tokens":{},"cache_read_input_tokens":{}}}}}}})",
      input, output, cache_creation, cache_read);
}
inline std::string BlockStart(int index, std::string_view type) {
  return fmt::format(
      R"({{"type":"content_block_start","index":{},"content_block":{{"type":"{}"}}}})", index,
      type);
}
inline std::string ToolStart(int index, std::string_view id, std::string_view name) {
  return fmt::format(
      R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use",)"
      R"("id":"{}","name":"{}","input":{{}}}}}})",
      index, id, name);
}
inline std::string Delta(int index, std::string_view type, std::string_view field,
                         std::string_view value) {
  base::Json delta = base::Json::object();
  delta["type"] = std::string(type);
  delta[std::string(field)] = std::string(value);
  base::Json e = base::Json::object();
  e["type"] = "content_block_delta";
  e["index"] = index;
  e["delta"] = std::move(delta);
  return base::CompactJson(e);
}
inline std::string Text(int index, std::string_view text) {
  return Delta(index, "text_delta", "text", text);
}
inline std::string Thinking(int index, std::string_view text) {
  return Delta(index, "thinking_delta", "thinking", text);
}
inline std::string Signature(int index, std::string_view sig) {
  return Delta(index, "signature_delta", "signature", sig);
}
inline std::string InputJSON(int index, std::string_view part) {
  return Delta(index, "input_json_delta", "partial_json", part);
}
inline std::string BlockStop(int index) {
  return fmt::format(R"({{"type":"content_block_stop","index":{}}})", index);
}
inline std::string MessageDelta(std::string_view stop_reason, int64_t output) {
  return fmt::format(
      R"({{"type":"message_delta","delta":{{"stop_reason":"{}","stop_sequence":null}},)"
      R"("usage":{{"output_tokens":{}}}}})",
      stop_reason, output);
}
inline std::string MessageStop() { return R"({"type":"message_stop"})"; }
}  // namespace ev

// A local vendor and clients of it. The fake clock drives the stall watchdog.
class VendorFixture : public provider::testing::VendorTest {
 protected:
  // A config for the local vendor with a direct connection.
  Config MakeConfig(std::map<std::string, std::any> extra = {}) {
    Config cfg;
    cfg.Name = "acme";
    cfg.BaseURL = vendor_.URL();
    cfg.Model = "claude-test";
    cfg.APIKey = "sk-test";
    netclient::ProxySpec direct;
    direct.Mode = "off";
    cfg.Extra["proxy_spec"] = direct;
    for (auto& [k, v] : extra) cfg.Extra[k] = std::move(v);
    return cfg;
  }

  // A config that names host in its base URL but reaches the local vendor as an HTTP proxy, so
  // that host-based dialects can be exercised on the wire. Requests then arrive with the
  // absolute URL as their path.
  Config ProxiedConfig(std::string_view host, std::map<std::string, std::any> extra = {}) {
    Config cfg = MakeConfig(std::move(extra));
    cfg.BaseURL = fmt::format("http://{}", host);
    netclient::ProxySpec proxy;
    proxy.Mode = "custom";
    proxy.URL = vendor_.URL();
    cfg.Extra["proxy_spec"] = proxy;
    return cfg;
  }

  std::shared_ptr<Provider> Client(const Config& cfg) {
    auto p = New(cfg, Options{.clock = &clock_});
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }
  std::shared_ptr<Provider> Client() { return Client(MakeConfig()); }

  // A minimal complete reply.
  static testvendor::Reply Done() {
    return testvendor::Reply::SSE()
        .Event(ev::MessageStart(1, 1))
        .Event(ev::MessageDelta("end_turn", 1))
        .Event(ev::MessageStop());
  }

  static Request UserText(std::string text) {
    Request req;
    Message m;
    m.Role = std::string(RoleUser);
    m.Content = std::move(text);
    req.Messages.push_back(std::move(m));
    return req;
  }
};

}  // namespace kestovan::provider::anthropic::testing
