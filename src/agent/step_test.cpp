// The request-prefix fingerprint: the frozen form of the tools text, the hashes, the comparison
// between steps, and the reasons a usage event reports across a turn.
#include "agent/step.h"

#include <gtest/gtest.h>

#include "agent/agent_testing.h"
#include "base/digest.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using provider::ToolSchema;
using Strings = std::vector<std::string>;

// Pins down how a request's prefix is fingerprinted and kept stable from step to step. The first
// three tests work on plain values: tool schemas are sorted and rendered to text, CaptureShape
// hashes that text with the system prompt, and CompareShape names what differs between two shapes.
// The next test passes one stepRequestCache through successive BuildStepRequest calls, so its
// cases depend on their order. The last one runs a whole agent turn and reads the same reasons
// back from the usage events.
TEST(PrefixShapeTest, SortsSchemasByNameDescriptionAndParameters) {
  std::vector<ToolSchema> in = {
      {"b", "x", "{}"}, {"a", "z", "{}"}, {"a", "y", "{\"b\":1}"}, {"a", "y", "{\"a\":1}"}};
  auto out = normalizeToolSchemas(in);
  std::vector<ToolSchema> want = {
      {"a", "y", "{\"a\":1}"}, {"a", "y", "{\"b\":1}"}, {"a", "z", "{}"}, {"b", "x", "{}"}};
  EXPECT_EQ(out, want);
}

TEST(PrefixShapeTest, ToolsTextAndHashesAreFrozen) {
  std::vector<ToolSchema> tools = {{"read_file", "Read <a> file.", R"({"type":"object"})"}};
  EXPECT_EQ(toolSchemasText(tools),
            R"([{"name":"read_file","description":"Read \u003ca\u003e file.",)"
            R"("parameters":"{\"type\":\"object\"}"}])");
  EXPECT_EQ(toolSchemasText({}), "[]");

  PrefixShape s = CaptureShape("Be brief.", tools, 3);
  const std::string tools_text = toolSchemasText(tools);
  std::string tools_enc;
  // The hashed bytes are JSON encodings, quotes included: the system text has 9 characters, but 11
  // bytes go into SystemHash. The tools text is encoded a second time because PrefixHash covers an
  // object in which tools is a string.
  base::AppendJsonString(tools_enc, tools_text);
  EXPECT_EQ(s.SystemHash, base::Sha256Hex("\"Be brief.\"", 8));
  EXPECT_EQ(s.ToolsHash, base::Sha256Hex(tools_enc, 8));
  EXPECT_EQ(s.PrefixHash,
            base::Sha256Hex("{\"system\":\"Be brief.\",\"tools\":" + tools_enc + "}", 8));
  EXPECT_EQ(s.LogRewriteVersion, 3);
  // The tools text above is 100 bytes long, which gives 25 tokens; the division rounds down.
  EXPECT_EQ(s.ToolSchemaTokens, static_cast<int64_t>(tools_text.size() / 4));
  // 8 digest bytes make 16 hexadecimal digits.
  EXPECT_EQ(s.SystemHash.size(), 16u);
  EXPECT_EQ(shortHashText("Be brief."), s.SystemHash);
}

TEST(PrefixShapeTest, CompareShapeNamesWhatChanged) {
  std::vector<ToolSchema> tools = {{"grep", "Search.", "{}"}};
  std::vector<ToolSchema> redescribed = {{"grep", "Search files.", "{}"}};
  const PrefixShape base_shape = CaptureShape("sys", tools, 0);
  struct Case {
    const char* name;
    PrefixShape previous;
    PrefixShape current;
    Strings want;
  };
  // The reasons are compared in order: system, then tools, then log_rewrite. In the last case the
  // shapes differ, yet the list stays empty, because a shape without hashes gives nothing to
  // compare with.
  const Case cases[] = {
      {"identical", base_shape, CaptureShape("sys", tools, 0), {}},
      {"a tool description", base_shape, CaptureShape("sys", redescribed, 0), {"tools"}},
      {"everything",
       base_shape,
       CaptureShape("other", redescribed, 1),
       {"system", "tools", "log_rewrite"}},
      {"a rewritten log", base_shape, CaptureShape("sys", tools, 1), {"log_rewrite"}},
      {"no previous hashes", PrefixShape{}, CaptureShape("other", redescribed, 0), {}},
  };
  provider::Usage usage{.CacheHitTokens = 640, .CacheMissTokens = 260};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    event::CacheDiagnostics d = CompareShape(c.previous, &usage, c.current);
    EXPECT_EQ(d.PrefixChangeReasons, c.want);
    EXPECT_EQ(d.PrefixChanged, !c.want.empty());
    EXPECT_EQ(d.PrefixHash, c.current.PrefixHash);
    EXPECT_EQ(d.ToolSchemaTokens, c.current.ToolSchemaTokens);
    EXPECT_EQ(d.CacheHitTokens, 640);
    EXPECT_EQ(d.CacheMissTokens, 260);
  }
  // A null usage is accepted and leaves the hit counter at 0.
  EXPECT_EQ(CompareShape(base_shape, nullptr, base_shape).CacheHitTokens, 0);
}

