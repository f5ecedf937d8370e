// The chat body's exact bytes, held to recorded digests: every dialect over a conversation that
// reaches every branch, and a generated ~1 MB conversation. The digests were taken from the
// earlier tree-based builder, so the body writer must keep its key order, numbers and escaping.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "provider/openai/request.h"
#include "provider/transcript_fixture.h"

namespace kestovan::provider::openai {
namespace {

// Fills the settings directly instead of going through New, so no effort check or host detection
// runs and the flags can be combined freely. An unlisted name such as "generic" matches no branch
// and keeps the plain base settings. The recorded digests depend on these values: changing one
// that reaches the body means a different digest.
Settings openaiBytesSettings(std::string_view dialect) {
  Settings s;
  s.name = "acme";
  s.model = "m-1";
  s.baseURL = "https://x.example/v1";
  if (dialect == "orcalume") {
    s.baseURL = "https://api.orcalume.com";
    s.orcalume = true;
    s.effort = "high";
  } else if (dialect == "orcalume-off") {
    // The base URL stays the neutral one, so here the dialect comes from the flag without the
    // vendor's host, as New permits when the protocol is set explicitly.
    s.orcalume = true;
    s.thinkingType = "disabled";
  } else if (dialect == "kimi") {
    s.kimiK3 = true;
    s.effort = "low";
    // The extra fields cover a fraction, an integer, a nested object whose keys are added as b
    // before a, and characters that some JSON writers escape. The "model" entry is one that
    // cleanExtraBody would have removed, so the body writer meets a clash with its own field here.
    auto extra = std::make_shared<base::Json>(base::Json::object());
    (*extra)["top_p"] = 0.9;
    (*extra)["seed"] = 7;
    (*extra)["z_last"]["b"] = 1;
    (*extra)["z_last"]["a"] = "<&>";
    (*extra)["model"] = "x";
    s.extraBody = std::move(extra);
  } else if (dialect == "minimax") {
    s.minimax = true;
  } else if (dialect == "zhipu") {
    s.zhipu = true;
    s.thinkingType = "enabled";
  } else if (dialect == "longcat") {
    s.longcat = true;
    s.effort = "medium";
  } else if (dialect == "vision") {
    s.vision = true;
    s.visionDetail = "high";
    s.thinkingType = "enabled";
  } else if (dialect == "gemini") {
    // No dialect flag is set in this branch; the host is what tells it apart from "vision".
    s.baseURL = "https://generativelanguage.googleapis.com/v1beta/openai";
    s.vision = true;
  } else if (dialect == "mimo") {
    s.mimo = true;
  }
  return s;
}

// A failed build turns into text that cannot equal a hex digest, so the comparison fails and
// prints the error message.
std::string openaiBytesDigest(const base::Result<std::string>& body) {
  if (!body) return "error: " + body.error().Message();
  return base::Sha256Hex(*body);
}

TEST(ChatBodyBytesTest, MatchesRecordedDigests) {
  const std::vector<Message> features = fixture::Features();
  const std::vector<Message> large = fixture::Transcript(402);  // ~1 MB, last turn cut short
  const std::vector<ToolSchema> tools = fixture::AwkwardTools();
  struct Case {
    std::string dialect;
    // A pointer, so the cases share the two conversations instead of each copying about a
    // megabyte.
    const std::vector<Message>* msgs;
    bool tools;
    // The values include doubles whose text form is easy to get wrong: 0.1 + 0.2 is
    // 0.30000000000000004 and not 0.3, and 1e-7 and 1e21 are sizes at which many formatters switch
    // to an exponent.
    std::optional<double> temperature;
    int64_t max_tokens;
    // Selects buildPrefixRequest, which continues a partial answer, over buildRequest.
    bool prefix;
    std::string want;
  } cases[] = {
      {"generic", &features, true, 0.7, 8192, false,
       "e34e4cf3d58dfd1850f3c2e00e722248f7357ec6e84ea4e5652a7b8017d5bd35"},
      {"generic", &features, false, std::nullopt, 0, false,
       "ba2ba768378d7e4ccc81f7c753c766aad2786d5fe2e1dba7df3d374d00540a8a"},
      {"orcalume", &features, true, 1e-7, 100, false,
       "1b4dbb3e639a264d922f00daecd8d5fc516aa598fbe9f25d438306d4bcaa12ff"},
      {"orcalume", &features, false, 0.1 + 0.2, 0, true,
       "65acb4fccbdde8dbb8549074a4d67c91a5afaeccddc92b6797be98aa24689bcb"},
      {"orcalume-off", &features, true, std::nullopt, 0, true,
       "ea4ff83f93f4219df8f65d33e5630b750b9020f4e0dd41bac2ec61e9ae3130b3"},
      {"kimi", &features, true, 1.5, 64, false,
       "61e816c125f5b86455caa34d2cee9bb8dfaecf0e47ac825e4503924ad3866fbe"},
      {"minimax", &features, false, 1e21, 0, false,
       "1abd9fbc3b059a11abbdec6e6063199a30db0cb8af9eaf915377c2b26b481e0b"},
      {"zhipu", &features, false, std::nullopt, 0, false,
       "2b1c1c456ff8aea19785fa73cc1d1f3e7600f0d8e2724ec231e83a01a6489637"},
      {"longcat", &features, false, std::nullopt, 0, false,
       "e7a334bc9c3753a95331bfee8946dc8fdf8e596384a9609a4cf4e2187cf54481"},
      {"vision", &features, true, std::nullopt, 0, false,
       "8c38becca7b21077ae1a5684c2a4742b712d8f224e79af89e6c046e2649d5abd"},
      {"gemini", &features, false, std::nullopt, 0, false,
       "643fac75dc7ea47fa84b220a8870529fb05cc67c6b315a00c5e4eb09486aed91"},
      {"mimo", &features, true, std::nullopt, 0, false,
       "b6484b943522d05f4ff9579ab4bdb59c8fd9092ad22e01b7eaf79291575acec1"},
      {"generic", &large, true, 0.7, 8192, false,
       "d4986fd5acefe83c9a59da2868b67caa6e54af9b02234526cd277acd719c75bb"},
      {"orcalume", &large, true, 0.7, 8192, false,
       "26a169568125162b0e0d4234eae6f309b9a9d21c3318fb4cc03ffaf685116968"},
      {"kimi", &large, false, std::nullopt, 0, false,
       "54aff7e1f330696d1f5590ccfab60676c44d94297b007a761e35cca703cba3d7"},
  };
  for (const auto& c : cases) {
    const Settings s = openaiBytesSettings(c.dialect);
    // A named vector, so the choice below binds a reference to one of two lasting objects and does
    // not copy the tools.
    const std::vector<ToolSchema> none;
    const auto& t = c.tools ? tools : none;
    // The partial answer and its reasoning contain a < and a newline, so escaping is covered in
    // the prefix message as well.
    auto body = c.prefix ? MarshalJSON(buildPrefixRequest(s, *c.msgs, t, c.temperature,
                                                          c.max_tokens, "ans <", "why \n"))
                         : MarshalJSON(buildRequest(s, *c.msgs, t, c.temperature, c.max_tokens));
    EXPECT_EQ(openaiBytesDigest(body), c.want)
        << c.dialect << " over " << c.msgs->size() << " messages, " << (body ? body->size() : 0)
        << " bytes";
  }
}

// The request record refers to the caller's messages; a prefix continuation keeps them so.
TEST(ChatBodyBytesTest, RecordSharesTheMessages) {
  const SharedMessages msgs = fixture::Transcript(40);
  const Settings s = openaiBytesSettings("orcalume");
  ChatRequest r = buildRequest(s, msgs, {}, std::nullopt, 0);
  // Compares the shared pointers: the request must hold the same list, not an equal copy.
  EXPECT_EQ(r.messages.shared(), msgs.shared());
  appendPrefixMessage(s, r, "ans", "why");
  // The prefix message must be kept apart from the shared list, since adding it there would need a
  // copy or would change the caller's messages.
  EXPECT_EQ(r.messages.shared(), msgs.shared());
  auto body = MarshalJSON(r);
  ASSERT_TRUE(body) << body.error().Message();
  // Checks that the prefix message closes the messages array and that the other fields follow in
  // this order. Thinking is written as enabled although the settings leave the thinking type
  // empty.
  EXPECT_TRUE(body->ends_with(
      R"({"role":"assistant","content":"ans","prefix":true,"reasoning_content":"why"}],"stream":true,"stream_options":{"include_usage":true},"reasoning_effort":"high","thinking":{"type":"enabled"}})"));
}

}  // namespace
}  // namespace kestovan::provider::openai
