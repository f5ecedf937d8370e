// Subagent model selection, identity and transcript store of a runtime.
//
// Subagents (skills that run as subagents, the task tools, the built-in profiles) may run on
// another model and effort than the conversation. `[agent]` names them: `subagent_model` and
// `subagent_effort` for every subagent, `subagent_models` and `subagent_efforts` keyed by
// subagent name; a skill may name its own. The per-name tables are looked up under the keys of
// SubagentModelKeys, which every editor of those tables uses too, so readers and writers agree.
//
//   std::string model = boot::subagentModelRef(&cfg, skill);   // "" runs on the parent's model
//   auto id = boot::subagentEffectiveIdentity(&cfg, main_ref, &entry, model, effort);
//   auto store = boot::newSubagentStore(session_dir);          // null store for a blank folder
//
// Everything here is pure except newSubagentStore, which touches the store's folder.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "agent/profiles.h"
#include "agent/subagentstore.h"
#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "skill/skill.h"

namespace kestovan::boot {

// The keys under which a subagent's override may be stored, in lookup order: the trimmed name,
// then the name with every "-" turned into "_", then with every "_" turned into "-" (each only
// when not already listed). Empty for a blank name.
std::vector<std::string> SubagentModelKeys(std::string_view name);

// The model a subagent skill runs on: the first non-blank `subagent_models` entry under the
// skill name's keys, else the skill's own model, else `subagent_model` (all trimmed); without a
// configuration the skill's own model. "" means the parent's model.
std::string subagentModelRef(const config::Config* cfg, const skill::Skill& s);
// The same over `subagent_efforts`, the skill's own effort and `subagent_effort`.
std::string subagentEffortRef(const config::Config* cfg, const skill::Skill& s);

// The first text that is not blank, trimmed; "" when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// The model reference and effort a subagent will actually use, for display. The requested
// reference (else the parent's) is resolved through the configuration; one it does not know
// keeps the parent entry's provider name with the requested reference as its model. A requested
// effort is normalised for that entry, or carried as written when it does not normalise; the
// result is the entry's effective effort. The configuration and the parent entry may be absent.
agent::ModelEffort subagentEffectiveIdentity(const config::Config* cfg, std::string_view parent_ref,
                                             const config::ProviderEntry* parent_entry,
                                             std::string_view model, std::string_view effort);

// The runtime's subagent transcript store in the "subagents" folder of the session folder, with
// runs an earlier process left "running" marked "interrupted". A blank folder gives no store and
// no error; a failed clean-up gives "cleanup stale subagents: <cause>" and no store.
base::Result<agent::SubagentStorePtr> newSubagentStore(std::string_view session_dir,
                                                       base::Clock& clock = base::RealClock());

}  // namespace kestovan::boot
