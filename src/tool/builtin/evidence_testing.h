// Test helpers for the tools that judge a call by the turn's evidence (todo_write,
// complete_step): a context carrying a ledger of given receipts and the agent's todo list, and
// the check of an exact answer or an exact refusal. Header-only; for test programs.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"

namespace kestovan::tool::builtin::evidence_testing {

// One receipt recorded in the turn before the call: tool, raw arguments, success.
struct TurnReceipt {
  std::string tool;
  std::string args;
  bool success = true;
};

// ctx with a ledger of the receipts (recorded as the agent records them) when `ledger` is set,
// and the todo state when there is one.
inline base::Context WithTurnEvidence(base::Context ctx, bool ledger,
                                      const std::vector<TurnReceipt>& receipts,
                                      const std::optional<std::vector<evidence::TodoItem>>& state) {
  if (ledger) {
    auto l = evidence::NewLedger();
    for (const TurnReceipt& r : receipts) {
      l->Record(evidence::ReceiptFromToolCall(r.tool, r.args, r.success, false));
    }
    ctx = evidence::WithLedger(ctx, std::move(l));
  }
  if (state) ctx = evidence::WithTodoState(ctx, *state);
  return ctx;
}

// The call failed with exactly want_error when that is set, else answered exactly want.
inline void ExpectToolAnswer(const base::Result<std::string>& got, const std::string& want,
                             const std::string& want_error) {
  if (!want_error.empty()) {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), want_error);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

}  // namespace kestovan::tool::builtin::evidence_testing
