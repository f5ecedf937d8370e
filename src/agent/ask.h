// The "ask" tool: the model puts one or more multiple-choice questions to the user through the
// Asker of its call context and gets the choices back as a short text. Without an asker (no
// interactive user) the call succeeds with a text telling the model to go on by its own judgement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "tool/tool.h"

namespace kestovan::agent {

class AskTool final : public tool::Tool {
 public:
  std::string Name() const override { return "ask"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
};

// The questions of a call's arguments, checked and numbered "q1", "q2", ...
base::Result<std::vector<event::AskQuestion>> parseAskQuestions(std::string_view args);

// The text handed back to the model for the user's answers.
std::string formatAnswers(const std::vector<event::AskQuestion>& questions,
                          const std::vector<event::AskAnswer>& answers);

}  // namespace kestovan::agent
