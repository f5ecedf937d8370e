// The ask tool: argument checks, the questions handed to a scripted asker, the answer text, the
// fallback without an asker, and one real turn in which the model asks through the agent.
#include "agent/ask.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent_testing.h"
#include "agent/context.h"
#include "base/json.h"

namespace kestovan::agent {
namespace {

using event::AskAnswer;
using event::AskOption;
using event::AskQuestion;

// The fallback text is compared for equality below, so a change of even one character in the
// tool's wording has to be repeated here.
constexpr std::string_view kNoAsker =
    "No interactive user answered. This is a model-assumption fallback, not a user answer. "
    "Proceed with your best judgment, state the assumption you made, and prefer the safest "
    "reversible option when choices differ in risk.";

// Answers with what it was given and remembers the questions and the context value it saw.
class ScriptedAsker final : public Asker {
 public:
  // Holding a Result lets one class play both the asker that answers and the one that fails,
  // depending on what the test passes in.
  explicit ScriptedAsker(base::Result<std::vector<AskAnswer>> reply) : reply_(std::move(reply)) {}
  base::Result<std::vector<AskAnswer>> Ask(const base::Context& ctx,
                                           const std::vector<AskQuestion>& questions) override {
    // Each call overwrites the list, so a test sees the questions of the latest call only; an
    // empty list also stands for an asker that was never called.
    asked = questions;
    // Only the presence of the value counts, not its content, so a test may store anything under
    // the key.
    saw_marker = base::ContextValue(ctx, kAskMarkerKey) != nullptr;
    return reply_;
  }
  // One key object serves both the test that stores the marker and Ask, which looks it up.
  static inline const base::ContextKey kAskMarkerKey{"agent.ask-test-marker"};
  std::vector<AskQuestion> asked;
  bool saw_marker = false;

