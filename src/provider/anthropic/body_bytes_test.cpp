// The Messages body's exact bytes, held to recorded digests: each settings combination over a
// conversation that reaches every branch, and a generated ~1 MB conversation. The digests were
// taken from the earlier tree-based builder, so the body writer must keep its key order, numbers
// and escaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/digest.h"
#include "provider/anthropic/request.h"
#include "provider/transcript_fixture.h"

namespace kestovan::provider::anthropic {
namespace {

// Builds one body per case and compares its SHA-256 in hex. A failed build is turned into an
// "error: " line instead, so that the same comparison covers bodies and failures alike.
TEST(MessagesBodyBytesTest, MatchesRecordedDigests) {
  const std::vector<Message> features = fixture::Features();
  // A copy without the system-role messages, so that bodies are also built from a conversation
  // that carries none.
  std::vector<Message> no_system = features;
  std::erase_if(no_system, [](const Message& m) { return m.Role == RoleSystem; });
  const std::vector<Message> large = fixture::Transcript(402);  // ~1 MB, last turn cut short
  const std::vector<ToolSchema> tools = fixture::AwkwardTools();
  // The parameters are a lone "{", which is unfinished JSON, so the build has to fail with an
  // error that names the tool.
  const std::vector<ToolSchema> broken = {ToolSchema{.Name = "bad", .Parameters = "{"}};

  // The fifth and sixth cases expect one digest: thinking "enabled" with effort "disabled" must
  // give the same bytes as thinking "disabled", and the 0.5 temperature of the former must leave
  // no trace in them.
  struct Case {
    RequestSettings s;
    // Borrowed from the vectors above, which outlive the loop; a null tools pointer stands for a
    // request without tools.
    const std::vector<Message>* msgs;
    const std::vector<ToolSchema>* tools;
    // Values such as 1e21, 1e-7 and 0.1 + 0.2 (0.30000000000000004 as a double) pin the spelling
    // of numbers: a writer that rounds or picks another exponent form changes the digest.
    std::optional<double> temperature;
    int64_t max_tokens;
    std::string want;
  } cases[] = {
      {{.model = "m-1"},
       &features,
       &tools,
       0.7,
       0,
       "0781d8eeb4f5cf59887cd60e6c9b6ce44bf6193d227b12ef9f62bb4de9d7c7ed"},
      {{.model = "m-1"},
       &no_system,
       &tools,
       std::nullopt,
       100,
       "0a15ca9160422ef978aeed5b5b79a12b04ee46c2b822a611c2077b4dc0ebcc9e"},
      {{.model = "m-1"},
       &no_system,
       nullptr,
       std::nullopt,
       0,
       "f597752d9c124a8623562bcce55c2c79d2e0dcdee47016bbf90aeaedc829ebfb"},
      {{.model = "m-1", .vision = true, .thinking = "adaptive", .effort = "high"},
       &features,
       nullptr,
       1e21,
       0,
       "8578dca8de3cf951e0379dcb8062fa86c65bd95d45770e569acad52bd4751c8c"},
      {{.model = "m-1", .thinking = "enabled", .effort = "disabled"},
       &features,
       nullptr,
       0.5,
       0,
       "218c1d656b5c8e0dca6c26318650a829009983bdee7873f6e442ee3e0c2269ac"},
      {{.model = "m-1", .thinking = "disabled"},
       &features,
       nullptr,
       std::nullopt,
       0,
       "218c1d656b5c8e0dca6c26318650a829009983bdee7873f6e442ee3e0c2269ac"},
      {{.model = "orcalume-v4-pro", .orcalume = true, .vision = true, .effort = "xhigh"},
       &features,
       &tools,
       0.1 + 0.2,
       64,
       "6d3ee6d5e35a7a963bd1e2581480327d2068887ced71159bb22f903b7fe0de65"},
      {{.model = "m-1", .orcalume = true, .thinking = "disabled"},
       &features,
       nullptr,
       1e-7,
       0,
       "3bf7fe9a728192977eda7c171ad79bbe474ad48cf57ee0ab4599b171c1862a16"},
      {{.model = "m-1", .mimo = true},
       &features,
       &tools,
       std::nullopt,
       0,
       "b0a977c6e15afd9983278b2c32222508ee78abd13faefe1d2bda7feeee0757fd"},
      {{.model = "m-1"},
       &features,
       &broken,
       std::nullopt,
       0,
       "error: tool \"bad\" parameters: json: unexpected end of JSON input"},
      {{.model = "m-1", .thinking = "adaptive"},
       &large,
       &tools,
       0.7,
       8192,
       "54dac94cc18624745127f6da1ce445990a28c6dc2422f62a5190aa2b0bf39d3a"},
      {{.model = "m-1", .orcalume = true, .effort = "low"},
       &large,
       nullptr,
       std::nullopt,
       0,
       "563461e2624d58b5e01463161f319b909c736b44f11c2eb3cdcc60d16cbed6b1"},
  };
  for (const auto& c : cases) {
    auto body =
        BuildRequestBody(c.s, fixture::MakeRequest(*c.msgs, c.tools, c.temperature, c.max_tokens));
    const std::string got = body ? base::Sha256Hex(*body) : "error: " + body.error().Message();
    // A digest mismatch does not tell where the bytes differ, so the message gives the settings,
    // the conversation's length and the body's size to identify the case.
    EXPECT_EQ(got, c.want) << c.s.model << " " << c.s.thinking << " over " << c.msgs->size()
                           << " messages, " << (body ? body->size() : 0) << " bytes";
  }
}

}  // namespace
}  // namespace kestovan::provider::anthropic
