// Language preferences: normalisation, inference from the user's words, the blocks in front of
// messages, and the blocks in the requests of real turns against the scripted model vendor.
#include "agent/language.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "tool/tool_testing.h"
#include "usertext/usertext.h"

namespace kestovan::agent {
namespace {

using testvendor::ChatText;
using testvendor::ChatToolCall;
using testvendor::ChatToolCalls;

// The expected blocks come from the functions under test, so rewording a block breaks no test.
// They copy constexpr texts, which exist before any dynamic initialisation in another translation
// unit.
const std::string kLangZhReasoning = ReasoningLanguageBlock("zh");
const std::string kLangEnReasoning = ReasoningLanguageBlock("en");
const std::string kLangZhResponse = ResponseLanguageBlock("zh");
const std::string kLangEnResponse = ResponseLanguageBlock("en");

// One table serves both normalisers. "ZH\n" shows that trimming covers line breaks, and "e n" that
// inner blanks stay and make the value unknown.
TEST(LanguageTest, SettingsNormalise) {
  const std::pair<std::string, std::string> cases[] = {
      {" English ", "en"}, {"EN", "en"},     {"en", "en"},    {"cn", "zh"},
      {"Chinese", "zh"},   {"中文", "zh"},   {"ZH\n", "zh"},  {"fr", "auto"},
      {"", "auto"},        {"auto", "auto"}, {"e n", "auto"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NormalizeResponseLanguage(in), want) << in;
    EXPECT_EQ(NormalizeReasoningLanguage(in), want) << in;
  }
  EXPECT_EQ(ResponseLanguageBlock("auto"), "");
  // "fr" becomes "auto" on normalisation, so an unsupported language yields no block at all.
  EXPECT_EQ(ReasoningLanguageBlock("fr"), "");
  EXPECT_TRUE(kLangZhReasoning.starts_with("<reasoning-language>\n"));
  EXPECT_TRUE(kLangEnResponse.ends_with("\n</response-language>"));
}

TEST(LanguageTest, AutoReasoningInfersChineseFromTheUsersWords) {
  // The comment inside holds far more than four Han characters, so if the reference block were not
  // skipped, the English request below would come out as "zh".
  const std::string file_block =
      "<file path=\"a.go\">\n// 这是一个非常长的中文注释，说明这个函数做什么\n</file>";
  struct Case {
    std::string name, text, want;
  };
  // The cases sit on both sides of the thresholds: two Han characters need a mark or a cue, four
  // need neither. In the unclosed and "<files>" cases nothing is skipped, and the six Han
  // characters of the comment decide.
  const std::vector<Case> cases = {
      {"three Han characters with cue words", "请修复", "zh"},
      {"two Han characters and a cue word", "修复 parser", "zh"},
      {"two Han characters alone", "中国", "auto"},
      {"two Han characters and CJK punctuation", "中国。", "zh"},
      {"two Han characters and a full-width comma", "hello\uff0c中国", "zh"},
      {"eight Han characters", "测试一下这个函数", "zh"},
      {"English", "Please fix the parser", "auto"},
      {"kana are no Han characters", "テストしてください", "auto"},
      {"Han characters only inside tag blocks",
       "<memory-update>\n请修复这个问题\n</memory-update>\n\nFix it", "auto"},
      {"referenced Chinese source, an English request",
       "Referenced context:\n" + file_block +
           "\n<dir path=\"src\">\n中文目录说明\n</dir>\n\nExplain "
           "this function",
       "auto"},
      {"referenced English source, a Chinese request",
       "Referenced context:\n<file path=\"a\">\nx\n</file>\n\n请解释这个函数", "zh"},
      {"an unclosed reference block counts whole",
       "Referenced context:\n<file path=\"a\">\n中文注释很长", "zh"},
      {"a tag that only starts like a reference block",
       "Referenced context:\n<files>\n中文注释很长\n</files>", "zh"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InferReasoningLanguageFromText(c.text), c.want) << c.name;
    // The odd spelling checks that the setting is normalised before it is compared with "auto".
    EXPECT_EQ(ResolveReasoningLanguage(" AUTO ", c.text), c.want) << c.name;
    // None of the texts starts with a reasoning block, so the text must change exactly when
    // Chinese is inferred.
    EXPECT_EQ(WithReasoningLanguage(c.text, "auto") != c.text, c.want == "zh") << c.name;
  }
  // The source has seven Han characters, yet an explicit setting bypasses the inference.
  EXPECT_EQ(ResolveReasoningLanguage("en", "请修复这个问题"), "en");
}

TEST(LanguageTest, BlocksAreAddedOnceInFrontOfTheLeadingBlocks) {
  // The active-goal tag is not among the blocks the leading scan steps over, so the scan stops
  // there.
  const std::string goal = "<active-goal>\nship\n</active-goal>\n\nwork";
  // The attribute puts a blank after the tag name, which exercises the branch for hook context
  // rather than the exact match of the plain tags.
  const std::string hook = "<hook-context event=\"SessionStart\">\nh\n</hook-context>\n";
  struct Case {
    std::string name, text, want;
  };
  // Each case asks for English. The text that already holds a Chinese block stays unchanged, so a
  // block of the right kind counts whatever its language. Behind an unclosed memory update the
  // scan cannot go on, and a second block is added in front.
  const std::vector<Case> cases = {
      {"plain text", "Fix it", kLangEnResponse + "\n\nFix it"},
      {"already present", kLangEnResponse + "\n\nFix it", kLangEnResponse + "\n\nFix it"},
      {"present behind other leading blocks",
       "<memory-update>\nm\n</memory-update>\n" + hook + kLangZhResponse + "\nx",
       "<memory-update>\nm\n</memory-update>\n" + hook + kLangZhResponse + "\nx"},
      {"a goal block first: the language block goes in front", goal,
       kLangEnResponse + "\n\n" + goal},
      {"a language block behind a goal block does not count",
       "<active-goal>\ng\n</active-goal>\n" + kLangEnResponse + "\nx",
       kLangEnResponse + "\n\n<active-goal>\ng\n</active-goal>\n" + kLangEnResponse + "\nx"},
      {"an unclosed block of its own kind", "<response-language>\nx",
       kLangEnResponse + "\n\n<response-language>\nx"},
      {"an unclosed leading block of another kind", "<memory-update>\n" + kLangEnResponse,
       kLangEnResponse + "\n\n<memory-update>\n" + kLangEnResponse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithResponseLanguage(c.text, "english"), c.want) << c.name;
  }
  EXPECT_EQ(WithResponseLanguage("x", "auto"), "x");
  // The reasoning writer resolves against its own source and skips a response block.
  EXPECT_EQ(
      WithReasoningLanguageForSource(kLangEnResponse + "\n\nrun it", "auto", "请修复这个问题"),
      kLangZhReasoning + "\n\n" + kLangEnResponse + "\n\nrun it");
  // The setting resolves to "zh" here, so the text stays unchanged because of the block already in
  // front, not because none was due.
  EXPECT_EQ(WithReasoningLanguage(kLangZhReasoning + "\n\n请修复", "auto"),
            kLangZhReasoning + "\n\n请修复");
}

TEST(LanguageTest, PreferencesTravelWithTheContext) {
  const base::Context bg = base::Background();
  EXPECT_EQ(ResponseLanguageFromContext(bg), "auto");
  EXPECT_EQ(ReasoningLanguageFromContext(base::Context()), "auto");
  const base::Context ctx =
      WithReasoningLanguagePreference(WithResponseLanguagePreference(bg, " English"), "cn");
  // The value is read through a derived context, as a child call would see it, and " English"
  // shows that it was normalised when stored.
  EXPECT_EQ(ResponseLanguageFromContext(base::WithCancel(ctx).first), "en");
  EXPECT_EQ(ReasoningLanguageFromContext(ctx), "zh");
}

// ---- Turns against the scripted vendor ----------------------------------------------------------

class LanguageRunTest : public AgentFixture {
 protected:
  // The content of the user message of request i whose index among user messages is k.
  std::string UserContentOfRequest(size_t i, size_t k) {
    // at() throws when fewer requests were made, which fails the test instead of reading past the
    // end.
    auto body = Requests().at(i).JSON();
    EXPECT_TRUE(body);
    size_t seen = 0;
    for (const auto& m : (*body)["messages"]) {
      // System, assistant and tool messages are passed over, so k does not shift when a turn
      // contains tool rounds.
      if (m["role"] != "user") continue;
      if (seen++ == k) return m["content"].get<std::string>();
    }
    // The ASSERT macros of GoogleTest need a function returning void, so the failure is recorded
    // and an empty string returned.
    ADD_FAILURE() << "no user message " << k << " in request " << i;
    return {};
  }
};

TEST_F(LanguageRunTest, RequestsCarryTheBlocksOfTheAgentsSettings) {
  // The tool writes to these by reference from inside Run, so they are declared ahead of it.
  std::string seen_response, seen_reasoning;
  auto probe =
      std::make_shared<tool::testing::FakeTool>("probe_lang", true, R"({"type":"object"})");
  probe->OnRun([&](const base::Context& ctx, std::string_view) -> base::Result<std::string> {
    seen_response = ResponseLanguageFromContext(ctx);
    seen_reasoning = ReasoningLanguageFromContext(ctx);
    return std::string("ok");
  });
  tools->Add(probe);
  // Three scripted answers serve a single Run: the tool call, the empty answer and the accepted
  // one are requests 0, 1 and 2.
  Enqueue(ChatToolCalls({ChatToolCall{"c1", "probe_lang", "{}"}}));
  Enqueue(ChatText(""));  // an empty answer: the loop writes a nudge of its own
  Enqueue(ChatText("完成"));
  Options opts;
  opts.ResponseLanguage = "Chinese";
  opts.ReasoningLanguage = "auto";
  auto a = MakeAgent(opts);
  ASSERT_FALSE(a->Run(base::Background(), "请修复这个问题"));

  EXPECT_EQ(UserContentOfRequest(0, 0),
            kLangZhReasoning + "\n\n" + kLangZhResponse + "\n\n请修复这个问题");
  // Request 2 is the first one after the empty answer. User message 0 is the original request, and
  // the tool result has another role, so the nudge has index 1.
  const std::string nudge = UserContentOfRequest(2, 1);
  EXPECT_TRUE(nudge.starts_with(kLangZhResponse + "\n\n")) << nudge;
  EXPECT_FALSE(nudge.starts_with(kLangZhReasoning)) << "the nudge is English: auto infers nothing";
  EXPECT_EQ(seen_response, "zh");
  // The context carries the setting itself, not the "zh" inferred for the message above.
  EXPECT_EQ(seen_reasoning, "auto");
  EXPECT_EQ(usertext::UserMessageText(sess->Snapshot()[0]), "请修复这个问题");

  // The preferences applied twice add each block once.
  a->SetReasoningLanguage("zh");
  Seams seams;
  const std::string once = seams.WithTurnPreferences(*a, "check it");
  EXPECT_EQ(once, kLangZhReasoning + "\n\n" + kLangZhResponse + "\n\ncheck it");
  // Both blocks now lead the text, so each writer finds its own and returns the input.
  EXPECT_EQ(seams.WithTurnPreferences(*a, once), once);

  // Settings changed between turns apply to the next message.
  a->SetResponseLanguage("en");
  a->SetReasoningLanguage("EN");
  Enqueue(ChatText("done"));
  ASSERT_FALSE(a->Run(base::Background(), "thanks"));
  // The session keeps its history, so the original request and the nudge come first and "thanks"
  // is user message 2 of the fourth request.
  EXPECT_EQ(UserContentOfRequest(3, 2), kLangEnReasoning + "\n\n" + kLangEnResponse + "\n\nthanks");
}

TEST_F(LanguageRunTest, DeliveryProfileAppendsItsBlockOnce) {
  Enqueue(ChatText("ok"));
  Options opts;
  opts.DeliveryProfile = true;
  opts.ResponseLanguage = "en";
  // The trailing white space has to vanish: with the delivery profile on, the message is trimmed
  // before the block is appended after one blank line.
  std::string input = "Ship it  \n\n";
  ASSERT_FALSE(MakeAgent(opts)->Run(base::Background(), input));
  const std::string want =
      kLangEnResponse + "\n\nShip it\n\n" + std::string(usertext::kDeliveryRuntimeBlock);
  EXPECT_EQ(UserContentOfRequest(0, 0), want);
  // The turn preferences applied again change nothing.
  auto a = MakeAgent(opts);
  Seams seams;
  // The response block is found at the front and the delivery tag inside the text, so neither is
  // added again.
  EXPECT_EQ(seams.WithTurnPreferences(*a, want), want);
}

}  // namespace
}  // namespace kestovan::agent
