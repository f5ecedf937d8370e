/*
 * Runs a StreamDecoder on literal event lines, with no network, and compares what it emits. The
 * decode helper feeds the lines, collects each chunk as the string Describe gives for it, and
 * finishes the reply only if it is complete and did not fail. Expected lists therefore show chunk
 * order as well as content, and a closing "done" shows that Finish ran.
 */
#include "provider/openai/stream_decoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/openai/openai_test_support.h"

namespace kestovan::provider::openai {
namespace {

struct Decoded {
  std::vector<std::string> chunks;
  StreamDecoder::Step last = StreamDecoder::Step::kContinue;
  bool complete = false;
  std::string err;
};

// Feeds lines until one ends the reading, then completes the reply when it is complete.
Decoded decode(const std::vector<std::string>& lines) {
  StreamDecoder d("acme");
  Decoded out;
  // Delivery succeeds for every chunk, so a decode here does not end in kStopped.
  ChunkEmitter emit = [&](Chunk&& c) {
    out.chunks.push_back(Describe(c));
    return true;
  };
  for (const auto& l : lines) {
    out.last = d.Line(l, emit);
    if (out.last != StreamDecoder::Step::kContinue) break;
  }
  out.complete = d.Complete();
  // Failure is tested before completeness: a failed reply is not finished even if a finish reason
  // came earlier, so its chunks have no "done".
  if (out.last == StreamDecoder::Step::kFailed) {
    out.err = d.Err().Message();
  } else if (out.complete) {
    EXPECT_TRUE(d.Finish(emit));
  }
  return out;
}

// Wraps the inside of a delta object in a full data line. Doubled braces are literal ones for fmt,
// so "content":"lo" becomes data: {"choices":[{"index":0,"delta":{"content":"lo"}}]}.
std::string delta(std::string_view fields) {
  return fmt::format(R"(data: {{"choices":[{{"index":0,"delta":{{{}}}}}]}})", fields);
}

TEST(StreamDecoderTest, TextReasoningAndEnd) {
  // Null and empty content yield no chunk, and reasoning_content wins when both reasoning fields
  // are set. The substr(5) cuts "data:" off so the line can be rebuilt with spaces around it.
  Decoded d = decode({
      ": keep-alive comment",
      "event: message",
      "",
      delta(R"("role":"assistant","content":null,"reasoning_content":"think ")"),
      delta(R"("reasoning":"more","content":"")"),
      delta(R"("reasoning_content":"a","reasoning":"ignored")"),
      "   data:" + delta(R"("content":"Hel")").substr(5) + "  ",
      delta(R"("content":"lo")"),
      R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      "data: [DONE]",
      delta(R"("content":"after done")"),
  });
  // The finish reason one line earlier gave kContinue, since usage may still follow it; "[DONE]"
  // is what stops the reading.
  EXPECT_EQ(d.last, StreamDecoder::Step::kDone);
  EXPECT_EQ(d.chunks, (std::vector<std::string>{"reasoning:think ", "reasoning:more", "reasoning:a",
                                                "text:Hel", "text:lo", "done"}));
}

TEST(StreamDecoderTest, InlineThinkBlockBecomesReasoning) {
  Decoded d = decode({
      delta(R"("content":"<thi")"),
      delta(R"("content":"nk>step one</th")"),
      delta(R"("content":"ink> Answer")"),
      R"(data: {"choices":[{"delta":{"content":"<think>x"},"finish_reason":"stop"}]})",
  });
  // A finish reason without "[DONE]" completes the reply too.
  EXPECT_TRUE(d.complete);
  // Tags cut across deltas are still recognised, and the space after the closing tag is dropped.
  // Once answer text has begun, a further "<think>" is plain text.
  EXPECT_EQ(d.chunks, (std::vector<std::string>{"reasoning:step one", "text:Answer",
                                                "text:<think>x", "done"}));

  // A reply that never leaves the block flushes it as reasoning at the end.
  d = decode({delta(R"("content":"<think>unfinished</thi")"), "data: [DONE]"});
  // The partial "</thi" is held back as a possible closing tag, so it comes out as a chunk of its
  // own when Finish flushes the splitter.
  EXPECT_EQ(d.chunks,
            (std::vector<std::string>{"reasoning:unfinished", "reasoning:</thi", "done"}));
}

TEST(StreamDecoderTest, ToolCallsAssembleWithProgress) {
  const std::string big(5000, 'x');
  // Index 0 receives arguments before its name; its start is reported only once the name arrives,
  // with the id still empty.
  std::vector<std::string> lines = {
      delta(
          R"("tool_calls":[{"index":2,"id":"c2","type":"function","function":{"name":"grep","arguments":"{\"q\":"}}])"),
      delta(R"("tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\""}}])"),
      delta(R"("tool_calls":[{"index":0,"function":{"name":"write","thought_signature":"fs"}}])"),
  };
  // Index 0's arguments grow to 5000+ bytes in pieces of 1000.
  for (int i = 0; i < 5; ++i) {
    lines.push_back(delta(fmt::format(
        R"("tool_calls":[{{"index":0,"function":{{"arguments":"{}"}}}}])", big.substr(0, 1000))));
  }
  // One event can extend several calls. The signature "gs" given here is the one the finished call
  // carries, not the earlier "fs".
  lines.push_back(delta(
      R"("tool_calls":[{"index":0,"extra_content":{"google":{"thought_signature":"gs"}},"function":{"arguments":"\"}"}},{"index":2,"function":{"arguments":"1}"}}])"));
  // This call never gets a name, so it has no start chunk, yet it is still delivered at the end.
  lines.push_back(delta(R"("tool_calls":[{"index":5,"function":{"arguments":"{}"}}])"));
  lines.push_back("data: [DONE]");

  Decoded d = decode(lines);
  ASSERT_EQ(d.err, "");
  // Index 0's arguments grow by 1000 bytes from 9: the first lengths past 2048 and 4096 are
  // 3009 and 5009.
  EXPECT_EQ(d.chunks, (std::vector<std::string>{
                          "start:c2/grep",
                          "start:/write",
                          "delta:/write/3009",
                          "delta:/write/5009",
                          "call:call_0/write/" + std::string("{\"path\":\"") + big + "\"}" + "/gs",
                          "call:c2/grep/{\"q\":1}/",
                          "call:call_5//{}/",
                          "done",
                      }));
}

