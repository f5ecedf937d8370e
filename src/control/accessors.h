// What front ends read of a session and how they manage its extensions through the controller:
// one tool call's result (the skill set they list skills through is in skillset.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "control/extensions.h"
#include "control/skillset.h"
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

}  // namespace kestovan::control
