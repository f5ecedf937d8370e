// The pure rules of the settings setters (the App's setters are declared in app.h, section
// "settings setters").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::desktop {

// The model rule of the settings page: the reference must resolve ("unknown model %q"), its
// provider must be on the desktop's access list ("model %q is not available because provider %q
// is not added") and usable ("... has no key"); the result is "provider/model".
base::Result<std::string> selectableDesktopModelRef(const config::Config& cfg,
                                                    std::string_view ref);

// Removes every key form of the subagent name (boot::SubagentModelKeys) from the table, then
// stores value under the trimmed name unless value is empty.
void setSubagentOverride(config::StringMap& table, std::string_view name, std::string value);

}  // namespace kestovan::desktop
