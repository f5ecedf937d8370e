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
  base::AppendJsonString(tools_enc, tools_text);
  EXPECT_EQ(s.SystemHash, base::Sha256Hex("\"Be brief.\"", 8));
  EXPECT_EQ(s.ToolsHash, base::Sha256Hex(tools_enc, 8));
  EXPECT_EQ(s.PrefixHash,
            base::Sha256Hex("{\"system\":\"Be brief.\",\"tools\":" + tools_enc + "}", 8));
  EXPECT_EQ(s.LogRewriteVersion, 3);
  EXPECT_EQ(s.ToolSchemaTokens, static_cast<int64_t>(tools_text.size() / 4));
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
  EXPECT_EQ(CompareShape(base_shape, nullptr, base_shape).CacheHitTokens, 0);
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
  EXPECT_EQ(reasons, (std::vector<Strings>{{}, {"tools"}, {"log_rewrite"}}));
  EXPECT_EQ(events[2].CacheDiagnostics->LogRewriteVersion, 1);
}

}  // namespace
}  // namespace kestovan::agent
