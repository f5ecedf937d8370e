// Plan todos: list items of a plan text, the task-list JSON, and the controller seeding the
// executor's list and completing it when the execution turn left it untouched.

#include "control/plantodos.h"

#include <gtest/gtest.h>

#include "control/controller_testing.h"

namespace kestovan::control {
namespace {

TEST(PlanTodosTest, ListItems) {
  struct Case {
    std::string line;
    std::optional<planListItem> want;
  };
  // The number in a wanted item is its level: three blanks or a tab before the marker give 1, a
  // single blank still gives 0. A marker with no text behind it is no item, and neither is "- ``",
  // whose text is empty once the backticks are dropped.
  for (const auto& tc : std::vector<Case>{
           {"1. Add the config loader", planListItem{"Add the config loader", 0}},
           {"   - parse the TOML into Config", planListItem{"parse the TOML into Config", 1}},
           {"## 2. Tests", planListItem{"Tests", 0}},
           {"## Overview", std::nullopt},
           {"1.", std::nullopt},
           {"12)", std::nullopt},
           {"1.Add", std::nullopt},
           {"#1. no blank after the hashes", std::nullopt},
           {"- [ ] write tests", planListItem{"write tests", 0}},
           {"- [x] write tests", planListItem{"write tests", 0}},
           {"- [X] write tests", planListItem{"[X] write tests", 0}},
           {"1) Add `loader`", planListItem{"Add loader", 0}},
           {"* **Bold step**", planListItem{"Bold step", 0}},
           {"\t+ tabbed", planListItem{"tabbed", 1}},
           {" - one blank", planListItem{"one blank", 0}},
           {"-   ", std::nullopt},
           {"- ``", std::nullopt},
           {"plain prose", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(tc.line);
    EXPECT_EQ(listItem(tc.line), tc.want);
  }
}

TEST(PlanTodosTest, ParseCapsNormalisesAndLiftsAnIndentedFirstStep) {
  std::string plan;
  for (int i = 1; i <= 25; ++i) plan += std::to_string(i) + ". step " + std::to_string(i) + "\n";
  auto steps = parsePlanTodos(plan);
  // An ASSERT, because back() and the index reads below need a filled list. Of the 25 steps the
  // first 20 stay and the last five are dropped, so the list ends with "step 20".
  ASSERT_EQ(steps.size(), kPlanTodoLimit);
  EXPECT_EQ(steps.back().Content, "step 20");
  EXPECT_EQ(steps[0].Status, "in_progress");
  EXPECT_EQ(steps[1].Status, "pending");

  // A phase with sub-steps starts its first sub-step; an indented first line is a phase; a
  // heading without a list marker is no step.
  EXPECT_EQ(parsePlanTodos("Intro text\n    - first\n## 1. Build\n  - compile\n  - link\n"),
            (std::vector<seedTodo>{{"first", "in_progress", 0},
                                   {"Build", "pending", 0},
                                   {"compile", "pending", 1},
                                   {"link", "pending", 1}}));
  // Index 0 is the phase itself and index 1 is "a". In the plan above "first" has already started,
  // so there the sub-steps of "Build" stay pending.
  EXPECT_EQ(parsePlanTodos("## 1. Phase\n  - a\n  - b")[1].Status, "in_progress");
  EXPECT_TRUE(parsePlanTodos("Some prose.\n## Overview\n## Risks\n").empty());
}

TEST(PlanTodosTest, TaskListJSON) {
  const std::string j = PlanTodosJSON("## 1) Build\n  - `compile` <all>\n");
  EXPECT_EQ(j, R"({"todos":[{"content":"Build","status":"pending"},)"
               R"({"content":"compile \u003call\u003e","status":"in_progress","level":1}]})");
  // Completing changes the status of both items and keeps their order, text, escapes and levels.
  EXPECT_EQ(completedPlanTodosJSON(j),
            R"({"todos":[{"content":"Build","status":"completed"},)"
            R"({"content":"compile \u003call\u003e","status":"completed","level":1}]})");
  EXPECT_EQ(PlanTodosJSON("no list here"), "");
  // No text, the wrong top-level type, an empty list, a list of the wrong type and cut-off JSON
  // all give "" and no error.
  for (std::string_view bad : {"", "[]", R"({"todos":[]})", R"({"todos":"x"})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(completedPlanTodosJSON(bad), "");
  }
  // Reading the arguments back undoes the escapes, and an item without a level gets 0.
  EXPECT_EQ(agentTodoStateFromArgs(j),
            (std::vector<evidence::TodoItem>{{"Build", "pending", "", 0},
                                             {"compile <all>", "in_progress", "", 1}}));
  EXPECT_TRUE(agentTodoStateFromArgs("not json").empty());
}

class PlanTodosControllerTest : public ::testing::Test, public ControllerDriver {
 protected:
  std::vector<std::pair<std::string, std::string>> PlanSeedEvents() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : sink->Events()) {
      if (e.Kind != event::Kind::ToolDispatch && e.Kind != event::Kind::ToolResult) continue;
      EXPECT_EQ(e.Tool.ID, "plan-seed");
      EXPECT_EQ(e.Tool.Name, "todo_write");
      EXPECT_TRUE(e.Tool.ReadOnly);
      out.emplace_back(e.Tool.Args, e.Tool.Output);
    }
    return out;
  }
};

TEST_F(PlanTodosControllerTest, AnUntouchedListIsCompletedAfterTheTurn) {
  auto c = Build();
  const std::string j = c->seedPlanTodos("Plan:\n1. parse\n2. emit\n");
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(c->Todos(), (std::vector<evidence::TodoItem>{{"parse", "in_progress", ""},
                                                         {"emit", "pending", ""}}));
  // Taken after the seeding, so that only messages added from here on count as the turn's.
  const int64_t start = c->sessionMessageCount();
  // The execution turn: the model answers without touching the list. The seed events are no
  // messages of the session.
  agent->Session()->Add(provider::Message{.Role = "user", .Content = "go"});
  agent->Session()->Add(provider::Message{.Role = "assistant", .Content = "done"});
  EXPECT_FALSE(c->hasTodoUpdateSince(start));
  c->completePlanTodos(j);
  EXPECT_EQ(c->Todos(), (std::vector<evidence::TodoItem>{{"parse", "completed", ""},
                                                         {"emit", "completed", ""}}));
  const std::string done = completedPlanTodosJSON(j);
  // Each change of the list gives two events that both carry the full JSON: the first with no
  // output, the second with the note.
  EXPECT_EQ(PlanSeedEvents(), (std::vector<std::pair<std::string, std::string>>{
                                  {j, ""},
                                  {j, "task list seeded from the approved plan"},
                                  {done, ""},
                                  {done, "approved plan finished"}}));
  c->Close();
}

TEST_F(PlanTodosControllerTest, ATodoWriteOfTheTurnCounts) {
  auto c = Build();
  agent->Session()->Add(provider::Message{.Role = "user", .Content = "earlier"});
  agent->Session()->Add(provider::Message{
      .Role = "assistant", .ToolCalls = {{.ID = "1", .Name = "todo_write", .Arguments = "{}"}}});
  const int64_t start = c->sessionMessageCount();
  EXPECT_TRUE(c->hasTodoUpdateSince(0));
  EXPECT_FALSE(c->hasTodoUpdateSince(-5));  // out of range: counted from the end
  EXPECT_FALSE(c->hasTodoUpdateSince(start));
  agent->Session()->Add(provider::Message{.Role = "user", .Content = "go"});
  agent->Session()->Add(
      provider::Message{.Role = "assistant",
                        .ToolCalls = {{.ID = "2", .Name = "todo_write", .Arguments = "{}"},
                                      {.ID = "3", .Name = "read_file", .Arguments = "{}"}}});
  EXPECT_TRUE(c->hasTodoUpdateSince(start));
  // A prose plan seeds nothing and shows nothing.
  EXPECT_EQ(c->seedPlanTodos("We should refactor.\n## Overview\n"), "");
  c->completePlanTodos("");
  EXPECT_TRUE(PlanSeedEvents().empty());
  EXPECT_TRUE(c->Todos().empty());
  c->Close();
}

}  // namespace
}  // namespace kestovan::control
