// The settings machinery's small pieces shared by the settings, provider and capability
// operations (the App's own parts are declared in app.h, section "settings changes").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace kestovan::desktop {

// The user configuration loaded for editing and the path it is saved to (always the user file).
struct userConfigEdit {
  config::Config cfg;
  std::string path;
};

// Both trimmed: a empty gives b; b not empty gives "a\nb"; else a.
std::string appendSettingsWarning(std::string_view a, std::string_view b);
// Every entry trimmed, blank ones dropped, order kept.
std::vector<std::string> trimList(const std::vector<std::string>& list);

}  // namespace kestovan::desktop