 private:
  base::Result<std::vector<AskAnswer>> reply_;
};

// Every question gets the same two options, A and B, without descriptions; Multi keeps its
// default. The formatting test varies only the id, header and prompt.
AskQuestion askQ(std::string id, std::string header, std::string prompt) {
  return AskQuestion{.ID = std::move(id),
                     .Header = std::move(header),
                     .Prompt = std::move(prompt),
                     .Options = {{"A", ""}, {"B", ""}}};
}

// Answers are matched to questions by id, and one chosen label is enough to leave the dismissed
// form. An answer for "q9" matches neither "q1" nor "q2", so its "A" counts for nothing and the
// result equals that of an empty answer list.
TEST(AskFormat, AnswerTexts) {
  // The second question has no header, which makes its prompt the label of its answer line.
  const std::vector<AskQuestion> two = {askQ("q1", "Library", "Which library?"),
                                        askQ("q2", "", "Which scope?")};
  const std::string dismissed =
      "The user dismissed the question without choosing — read this as \"don't decide for me, "
      "let's just talk.\" Do not pick an option, run a tool, or take any further action toward "
      "this; stop and wait for the user's next message.";
  struct Case {
    std::string name;
    std::vector<AskQuestion> questions;
    std::vector<AskAnswer> answers;
    std::string want;
  } cases[] = {
      {"second option of one question",
       {two[0]},
       {{"q1", {"B"}}},
       "The user answered:\n- Library: B"},
      {"second left unanswered, labelled by its question text",
       two,
       {{"q1", {"A", "B"}}},
       "The user answered:\n- Library: A, B\n- Which scope?: (left unanswered — don't assume a "
       "choice)"},
      {"nothing chosen", two, {{"q1", {}}, {"q2", {}}}, dismissed},
      {"only unknown ids", two, {{"q9", {"A"}}}, dismissed},
      {"no answers at all", two, {}, dismissed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatAnswers(c.questions, c.answers), c.want) << c.name;
  }
}

// The cases run from broken JSON and a wrong type to rules on the content. Blank checks work on
// trimmed text: a prompt of two spaces counts as missing, and " A " collides with "A" of option 1.
// Question and option numbers in the messages count from 1.
TEST(AskArgs, Refusals) {
  // A valid option list, so that the case with two questions can fail only on the blank prompt of
  // the second.
  const std::string opts2 = R"("options":[{"label":"A"},{"label":"B"}])";
  struct Case {
    std::string args;
    std::string want;  // the error message, or its start for parse errors
  } cases[] = {
      {"{", "invalid args: "},
      {R"({"questions":"x"})", "invalid args: "},
      {"{}", "at least one question is required"},
      {R"({"questions":[]})", "at least one question is required"},
      {R"({"questions":[{"question":"Q","options":[{"label":"A"}]}]})",
       "question 1: a question and at least two options are required"},
      {R"({"questions":[{"question":"Q",)" + opts2 + R"(},{"question":"  ",)" + opts2 + "}]}",
       "question 2: a question and at least two options are required"},
      {R"({"questions":[{"question":"Q","options":[{"label":"A"},{"label":" "}]}]})",
       "question 1 option 2: label is required"},
      {R"({"questions":[{"question":"Q","options":[{"label":"A"},{"label":" A "}]}]})",
       "question 1 option 2: duplicate label \"A\" also used by option 1"},
  };
  for (const Case& c : cases) {
    auto got = parseAskQuestions(c.args);
    ASSERT_FALSE(got) << c.args;
    // A prefix is compared because the JSON parser's own words follow "invalid args: ".
    EXPECT_TRUE(got.error().Message().starts_with(c.want))
        << c.args << " -> " << got.error().Message();
  }
}

TEST(AskTool, QuestionsReachTheAskerAndAnswersComeBack) {
  AskTool tool;
  EXPECT_TRUE(tool.ReadOnly());
  EXPECT_EQ(tool.Name(), "ask");
  ASSERT_TRUE(base::ParseJson(tool.Schema()));

  // Five questions: more than the schema allows, still all asked.
  base::Json qs = base::Json::array();
  // Texts are padded with spaces to show that they arrive trimmed. Only i == 2 allows several
  // choices, and the second option has no description, which must arrive as an empty string.
  for (int i = 1; i <= 5; ++i) {
    qs.push_back(
        {{"header", " H" + std::to_string(i) + " "},
         {"question", " Q" + std::to_string(i) + "? "},
         {"multiSelect", i == 2},
         {"options", {{{"label", " yes "}, {"description", " first "}}, {{"label", "no"}}}}});
  }
  const std::string args = base::CompactJson(base::Json{{"questions", qs}});

  // Only "q2" is answered. The other four must therefore show up as left unanswered, while the one
  // real answer keeps the text from turning into the dismissed form.
  auto asker = std::make_shared<ScriptedAsker>(std::vector<AskAnswer>{{"q2", {"yes", "no"}}});
  base::Context ctx =
      base::WithValue(base::Background(), ScriptedAsker::kAskMarkerKey, std::make_shared<int>(1));
  // The call context is built on top of the marked one, so the marker must still be found when the
  // asker looks for it.
  ctx = WithToolCallContext(ctx, "call-1", nullptr, asker, false);
  auto got = tool.Execute(ctx, args);
  ASSERT_TRUE(got) << got.error().Message();
  // Stops the test on a wrong count, since the checks below index up to element 4.
  ASSERT_EQ(asker->asked.size(), 5u);
  EXPECT_EQ(asker->asked[1], (AskQuestion{.ID = "q2",
                                          .Header = "H2",
                                          .Prompt = "Q2?",
                                          .Options = {{"yes", "first"}, {"no", ""}},
                                          .Multi = true}));
  EXPECT_EQ(asker->asked[4].ID, "q5");
  EXPECT_FALSE(asker->asked[4].Multi);
  EXPECT_TRUE(asker->saw_marker) << "the call's context reaches the asker";
  EXPECT_TRUE(got->starts_with("The user answered:\n- H1: (left unanswered"));
  EXPECT_NE(got->find("\n- H2: yes, no\n"), std::string::npos) << *got;

  // A failing asker fails the call; without an asker, or without a call context, the model is told
  // to go on by itself.
  auto failing = std::make_shared<ScriptedAsker>(tl::unexpected(base::NewError("front end gone")));
  auto err =
      tool.Execute(WithToolCallContext(base::Background(), "c", nullptr, failing, false), args);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "ask: front end gone");
  // The first context carries no call data at all, the second carries a call whose asker is null;
  // both must lead to the same successful fallback.
  for (const base::Context& bare :
       {base::Background(),
        WithToolCallContext(base::Background(), "c", nullptr, nullptr, false)}) {
    auto fallback = tool.Execute(bare, args);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, kNoAsker);
  }
  // Invalid arguments fail before the asker is consulted.
  EXPECT_FALSE(tool.Execute(WithToolCallContext(base::Background(), "c", nullptr, asker, false),
                            R"({"questions":[]})"));
}

class AskTurnTest : public AgentFixture {};

TEST_F(AskTurnTest, TheModelAsksThroughTheAgentsAsker) {
  tools->Add(std::make_shared<AskTool>());
  auto a = MakeAgent();
  auto asker = std::make_shared<ScriptedAsker>(std::vector<AskAnswer>{{"q1", {"Postgres"}}});
  a->SetAsker(asker);
  // Two replies are queued because the turn needs two requests: the first reply asks the question,
  // the second ends the turn once the tool result has gone back.
  Enqueue(testvendor::ChatToolCalls(
      {{"call-ask", "ask",
        R"({"questions":[{"header":"DB","question":"Which database?","options":[{"label":"Postgres"},{"label":"SQLite"}]}]})"}}));
  Enqueue(testvendor::ChatText("going with Postgres"));
  ASSERT_FALSE(a->Run(base::Background(), "set up storage"));

  ASSERT_EQ(asker->asked.size(), 1u);
  EXPECT_EQ(asker->asked[0].Prompt, "Which database?");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto body = reqs[1].JSON();
  ASSERT_TRUE(body);
  // The second request ends with the tool's result, so its last message shows exactly what the
  // model reads: the header "DB" as label and the label chosen for "q1".
  const auto& last = (*body)["messages"].back();
  EXPECT_EQ(last.value("role", ""), "tool");
  EXPECT_EQ(last.value("content", ""), "The user answered:\n- DB: Postgres");
}

}  // namespace
}  // namespace kestovan::agent
