/*
 * Checks two things about plan mode: whether a tool request is blocked, and whether a
 * base::Context says that the mode is active. The request cases run through one Policy and compare
 * the whole Decision, so the message text counts as well as the blocked flag. The marker cases set
 * the flag, override it, derive contexts from it and cancel them, then read it back with Active.
 */
#include "planmode/planmode.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestovan::planmode {
namespace {

constexpr const char* kCompleteStepReason =
    "blocked: complete_step is only available after plan approval. While planning, keep task "
    "state with todo_write and present the plan for user approval.";

// The same tool name appears with different classifications: complete_step passes with None and
// Safe and is blocked with Unsafe, so the name alone does not decide.
TEST(Decide, OnlyToolsDeclaringThemselvesUnsafeAreBlocked) {
  struct Case {
    Request req;
    Decision want;
  };
  // An empty {} is the default Decision, meaning the call is allowed. The padded names show that
  // white space is trimmed before matching and printing, while an inner quote is escaped in the
  // message.
  const Case cases[] = {
      {{"write_file", false, Classification::None, R"({"path":"a"})"}, {}},
      {{"complete_step", false, Classification::None, "{}"}, {}},
      {{"bash", true, Classification::Safe, "{}"}, {}},
      {{"complete_step", false, Classification::Safe, "{}"}, {}},
      {{"complete_step", true, Classification::Unsafe, "{}"}, {true, kCompleteStepReason}},
      {{"  complete_step\t", false, Classification::Unsafe, ""}, {true, kCompleteStepReason}},
      {{"write_file", true, Classification::Unsafe, "{}"},
       {true,
        "blocked: \"write_file\" is not available during the planning workflow. Finish or exit "
        "Plan mode before calling it."}},
      {{" mcp\"x\n ", false, Classification::Unsafe, "{}"},
       {true,
        "blocked: \"mcp\\\"x\" is not available during the planning workflow. Finish or exit "
        "Plan mode before calling it."}},
  };
  Policy policy;
  for (const auto& c : cases) EXPECT_EQ(policy.Decide(c.req), c.want) << c.req.Tool;
}

TEST(Marker, CarriedByTheContextItIsSetOn) {
  base::Context plain = base::Background();
  EXPECT_FALSE(Active(plain));

  base::Context on = WithActive(plain, true);
  // The marker is set to false on top of a context that has it true, so the nearest setting must
  // win.
  base::Context off = WithActive(on, false);
  EXPECT_TRUE(Active(on));
  EXPECT_FALSE(Active(off));
  EXPECT_FALSE(Active(plain));  // the parent is not marked
  auto [derived, derived_cancel] = base::WithTimeout(on, std::chrono::hours(1));
  EXPECT_TRUE(Active(derived));  // contexts derived from a marked one carry the marker
  derived_cancel();

  // The marked context still ends with its parent.
  auto [parent, cancel] = base::WithCancel(base::Background());
  base::Context child = WithActive(parent, true);
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Active(child));
}

TEST(Marker, ManyShortLivedContexts) {
  // Markers of contexts that are gone never show on new ones.
  for (int i = 0; i < 1000; ++i) {
    // The value flips each round, so state left over from the round before would show up as a
    // wrong answer.
    base::Context marked = WithActive(base::Background(), i % 2 == 0);
    EXPECT_EQ(Active(marked), i % 2 == 0);
    EXPECT_FALSE(Active(base::WithCancel(base::Background()).first));
  }
}

}  // namespace
}  // namespace kestovan::planmode
