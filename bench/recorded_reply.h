// The recorded reply the stream benchmarks decode: an OpenAI-compatible event stream as a vendor
// sends it.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

namespace kestovan::bench {

// A recorded reply of n events as a vendor sends them: mostly text deltas, some reasoning, and
// the growing arguments of two tool calls, then usage and [DONE].
inline std::vector<std::string> RecordedReply(int n) {
  std::vector<std::string> lines;
  const std::string head =
      R"(data: {"id":"chatcmpl-9f8e7d6c5b4a","object":"chat.completion.chunk","created":1733412934,"model":"orcalume-v4-pro","system_fingerprint":"fp_1a2b3c","choices":[{"index":0,"delta":)";
  for (int i = 0; i < n; ++i) {
    std::string delta;
    if (i % 10 == 0) {
      delta = fmt::format(R"({{"reasoning_content":"thinking step {} "}})", i);
    } else if (i % 10 == 9) {
      delta = fmt::format(
          R"({{"tool_calls":[{{"index":{},"function":{{"arguments":"\"line {} of a longer argument\","}}}}]}})",
          (i / 10) % 2, i);
    } else {
      delta = fmt::format(R"({{"content":" token{}"}})", i);
    }
    lines.push_back(head + delta + R"(,"logprobs":null,"finish_reason":null}]})");
    lines.push_back("");
  }
  lines.insert(
      lines.begin(),
      head +
          R"({"tool_calls":[{"index":0,"id":"call_a","function":{"name":"write","arguments":""}},{"index":1,"id":"call_b","function":{"name":"edit","arguments":""}}]}}]})");
  lines.push_back(
      R"(data: {"choices":[],"usage":{"prompt_tokens":52311,"completion_tokens":9000,"total_tokens":61311,"prompt_cache_hit_tokens":50000,"prompt_cache_miss_tokens":2311}})");
  lines.push_back("data: [DONE]");
  return lines;
}

}  // namespace kestovan::bench