TEST(StreamDecoderTest, UsageIsNormalised) {
  // Prompt counts include cached tokens: 100 input plus 400 cache reads gives 500, with 400 hit
  // and 100 miss. A vendor's own total is kept, as with 99 where the sum would be 15.
  struct Case {
    const char* usage;
    std::string want;  // usage:prompt/completion/total/hit/miss/reasoning/finish
  } cases[] = {
      {R"({"input_tokens":100,"cache_read_input_tokens":400,"output_tokens":50})",
       "usage:500/50/550/400/100/0/length"},
      {R"({"prompt_tokens":1000,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":600}})",
       "usage:1000/20/1020/600/400/0/length"},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":99,"prompt_cache_hit_tokens":3,"prompt_cache_miss_tokens":7,"completion_tokens_details":{"reasoning_tokens":4}})",
       "usage:10/5/99/3/7/4/length"},
      {R"({"prompt_tokens":10,"prompt_cache_hit_tokens":10})", "usage:10/0/10/10/0/0/length"},
      {R"({"input_tokens":10,"cache_creation_input_tokens":5,"prompt_tokens_details":null})",
       "usage:15/0/15/0/15/0/length"},
  };
  for (const auto& c : cases) {
    // The finish reason comes first because the usage chunk reports the one remembered by then.
    Decoded d = decode({
        R"(data: {"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})",
        fmt::format(R"(data: {{"choices":[],"usage":{}}})", c.usage),
    });
    ASSERT_EQ(d.chunks.size(), 3u) << c.usage;
    EXPECT_EQ(d.chunks[1], c.want) << c.usage;
  }

  // Usage comes before the delta of the event that carries both; the finish reason is the one
  // remembered so far.
  Decoded d = decode({
      R"(data: {"choices":[{"delta":{"content":"hi"}}],"usage":{"prompt_tokens":1}})",
      "data: [DONE]",
  });
  // With no cache figures at all, the miss count stays 0 instead of becoming the whole prompt.
  EXPECT_EQ(d.chunks, (std::vector<std::string>{"usage:1/0/1/0/0/0/", "text:hi", "done"}));
}

TEST(StreamDecoderTest, FailuresEndReading) {
  struct Case {
    const char* line;
    const char* err_prefix;
  } cases[] = {
      {"data: {not json", "acme: decode stream: "},
      {R"(data: {"choices":[{"delta":{"content":5}}]})",
       "acme: decode stream: choices[0].delta.content: expected string, got number"},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})",
       "acme: decode stream: tool_calls[].index: expected integer, got string"},
      {R"(data: {"usage":{"prompt_tokens":1.5}})",
       "acme: decode stream: usage.prompt_tokens: expected integer, got number"},
      {R"(data: {"error":{"message":"quota exhausted","code":429}})", "acme: quota exhausted"},
  };
  for (const auto& c : cases) {
    // The good delta before the bad line shows that earlier chunks stand, and the "[DONE]" after
    // it must not be reached.
    Decoded d = decode({delta(R"("content":"a")"), c.line, "data: [DONE]"});
    EXPECT_EQ(d.last, StreamDecoder::Step::kFailed) << c.line;
    EXPECT_TRUE(d.err.starts_with(c.err_prefix)) << d.err;
    EXPECT_EQ(d.chunks, std::vector<std::string>{"text:a"}) << c.line;
  }
  // Without "[DONE]" or a finish reason the reply is not complete.
  Decoded d = decode({delta(R"("content":"a")")});
  EXPECT_FALSE(d.complete);
}

}  // namespace
}  // namespace kestovan::provider::openai
