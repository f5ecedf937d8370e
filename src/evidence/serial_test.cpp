/*
 * Exercises the serial list through the functions its header declares. serialList builds lists
 * from statuses and levels with predictable contents, so refusals can be compared word for word.
 * The first tests cover validation, repair and advance, and the validator is run again on repaired
 * lists and after each sign-off of a full walk. The later tests cover text normalisation, step
 * references, the matching of entries across two lists and the sign-off decision. Tables of cases
 * drive many of the checks, and a failure there prints the row's name, reference or number.
 */
#include "evidence/serial.h"

#include <gtest/gtest.h>

namespace kestovan::evidence {
namespace {

// A row with just a status is a flat entry or a phase, as the level defaults to 0; {"completed",
// 1} is a sub-step.
struct SerialEntry {
  const char* status;
  int level = 0;
};

// Entries named "step 1", "step 2", ... with the given statuses and levels.
std::vector<TodoItem> serialList(std::initializer_list<SerialEntry> entries) {
  std::vector<TodoItem> out;
  for (const SerialEntry& e : entries) {
    // The size is read before the entry is added, so the first one is "step 1" and the names agree
    // with the 1-based numbers in the refusals.
    out.push_back(TodoItem{.Content = "step " + std::to_string(out.size() + 1),
                           .Status = e.status,
                           .ActiveForm = "",
                           .Level = e.level});
  }
  return out;
}

std::pair<int64_t, bool> indexPair(int64_t n, bool ok) { return {n, ok}; }

// Hands back the raw statuses, so a test can tell whether " completed" was left alone or
// rewritten.
std::vector<std::string> serialStatuses(const std::vector<TodoItem>& todos) {
  std::vector<std::string> out;
  for (const TodoItem& t : todos) out.push_back(t.Status);
  return out;
}

// An empty string stands for a valid list, which lets one expected text per case cover both
// outcomes.
std::string validationText(const std::vector<TodoItem>& todos) {
  base::Error err = ValidateSerialTodos(todos);
  return err ? err.Message() : "";
}

// Holds the tail of the message; the cases put the number and the quoted name in front. A change
// of wording in the validator has to be made here as well.
constexpr const char* kAfterUnfinished =
    "is completed after unfinished work; serial task lists require completed items to form a "
    "prefix";
constexpr const char* kAfterPending =
    "is in_progress after pending work; the current item must be the first unfinished item";

// Rows that break two rules at once pin down which rule speaks first, so reordering the checks in
// the validator fails here even if each check still works.
TEST(SerialValidateTest, RefusalsInRuleOrder) {
  const std::string after_unfinished = kAfterUnfinished;
  const std::string after_pending = kAfterPending;
  struct Case {
    const char* name;
    std::vector<TodoItem> todos;
    std::string want;  // "" = valid
  };
  // In "segment check before walk" entry 2 is current after a pending one, yet the refusal names
  // entry 4, because the segment [1, 4) holds a completed sub-step after a pending one and
  // segments are judged first. In "other levels stand alone" the level-2 entry takes no sub-steps,
  // so the level-1 entry after it is a segment of its own and the three read completed, current,
  // pending.
  const Case cases[] = {
      {"empty", {}, ""},
      {"all completed", serialList({{"completed"}, {"completed"}}), ""},
      {"flat serial", serialList({{"completed"}, {"in_progress"}, {"pending"}, {""}}), ""},
      {"padded status", serialList({{" completed "}, {"in_progress"}}), ""},
      {"pending only", serialList({{"pending"}, {"pending"}}),
       "serial task list has pending work but no in_progress item"},
      {"second current", serialList({{"in_progress"}, {"in_progress"}}),
       "todo 2 \"step 2\" is a second in_progress item; serial task lists allow exactly one "
       "current item"},
      // The second current item is seen before the later invalid status.
      {"second current first", serialList({{"in_progress"}, {"in_progress"}, {"done"}}),
       "todo 2 \"step 2\" is a second in_progress item; serial task lists allow exactly one "
       "current item"},
      {"pending then current", serialList({{"pending"}, {"in_progress"}}),
       "todo 2 \"step 2\" " + after_pending},
      {"completed after pending", serialList({{"completed"}, {"pending"}, {"completed"}}),
       "todo 3 \"step 3\" " + after_unfinished},
      {"completed after current", serialList({{"in_progress"}, {"completed"}}),
       "todo 2 \"step 2\" " + after_unfinished},
      {"invalid status", serialList({{"in_progress"}, {"done"}}),
       "todo 2 \"step 2\" has invalid status \"done\""},
      {"invalid status kept raw", serialList({{" Done\t"}}),
       "todo 1 \"step 1\" has invalid status \" Done\\t\""},
      {"sub-step first", serialList({{"in_progress", 1}, {"pending"}}),
       "todo 1 \"step 1\" is a level-1 sub-step with no phase above it; add a level-0 phase "
       "header or use level 0"},
      {"sub-step first, rest fine", serialList({{"completed", 1}}),
       "todo 1 \"step 1\" is a level-1 sub-step with no phase above it; add a level-0 phase "
       "header or use level 0"},
      {"current phase",
       serialList({{"pending"}, {"completed", 1}, {"in_progress", 1}, {"pending", 1}}), ""},
      {"phase awaiting sign-off", serialList({{"in_progress"}, {"completed", 1}, {"completed", 1}}),
       ""},
      {"phase completed early", serialList({{"completed"}, {"completed", 1}, {"pending", 1}}),
       "phase 1 \"step 1\" is completed but sub-step 3 \"step 3\" is unfinished; complete every "
       "sub-step, then sign the phase off with complete_step"},
      {"phase current early", serialList({{"in_progress"}, {"completed", 1}, {"pending", 1}}),
       "phase 1 \"step 1\" cannot be in_progress while sub-step 3 \"step 3\" is unfinished; keep "
       "the phase pending, finish its sub-steps in order, then mark the phase in_progress to sign "
       "it off"},
      {"sub-step completed after current",
       serialList({{"pending"}, {"in_progress", 1}, {"completed", 1}}),
       "todo 3 \"step 3\" " + after_unfinished},
      {"sub-step current after pending",
       serialList({{"pending"}, {"pending", 1}, {"in_progress", 1}}),
       "todo 3 \"step 3\" " + after_pending},
      // Every segment is checked before the walk over their states.
      {"segment check before walk",
       serialList({{"pending"}, {"in_progress"}, {"pending", 1}, {"completed", 1}}),
       "todo 4 \"step 4\" " + after_unfinished},
      {"stale phase alone", serialList({{"pending"}, {"completed", 1}, {"completed", 1}}),
       "serial task list has pending work but no in_progress item"},
      {"stale phase after current",
       serialList({{"in_progress"}, {"pending"}, {"completed", 1}, {"completed", 1}}),
       "todo 3 \"step 3\" " + after_unfinished},
      {"stale phase then current", serialList({{"pending"}, {"completed", 1}, {"in_progress"}}),
       "todo 3 \"step 3\" " + after_pending},
      {"current sub-step after pending phase",
       serialList({{"pending"}, {"pending"}, {"in_progress", 1}}),
       "todo 3 \"step 3\" " + after_pending},
      {"completed phase after pending",
       serialList({{"in_progress"}, {"pending"}, {"completed"}, {"completed", 1}}),
       "todo 3 \"step 3\" " + after_unfinished},
      {"other levels stand alone", serialList({{"completed"}, {"in_progress", 2}, {"pending", 1}}),
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(validationText(c.todos), c.want) << c.name;
}

TEST(SerialValidateTest, QuotesContentWithEscapes) {
  std::vector<TodoItem> todos = {{.Content = "say \"hi\"\n", .Status = "pending"},
                                 {.Content = "b", .Status = "in_progress"}};
  // Both statuses are known, so the order is judged, and the refusal names the current entry 2
  // rather than the pending entry before it.
  EXPECT_EQ(validationText(todos), "todo 2 \"b\" " + std::string(kAfterPending));
  // An unknown status is caught before the order is looked at, so the refusal moves to entry 1,
  // whose quotes and newline must appear escaped.
  todos[0].Status = "wip";
  EXPECT_EQ(validationText(todos), "todo 1 \"say \\\"hi\\\"\\n\" has invalid status \"wip\"");
}

TEST(SerialNormalizeTest, RepairsIntoSerialShape) {
  struct Case {
    const char* name;
    std::vector<TodoItem> todos;
    std::vector<std::string> want;
  };
  // In "later sub-steps reset" the first entry is finished and stays. The phase marked "done" is
  // the first unfinished segment: its completed sub-step is kept, the next one becomes current,
  // the last one drops from completed to pending, and the phase turns pending. "all completed
  // untouched" keeps its leading space because finished segments are not rewritten.
  const Case cases[] = {
      {"empty", {}, {}},
      {"flat",
       serialList({{"completed"}, {"pending"}, {"completed"}}),
       {"completed", "in_progress", "pending"}},
      {"all completed untouched",
       serialList({{" completed"}, {"completed"}}),
       {" completed", "completed"}},
      {"phase with finished prefix",
       serialList({{"pending"}, {"completed", 1}, {"completed", 1}, {"pending", 1}}),
       {"pending", "completed", "completed", "in_progress"}},
      {"phase all finished",
       serialList({{"pending"}, {"completed", 1}, {"completed", 1}}),
       {"in_progress", "completed", "completed"}},
      {"later sub-steps reset",
       serialList(
           {{"completed"}, {"done"}, {"completed", 1}, {"in_progress", 1}, {"completed", 1}}),
       {"completed", "pending", "completed", "in_progress", "pending"}},
      {"later segments reset",
       serialList({{"in_progress"}, {"completed"}, {"completed"}, {"completed", 1}, {"bogus"}}),
       {"in_progress", "pending", "pending", "pending", "pending"}},
      {"completed phase prefix kept",
       serialList({{"completed"}, {"completed", 1}, {"wip"}, {"in_progress"}}),
       {"completed", "completed", "in_progress", "pending"}},
  };
  for (const Case& c : cases) {
    // Taken before the call, so the later comparison shows that the repair worked on a copy and
    // left its input alone.
    const std::vector<TodoItem> before = c.todos;
    const std::vector<TodoItem> out = NormalizeSerialTodos(c.todos);
    EXPECT_EQ(serialStatuses(out), c.want) << c.name;
    EXPECT_EQ(c.todos, before) << c.name;
    // The repaired list must satisfy the validator too, which ties the two functions to the same
    // idea of a serial list.
    EXPECT_EQ(validationText(out), "") << c.name;
  }
}

TEST(SerialAdvanceTest, SignOffWalk) {
  // Phase 1 with two sub-steps, then a flat entry, then phase 5 with one sub-step.
  std::vector<TodoItem> todos = serialList({{"pending"},
                                            {"completed", 1},
                                            {"in_progress", 1},
                                            {"pending"},
                                            {"pending"},
                                            {"pending", 1}});
  ASSERT_EQ(validationText(todos), "");
  // The index is 0-based: entry 2 is the current sub-step, the first one under phase 0 that is not
  // completed.
  EXPECT_EQ(FirstUnfinishedSubStep(todos, 0), indexPair(2, true));
  EXPECT_FALSE(AdvanceSerialTodo(todos, 0));  // phase with an unfinished sub-step
  EXPECT_FALSE(AdvanceSerialTodo(todos, 3));  // pending entry
  // The list has six entries, so 6 is one past the end; together with -1 this covers both sides of
  // the range.
  EXPECT_FALSE(AdvanceSerialTodo(todos, 6));
  EXPECT_FALSE(AdvanceSerialTodo(todos, -1));
  // The four refused calls must not have changed a single status.
  EXPECT_EQ(serialStatuses(todos), (std::vector<std::string>{"pending", "completed", "in_progress",
                                                             "pending", "pending", "pending"}));

  // Each row is the whole list after one sign-off. Signing 2 finishes the last sub-step, so phase
  // 0 becomes current. Signing 0 opens the flat entry 3. Signing 3 opens sub-step 5 while its
  // phase 4 stays pending. Signing 5 hands over to phase 4, and signing 4 leaves everything
  // completed.
  const std::vector<std::vector<std::string>> steps = {
      {"in_progress", "completed", "completed", "pending", "pending", "pending"},
      {"completed", "completed", "completed", "in_progress", "pending", "pending"},
      {"completed", "completed", "completed", "completed", "pending", "in_progress"},
      {"completed", "completed", "completed", "completed", "in_progress", "completed"},
      {"completed", "completed", "completed", "completed", "completed", "completed"},
  };
  // The list carries over from one step to the next, so the order matters: each index is the entry
  // that is current at that moment, beginning with sub-step 2.
  const int64_t signed_off[] = {2, 0, 3, 5, 4};
  for (size_t k = 0; k < steps.size(); ++k) {
    EXPECT_TRUE(AdvanceSerialTodo(todos, signed_off[k])) << k;
    EXPECT_EQ(serialStatuses(todos), steps[k]) << k;
    EXPECT_EQ(validationText(todos), "") << k;
  }
  // -1 with true means a phase with nothing left open. Entry 3 has no sub-step after it and entry
  // 2 is itself a sub-step, so both give false.
  EXPECT_EQ(FirstUnfinishedSubStep(todos, 0), indexPair(-1, true));
  EXPECT_EQ(FirstUnfinishedSubStep(todos, 3), indexPair(-1, false));
  EXPECT_EQ(FirstUnfinishedSubStep(todos, 2), indexPair(-1, false));
}

// Some of these lists would be refused by the validator, so the resulting statuses are compared
// without validating them.
TEST(SerialAdvanceTest, SubStepRunsAndOrphans) {
  struct Case {
    const char* name;
    std::vector<TodoItem> todos;
    int64_t index;
    std::vector<std::string> want;
  };
  // In "completed phase stays" no entry is current afterwards, yet the call succeeds, because the
  // sign-off itself went through. The same holds for the "wip" sub-step: it is unfinished but not
  // pending, so it is neither opened nor skipped in favour of a later entry.
  const Case cases[] = {
      // Completed and current entries of the run are skipped on the way to the next pending one.
      {"skips finished sub-steps",
       serialList({{"pending"}, {"in_progress", 1}, {"completed", 1}, {"pending", 1}}),
       1,
       {"pending", "completed", "completed", "in_progress"}},
      {"completed phase stays",
       serialList({{"completed"}, {"in_progress", 1}}),
       1,
       {"completed", "completed"}},
      // A run of sub-steps with no phase above goes on with the first pending entry.
      {"orphan run",
       serialList({{"in_progress", 1}, {"pending", 2}, {""}}),
       0,
       {"completed", "in_progress", ""}},
      {"next phase opens its sub-step",
       serialList({{"in_progress"}, {"pending"}, {"completed", 1}, {"pending", 1}}),
       0,
       {"completed", "pending", "completed", "in_progress"}},
      {"next phase with a non-pending unfinished sub-step",
       serialList({{"in_progress"}, {"pending"}, {"wip", 1}}),
       0,
       {"completed", "pending", "wip"}},
      {"phase with all sub-steps done becomes current",
       serialList({{"in_progress"}, {"pending"}, {"completed", 1}}),
       0,
       {"completed", "in_progress", "completed"}},
  };
  for (const Case& c : cases) {
    // The advance edits its argument in place and the table is const, so each case works on its
    // own copy.
    std::vector<TodoItem> todos = c.todos;
    EXPECT_TRUE(AdvanceSerialTodo(todos, c.index)) << c.name;
    EXPECT_EQ(serialStatuses(todos), c.want) << c.name;
  }
}

TEST(SerialStepTextTest, Normalisation) {
  // Covers doubled blanks, a tab and the ideographic space U+3000, which all disappear.
  EXPECT_EQ(normalizeStepText("Run  the\tTests\u3000"), "runthetests");
  EXPECT_EQ(normalizeStepText("\uff21\uff22\uff23\uff01"), "abc!");
  // Lower-casing has to reach beyond ASCII letters.
  EXPECT_EQ(normalizeStepText("\u00c9tape"), "\u00e9tape");
  EXPECT_TRUE(sameStepText("Run the Tests", "runthetests"));
  // Both sides normalise to nothing, and empty texts do not count as the same.
  EXPECT_FALSE(sameStepText(" ", "\t"));

  EXPECT_FALSE(stepTextContains("tests", "runthetests"));  // 5 characters are too few
  EXPECT_TRUE(stepTextContains("thetests", "runthetests"));
  // Either argument may be the longer one.
  EXPECT_TRUE(stepTextContains("runthetests", "thetes"));
  // Five characters of two bytes each make ten bytes, so a byte count would let this through;
  // counted as code points they stay at the limit of 5 and are refused.
  EXPECT_FALSE(
      stepTextContains("\u00e9\u00e9\u00e9\u00e9\u00e9", "x\u00e9\u00e9\u00e9\u00e9\u00e9"));
  EXPECT_FALSE(stepTextContains("", "abcdefg"));

  struct IndexCase {
    const char* ref;
    int64_t n;
    bool ok;
  };
  // "3.." loses one dot and the other one stops the number. The twenty digits do not fit into
  // int64_t. "-1" parses as a number, since the range check is left to matchTodoStep.
  const IndexCase idx[] = {{"3", 3, true},    {"3.", 3, true},
                           {"+3", 3, true},   {"-1", -1, true},
                           {"3..", 0, false}, {"3a", 0, false},
                           {"", 0, false},    {".", 0, false},
                           {"+-3", 0, false}, {"99999999999999999999", 0, false}};
  for (const IndexCase& c : idx) {
    EXPECT_EQ(parseStepIndex(c.ref), std::make_pair(c.n, c.ok)) << c.ref;
  }
  // The full-width digit becomes a plain 3 and the blanks go during normalisation, before the
  // number is parsed.
  EXPECT_EQ(parseStepIndex(normalizeStepText(" \uff13 ")), indexPair(3, true));
}

TEST(SerialMatchTest, StepReferences) {
  // The fifth entry has the content "2", so the reference "2" could mean two entries. The second
  // status has a leading space, which a match must return unchanged.
  const std::vector<TodoItem> todos = {
      {.Content = "Set up the build", .Status = "completed", .ActiveForm = "Setting up"},
      {.Content = "run   TESTS", .Status = " in_progress", .ActiveForm = "Running tests"},
      {.Content = "write release notes", .Status = "", .ActiveForm = "Writing notes"},
      {.Content = "publish release notes", .Status = "pending", .ActiveForm = ""},
      {.Content = "2", .Status = "pending", .ActiveForm = ""},
  };
  struct Case {
    const char* ref;
    int64_t want;  // 0 = no match
  };
  // "2" goes by number to entry 2, not to the entry whose content is "2". "6" is out of range, is
  // tried as text and finds nothing. "release notes" becomes "releasenotes", which entries 3 and 4
  // both contain, so it names neither. "the build" becomes "thebuild", 8 characters found in entry
  // 1 alone.
  const Case cases[] = {
      {"2", 2},
      {"2.", 2},
      {" \uff12 ", 2},
      {"5", 5},
      {"0", 0},
      {"-1", 0},
      {"6", 0},
      {"Run tests", 2},
      {"running TESTS", 2},        // same text as an active form
      {"tests", 0},                // too short for containment
      {"release notes", 0},        // contained in two entries
      {"write release", 3},        // contained in one
      {"Tear down the build", 0},  // neither contains the other
      {"the build", 1},
      {"", 0},
  };
  for (const Case& c : cases) {
    const TodoStepMatch m = MatchStep(c.ref, todos);
    if (c.want == 0) {
      // A failed match must equal a default one in every compared field, with nothing left over
      // from a candidate.
      EXPECT_EQ(m, TodoStepMatch{}) << c.ref;
      continue;
    }
    const TodoItem& e = todos[c.want - 1];
    EXPECT_EQ(m, (TodoStepMatch{.Found = true,
                                .Index = c.want,
                                .Content = e.Content,
                                .Status = e.Status,
                                .ActiveForm = e.ActiveForm}))
        << c.ref;
  }
}

TEST(SerialMatchTest, IdentityAcrossLists) {
  const std::vector<TodoItem> next = {
      {.Content = "Write the parser", .Status = "completed", .ActiveForm = "Writing the parser"},
      {.Content = "Test the new parser", .Status = "in_progress", .ActiveForm = "Testing"},
      {.Content = "Ship it", .Status = "", .ActiveForm = ""},
  };
  // Changed content, same active form.
  auto [m, found] = MatchTodoIdentity(
      {.Content = "Parser", .Status = "completed", .ActiveForm = "writing the  parser"}, next);
  EXPECT_TRUE(found);
  EXPECT_EQ(m.Index, 1);
  // Related content only.
  std::tie(m, found) = MatchTodoIdentity({.Content = "new parser"}, next);
  EXPECT_TRUE(found);
  // "newparser" is contained in "testthenewparser" but not in "writetheparser", so just one entry
  // is related.
  EXPECT_EQ(m.Index, 2);
  EXPECT_EQ(m.Status, "in_progress");
  // Related to two entries: nothing.
  std::tie(m, found) = MatchTodoIdentity({.Content = "parser"}, next);
  // "parser" has 6 characters, one above the limit, so it is the second related entry that rules
  // it out, not its length.
  EXPECT_FALSE(found);
  EXPECT_EQ(m, TodoStepMatch{});
  std::tie(m, found) = MatchTodoIdentity({.Content = "Deploy the parser"}, next);
  // "deploytheparser" and "writetheparser" share their ending, but neither contains the other.
  EXPECT_FALSE(found);

  const std::vector<TodoItem> prev = {
      {.Content = "write the parser", .Status = "completed", .ActiveForm = ""},
      {.Content = "Test the new parser", .Status = "in_progress", .ActiveForm = ""},
  };
  // The second entry of prev is not completed, so the first one alone has to keep its place. The
  // differing capital in "write" does not matter.
  EXPECT_TRUE(PreservesCompletedTodoPositions(prev, next));
  EXPECT_TRUE(PreservesCompletedTodoPositions({}, next));
  // After the swap, position 0 holds an entry that is in progress, so the finished one has lost
  // its place.
  EXPECT_FALSE(PreservesCompletedTodoPositions(prev, {next[1], next[0]}));
  EXPECT_FALSE(PreservesCompletedTodoPositions(prev, {}));
  std::vector<TodoItem> reopened = next;
  reopened[0].Status = "pending";
  EXPECT_FALSE(PreservesCompletedTodoPositions(prev, reopened));
  std::vector<TodoItem> replaced = next;
  // The status at this position is still completed, so the refusal has to come from the identity
  // lookup, which finds no entry related to the old one.
  replaced[0] = {.Content = "Something else", .Status = "completed"};
  EXPECT_FALSE(PreservesCompletedTodoPositions(prev, replaced));

  EXPECT_TRUE(previousTodoCompleted(2, next[0], prev));  // found at another position
  // The same entry is in prev, but there it is still in progress.
  EXPECT_FALSE(previousTodoCompleted(2, next[1], prev));
  EXPECT_TRUE(IncompleteTodos({}).empty());
  // "Ship it" has an empty status and must be reported as pending, not with the raw field.
  EXPECT_EQ(IncompleteTodos(next),
            (std::vector<TodoStepMatch>{
                {.Found = true,
                 .Index = 2,
                 .Content = "Test the new parser",
                 .Status = "in_progress",
                 .ActiveForm = "Testing"},
                {.Found = true, .Index = 3, .Content = "Ship it", .Status = "pending"}}));
}

TEST(SerialMatchTest, CompleteStepSignOff) {
  const std::vector<TodoItem> todos = {
      {.Content = "Write the parser", .Status = "completed", .ActiveForm = ""},
      {.Content = "Test the parser thoroughly", .Status = "in_progress", .ActiveForm = ""},
  };
  const TodoStepMatch located_2{
      .Found = true, .Index = 2, .Content = "test the  parser thoroughly", .Status = "in_progress"};
  // Index 9 lies outside the list and does no harm, because the decision rests on the texts and on
  // the position passed separately.
  const TodoStepMatch related_2{.Found = true, .Index = 9, .Content = "parser thoroughly"};
  // Has the right index but a text that does not relate to the entry, so the index alone must not
  // sign it off.
  const TodoStepMatch unrelated{.Found = true, .Index = 2, .Content = "Deploy"};
  struct Case {
    const char* name;
    const char* step;
    TodoStepMatch located;
    int64_t position;
    bool want;
  };
  const Case cases[] = {
      {"same matched todo", "whatever", located_2, 2, true},
      {"blank step", "  ", located_2, 2, false},
      {"position outside the list", "2", located_2, 3, false},
      {"unrelated located todo", "2", unrelated, 2, false},
      {"related todo, step names it", "2", related_2, 2, true},
      {"related todo, step names another", "1", related_2, 2, false},
      {"nothing located, step names it", "Test the parser thoroughly", {}, 2, true},
      {"nothing located, step names another", "1", {}, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(completeStepSignsOff(c.step, c.located, c.position, todos), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestovan::evidence
