// Shared by the responses package's tests: a local vendor, clients pointed at it, Responses API
// stream events and helpers to drain chunk channels.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "provider/client_test_support.h"
#include "provider/responses/responses.h"
#include "provider/types.h"
#include "testvendor/testvendor.h"

namespace kestovan::provider::responses::testing {

using namespace std::chrono_literals;

using provider::testing::Drain;
using provider::testing::Next;
using provider::testing::Types;

// Builds the values that the tests send and the events that the vendor plays back, and connects
// clients to that vendor. The message helpers fill requests and expected replies, while the
// functions in ev return one event each as JSON text, ready for Reply::Event or for a hand-written
// data line. VendorFixture ties them together: a test queues a reply, then sends a request through
// a client made by NewClient. Replies have to be queued before the request that is to receive
// them.
inline Message Msg(std::string_view role, std::string content) {
  Message m;
  m.Role = std::string(role);
  m.Content = std::move(content);
  return m;
}

// id is the ID of the call being answered, which is how a result is matched to its call.
inline Message ToolResult(std::string id, std::string name, std::string content) {
  Message m = Msg(RoleTool, std::move(content));
  m.ToolCallID = std::move(id);
  m.Name = std::move(name);
  return m;
}

// args is the raw JSON text, not a parsed value. Start and progress chunks are compared against a
// call with empty args.
inline ToolCall Call(std::string id, std::string name, std::string args) {
  ToolCall c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Arguments = std::move(args);
  return c;
}

// Sets the messages only, so everything else in the request keeps its default.
inline Request Ask(std::vector<Message> msgs) {
  Request req;
  req.Messages = std::move(msgs);
  return req;
}

// Events of the Responses API stream.
namespace ev {
// The compact form has no line breaks, which matters because the reader takes an event from a
// single data line.
inline std::string Of(base::Json e) { return base::CompactJson(e); }

// field is "delta" for a piece and "text" for a whole part. output_index is always 0, so parts
// differ only by item and index, and a done event must repeat both to refer to the part its deltas
// built.
inline std::string Part(std::string_view type, std::string_view item, int index,
                        std::string_view field, std::string_view value) {
  base::Json e = {{"type", type}, {"item_id", item}, {"output_index", 0}, {"content_index", index}};
  e[std::string(field)] = value;
  return Of(std::move(e));
}
inline std::string TextDelta(std::string_view item, int index, std::string_view delta) {
  return Part("response.output_text.delta", item, index, "delta", delta);
}
inline std::string TextDone(std::string_view item, int index, std::string_view text) {
  return Part("response.output_text.done", item, index, "text", text);
}
inline std::string SummaryDelta(std::string_view item, int index, std::string_view delta) {
  return Part("response.reasoning_summary_text.delta", item, index, "delta", delta);
}
inline std::string SummaryDone(std::string_view item, int index, std::string_view text) {
  return Part("response.reasoning_summary_text.done", item, index, "text", text);
}
inline std::string ReasoningDelta(std::string_view item, int index, std::string_view delta) {
  return Part("response.reasoning_text.delta", item, index, "delta", delta);
}
inline std::string ReasoningDone(std::string_view item, int index, std::string_view text) {
  return Part("response.reasoning_text.done", item, index, "text", text);
}
// The status stays "in_progress" even when CallDone uses the item, so it is the event type that
// tells a finished call from an announced one.
inline base::Json FunctionItem(std::string_view item, std::string_view call_id,
                               std::string_view name, std::string_view args) {
  return {
      {"id", item},   {"type", "function_call"}, {"status", "in_progress"}, {"call_id", call_id},
      {"name", name}, {"arguments", args}};
}
inline std::string CallAdded(std::string_view item, std::string_view call_id,
                             std::string_view name) {
  return Of({{"type", "response.output_item.added"},
             {"output_index", 0},
             {"item", FunctionItem(item, call_id, name, "")}});
}
// Carries the item id but neither call id nor name. The reader has to look those up from an
// earlier CallAdded with the same item.
inline std::string ArgsDelta(std::string_view item, std::string_view delta) {
  return Of({{"type", "response.function_call_arguments.delta"},
             {"item_id", item},
             {"output_index", 0},
             {"delta", delta}});
}
inline std::string ArgsDone(std::string_view item, std::string_view args) {
  return Of({{"type", "response.function_call_arguments.done"},
             {"item_id", item},
             {"output_index", 0},
             {"arguments", args}});
}
// Unlike ArgsDone, this names the call, so it can complete one that was never announced. Pass
// empty args to make the reader fall back on the deltas.
inline std::string CallDone(std::string_view item, std::string_view call_id, std::string_view name,
                            std::string_view args) {
  return Of({{"type", "response.output_item.done"},
             {"output_index", 0},
             {"item", FunctionItem(item, call_id, name, args)}});
}
// The counts go out as given, with no check that they add up. A total of 0 makes the reader
// compute it, and a cached count above input tests its lower bound. The details objects are always
// present, so a test without them writes its usage by hand.
inline base::Json UsageObj(int64_t input, int64_t cached, int64_t output, int64_t total,
                           int64_t reasoning = 0) {
  return {{"input_tokens", input},
          {"input_tokens_details", {{"cached_tokens", cached}}},
          {"output_tokens", output},
          {"output_tokens_details", {{"reasoning_tokens", reasoning}}},
          {"total_tokens", total}};
}
// A terminal event; the response object carries whatever extra holds.
inline std::string Terminal(std::string_view type, std::string_view id,
                            base::Json extra = base::Json::object()) {
  // The status is the same whatever the type, so a test's outcome rests on the event type and on
  // extra.
  base::Json response = {{"id", id}, {"object", "response"}, {"status", "x"}};
  // Entries of extra replace fields of the same name, and a null value is sent as an explicit null
  // rather than left out.
  for (auto& [k, v] : extra.items()) response[k] = v;
  return Of({{"type", type}, {"response", std::move(response)}});
}
inline std::string Completed(std::string_view id, base::Json extra = base::Json::object()) {
  return Terminal("response.completed", id, std::move(extra));
}
// Borrows the shape of a terminal event, but it does not end the stream and yields no chunk.
inline std::string Created(std::string_view id) { return Terminal("response.created", id); }
}  // namespace ev

// A local vendor and clients of it. The fake clock drives the stall watchdog and retry waits.
class VendorFixture : public provider::testing::VendorTest {
 protected:
  // Matches the path that MakeConfig's base URL leads to without a prefix. With a path_prefix the
  // request path starts with that prefix, so Queue does not serve it and the test must enqueue on
  // the longer path.
  static constexpr std::string_view kPath = "/v1/responses";

