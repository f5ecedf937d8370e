// What front ends read of a session and how they manage its extensions through the controller:
// one tool call's result, and the skill set built from the skill lists and stores runtime
// assembly hands over (the enabled skills, all skills, the enabled-skill store and the store that
// also sees disabled skills, any of them absent).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "control/extensions.h"
#include "provider/types.h"
#include "skill/skill.h"
#include "skill/store.h"

namespace kestovan::control {

// One tool call and its result.
struct ToolResultData {
  std::string Args;    // "args": the call's arguments (JSON text), empty when the call is gone
  std::string Output;  // "output": the tool message's content

  bool operator==(const ToolResultData&) const = default;
};
base::Json ToJson(const ToolResultData& d);

// The last tool message answering id, with the arguments of the nearest assistant call of that
// id before it; none when no tool message answers id.
std::optional<ToolResultData> findToolResult(const std::vector<provider::Message>& msgs,
                                             std::string_view id);

struct skillSetParts {
  std::vector<skill::Skill> enabled;  // used when there is no store
  std::vector<skill::Skill> all;      // all skills, disabled ones included; may be empty
  std::shared_ptr<skill::Store> store;
  std::shared_ptr<skill::Store> allStore;
};
// The skill set over the parts: the stores answer when present (each query reads the disk
// again), else the fixed lists.
std::shared_ptr<skillSet> newSkillSet(skillSetParts parts);

}  // namespace kestovan::control
