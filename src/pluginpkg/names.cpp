/*
 * Validates package names and copies hook environments without their blank keys.
 */
#include <string>
#include <string_view>

#include "base/format.h"
#include "pluginpkg/package.h"

namespace kestovan::pluginpkg {
namespace {

bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsValidName(std::string_view name) {
  // Only the local view is trimmed, so " a " passes while the caller still holds the blanks.
  name = base::TrimSpace(name);
  if (name.empty() || name.size() > 64 || !asciiAlnum(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!asciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::map<std::string, std::string> cloneHookEnv(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : env) {
    // Trimming serves the test alone; " A " is copied with its blanks.
    if (!base::TrimSpace(k).empty()) out.emplace(k, v);
  }
  return out;
}

}  // namespace kestovan::pluginpkg
