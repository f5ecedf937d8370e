// The pieces of the model and effort switch that stand apart from the server (serve/switch.cpp):
// the busy test a switch is refused by, the reference the models list and the effort switch
// start from, and the effort edit of the user configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "control/controller.h"

namespace kestovan::serve {

inline constexpr std::string_view kSwitchBusyText =
    "cannot switch model while active work or background jobs are running";
inline constexpr std::string_view kEffortBusyText =
    "cannot change effort while active work or background jobs are running";

// False for no controller; otherwise a running or finishing turn, a pending approval or question,
// or a running background job of the session.
bool controllerHasActiveRuntimeWork(control::SessionAPI* ctl);

// The controller's model reference trimmed, or its label trimmed when the reference is empty.
std::string currentModelRef(control::SessionAPI& ctl);

// The provider settings an effort switch stores in the user configuration being edited: the
// entry's own table when the file has none (its run-time fields, the resolved key among them,
// blanked), "adaptive" thinking for an "anthropic" entry without a thinking setting when the
// effort is not empty, and the effort ("" clears it).
base::Error applyEffortEdit(config::Config& cfg, const config::ProviderEntry& entry,
                            std::string_view effort);

// The text of a user configuration file whose [[providers]] table of that name gets the effort
// (an empty effort removes the key) and, when given, the thinking setting, every other line kept
// as it was. None when the text holds no such table, or when the edited text does not read back
// as exactly those changes.
std::optional<std::string> providerEffortText(std::string_view text, std::string_view name,
                                              std::string_view effort,
                                              const std::optional<std::string>& thinking);

// The text of a user configuration file with a [[providers]] table, as the configuration's save
// renders it, added at the end for every provider of cfg the text has no table for; every line
// of the text kept. None when nothing is missing, or when the new text does not read back as the
// old one with cfg's provider list.
std::optional<std::string> providerTablesAppended(std::string_view text, const config::Config& cfg);

// Saves an edited user configuration to path (the caller holds the user edit lock): the effort
// change made inside the file's own text when providerEffortText can (the file's comments and
// layout stay), a provider table the file lacks added at its end (providerTablesAppended),
// otherwise (an unreadable file, a text either edit cannot make) the configuration's ordinary
// save. before is the configuration as loaded for editing, cfg the same after applyEffortEdit.
base::Error saveEffortEdit(const base::Context& ctx, std::string_view path,
                           const config::Config& before, const config::Config& cfg,
                           std::string_view name);

}  // namespace kestovan::serve