TEST(StepRequestTest, ZeroesCreationTimesAndReusesThePreviousList) {
  using provider::Message;
  auto msg = [](std::string role, std::string content, int64_t at) {
    return Message{.Role = std::move(role), .Content = std::move(content), .CreatedAt = at};
  };
  provider::SharedMessages first({msg("system", "sys", 1), msg("user", "hi", 2)});
  stepRequestCache cache;
  // Temperature 0 leaves the request's field unset, while the 0.5 below is carried over.
  provider::Request r1 = BuildStepRequest(first, {{"b", "", "{}"}}, 0, &cache);
  EXPECT_FALSE(r1.Temperature);
  ASSERT_EQ(r1.Tools.size(), 1u);
  ASSERT_EQ(r1.Messages.size(), 2u);
  EXPECT_EQ(r1.Messages[1].CreatedAt, 0);
  EXPECT_EQ(first[1].CreatedAt, 2);  // the snapshot is left alone

  // The next step adds a message; the first request is still held, so it keeps its list.
  std::vector<Message> grown = first.get();
  grown.push_back(msg("assistant", "ok", 3));
  provider::SharedMessages second(std::move(grown));
  provider::Request r2 = BuildStepRequest(second, {}, 0.5, &cache);
  EXPECT_EQ(r2.Temperature, 0.5);
  ASSERT_EQ(r2.Messages.size(), 3u);
  EXPECT_EQ(r2.Messages[2].Content, "ok");
  EXPECT_EQ(r2.Messages[2].CreatedAt, 0);
  EXPECT_EQ(r1.Messages.size(), 2u);

  // An earlier message changed: the list is built afresh.
  std::vector<Message> rewritten = second.get();
  // Index 1 lies in the part already sent. Appending just the new message would also give four
  // entries but keep the old text, so the content is checked as well as the size.
  rewritten[1].Content = "hello";
  rewritten.push_back(msg("user", "more", 4));
  provider::Request r3 = BuildStepRequest(provider::SharedMessages(rewritten), {}, 0, &cache);
  ASSERT_EQ(r3.Messages.size(), 4u);
  EXPECT_EQ(r3.Messages[1].Content, "hello");
  EXPECT_EQ(r3.Messages[3].CreatedAt, 0);

  // Messages already without a clock are shared as they are; local-only ones are left out.
  provider::SharedMessages clockless({msg("user", "a", 0)});
  EXPECT_EQ(BuildStepRequest(clockless, {}, 0, &cache).Messages.shared(), clockless.shared());
  Message local = msg("tool", "shown only", 5);
  local.LocalOnly = true;
  // Two messages go in and one comes out; its time of 7 must still be zeroed when the other is
  // dropped.
  provider::SharedMessages with_local({msg("user", "a", 7), local});
  provider::Request r4 = BuildStepRequest(with_local, {}, 0, &cache);
  ASSERT_EQ(r4.Messages.size(), 1u);
  EXPECT_EQ(r4.Messages[0].CreatedAt, 0);
}

TEST_F(AgentFixture, UsageEventsReportPrefixChangesAcrossSteps) {
  auto grep = std::make_shared<tool::testing::FakeTool>("grep", true, "{}", "Search.");
  tools->Add(grep);
  testvendor::ChatUsage usage{.prompt = 50, .completion = 2};
  Enqueue(testvendor::ChatToolCalls({{"c1", "grep", "{}"}}, usage));
  Enqueue(testvendor::ChatToolCalls({{"c2", "grep", "{}"}}, usage));
  Enqueue(testvendor::ChatText("done", usage));
  auto a = MakeAgent();
  // The first step stores its shape; before the second a new tool arrives, before the third the
  // log is rewritten.
  int step = 0;
  class stepSeams final : public Seams {
   public:
    explicit stepSeams(std::function<void()> fn) : fn_(std::move(fn)) {}
    // Serves as a hook between steps: no compaction takes place, the callback just changes the
    // tools or the log before the next request.
    void MaybeCompact(Agent&, const base::Context&, const provider::Usage*) override { fn_(); }

   private:
    std::function<void()> fn_;
  };
  a->SetSeams(std::make_shared<stepSeams>([&] {
    if (++step == 1) {
      tools->Add(std::make_shared<tool::testing::FakeTool>("glob", true, "{}", "Find."));
    } else {
      sess->IncrementRewrite();
    }
  }));
  ASSERT_FALSE(a->Run(base::Background(), "hi"));
  auto events = sink->Of(event::Kind::Usage);
  ASSERT_EQ(events.size(), 3u);
  std::vector<Strings> reasons;
  for (auto& e : events) reasons.push_back(e.CacheDiagnostics->PrefixChangeReasons);
  // Each step is compared with the one just before it, not with the first, so the new tool is not
  // reported again in the third.
  EXPECT_EQ(reasons, (std::vector<Strings>{{}, {"tools"}, {"log_rewrite"}}));
  EXPECT_EQ(events[2].CacheDiagnostics->LogRewriteVersion, 1);
}

}  // namespace
}  // namespace kestovan::agent
