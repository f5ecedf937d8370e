// The Responses body's exact bytes, held to recorded digests: each setting over a conversation
// that reaches every branch, continuations, and a generated ~1 MB conversation. The digests were
// taken from the earlier tree-based builder, so the body writer must keep its key order, numbers
// and escaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/digest.h"
#include "provider/normalize.h"
#include "provider/responses/request.h"
#include "provider/transcript_fixture.h"

namespace kestovan::provider::responses {
namespace {

TEST(ResponsesBodyBytesTest, MatchesRecordedDigests) {
  const std::vector<Message> features = fixture::Features();
  std::vector<Message> no_system(features.begin() + 1, features.end());
  const std::vector<Message> large = fixture::Transcript(402);  // ~1 MB, last turn cut short
  std::vector<ToolSchema> tools = fixture::Tools(3);
  tools.push_back(ToolSchema{.Name = "bare", .Description = "", .Parameters = ""});
  const std::vector<ToolSchema> broken = {ToolSchema{.Name = "bad", .Parameters = "[1,"}};

  // The state a reply to all but the last message leaves behind.
  auto stateFor = [](const std::vector<Message>& msgs) {
    std::vector<Message> clean = SanitizeToolPairing(ModelMessages(msgs)).Take();
    clean.pop_back();
    return ConversationState{"resp_1", ConversationDigest(clean)};
  };

  struct Case {
    RequestSettings s;
    const std::vector<Message>* msgs;
    const std::vector<ToolSchema>* tools;
    std::optional<double> temperature;
    int64_t max_tokens;
    bool continuation;
    std::string want;
  } cases[] = {
      {{"m-1", "high", "stateless"},
       &features,
       &tools,
       0.7,
       100,
       false,
       "9065b1b2e469c15873a5cf7d6bd9539ad9797e1dc15086aee9c6727ee1a4a0f8"},
      {{"m-1", " Auto ", "stateless"},
       &no_system,
       nullptr,
       std::nullopt,
       0,
       false,
       "f5c4d01944c86a34ffc47cd1bf7beda148f444d028887bc786c5aa09ac01f3cb"},
      {{"m-1", "off", "stateful"},
       &features,
       nullptr,
       1e21,
       0,
       true,
       "232efd6eb8230f399d07ed8dbec8b1f93109b6d966a26a8aa436993dfc47da80"},
      {{"m-1", "", "stateful"},
       &features,
       &tools,
       0.1 + 0.2,
       0,
       false,
       "b0e95154e66af32bbb09659092be25008c4eb53c6fdef8047bceab920e0fb587"},
      {{"m-1", "", "stateless"},
       &features,
       &broken,
       std::nullopt,
       0,
       false,
       "error: responses: marshal request: tool \"bad\": json: unexpected end of JSON input"},
      {{"m-1", "medium", "stateless"},
       &large,
       &tools,
       0.7,
       8192,
       false,
       "edfec2845ed47ea42e0838d6b718261fc00b2504efa814d8dc1e9f79373c805a"},
  };
  for (const auto& c : cases) {
    const Request req = fixture::MakeRequest(*c.msgs, c.tools, c.temperature, c.max_tokens);
    const ConversationState state = c.continuation ? stateFor(*c.msgs) : ConversationState{};
    auto built = BuildRequestBody(c.s, req, state, c.continuation);
    std::string got;
    if (!built) {
      got = "error: " + built.error().Message();
    } else {
      got = base::Sha256Hex(std::string_view(built->body));
      EXPECT_EQ(built->continuation, c.continuation);
    }
    EXPECT_EQ(got, c.want) << c.s.effort << " over " << c.msgs->size() << " messages, "
                           << (built ? std::string_view(built->body).size() : 0) << " bytes";
  }

  // The digest's sorted form, over the same conversations.
  EXPECT_EQ(ConversationDigest(SanitizeToolPairing(ModelMessages(features)).Take()),
            "6c0cb82ea960a54882197e0fa7a0396796799c8399a4359bc90869e82555482f");
  EXPECT_EQ(ConversationDigest(large),
            "7781dda85bc98c93b13a5f8b3c0968224f575b73bd74ab39e40715690e13fda3");
}

// The conversation handed to the reader is the request's own list when the clean-up changed
// nothing, and the cleaned list otherwise.
TEST(ResponsesBodyBytesTest, BuiltRequestSharesACleanConversation) {
  const RequestSettings s{"m-1", "", "stateless"};
  Request clean;
  clean.Messages = fixture::Transcript(40);
  auto built = BuildRequestBody(s, clean, {}, false);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->messages.shared(), clean.Messages.shared());

  Request cut;
  cut.Messages = fixture::Transcript(42);  // the last tool turn lacks its results
  built = BuildRequestBody(s, cut, {}, false);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_NE(built->messages.shared(), cut.Messages.shared());
  EXPECT_EQ(built->messages.get(), SanitizeToolPairing(cut.Messages.get()).get());
}

}  // namespace
}  // namespace kestovan::provider::responses
