// Small file-system helpers shared by the import and the rescue.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestovan::migration {

struct dirEntry {
  std::string name;
  bool dir = false;  // a folder (links are not followed)
};

// The entries of dir in ascending name order; nullopt when it cannot be listed.
std::optional<std::vector<dirEntry>> listDir(const std::string& dir);

// An existing folder (links followed).
bool dirExists(const std::string& path);

}  // namespace kestovan::migration