  // A config for the local vendor with a direct connection; path_prefix lets a test put a
  // vendor's host name into the base URL (vendor detection looks anywhere in the URL).
  Config MakeConfig(std::string_view path_prefix = "") {
    Config cfg;
    cfg.Name = "acme";
    cfg.BaseURL = vendor_.URL() + std::string(path_prefix) + "/v1/";
    cfg.Model = "m1";
    cfg.APIKey = "sk-test";
    cfg.Proxy.Mode = "off";
    return cfg;
  }

  std::shared_ptr<Client> NewClient(const Config& cfg) {
    // The client gets a pointer to the fixture's clock, so it must not outlive the fixture. A
    // client held as a member of a derived fixture is destroyed before the base's clock_.
    return New(cfg, Options{.clock = &clock_});
  }
  std::shared_ptr<Client> NewClient() { return NewClient(MakeConfig()); }

  // Queues a reply on the default path.
  void Queue(testvendor::Reply r) { vendor_.Enqueue(std::string(kPath), std::move(r)); }

  // A short complete reply: one text delta and "response.completed" with id.
  static testvendor::Reply Answer(std::string_view id, std::string_view text) {
    // The created and completed events share the id, which is then the one the client remembers
    // for the next request.
    return testvendor::Reply::SSE()
        .Event(ev::Created(id))
        .Event(ev::TextDelta("msg_1", 0, text))
        .Event(ev::Completed(id));
  }
};

}  // namespace kestovan::provider::responses::testing
