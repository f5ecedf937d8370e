// Steps of the Claude-format compatibility layer that the package's own code and tests use; the
// entry points (appendClaudeCompatibility, compatibilityFor, loadAgentRefs, claudeMCPServerID)
// are declared in package.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pluginpkg/package.h"

namespace kestovan::pluginpkg {

// Maps one Claude hooks file (rel is relative to root, "/" separated) into m.
CompatibilityResult appendClaudeHooksFile(std::string_view root, std::string_view rel, Manifest& m);
// Maps ".mcp.json" of root into m.
CompatibilityResult appendClaudeMCPFile(std::string_view root, Manifest& m);

// Whether every "|"-separated part of the matcher names a Claude tool with no local equivalent.
bool claudeMatcherNeverFires(std::string_view matcher);
// Whether the matcher, read as an anchored regular expression, takes in the Claude tool name.
bool claudeMatcherIncludesTool(std::string_view matcher, std::string_view tool);
// Equal for de-duplication: every field but Description and ContextFile.
bool hooksEqual(const Hook& a, const Hook& b);

// Items trimmed, empty ones dropped, order kept.
std::vector<std::string> cleanStringList(const std::vector<std::string>& items);
// Items trimmed, empty and repeated ones dropped, sorted by byte value.
std::vector<std::string> uniqueSorted(const std::vector<std::string>& items);
// A comma-separated list, optionally in "[...]", items stripped of quotes; empty items dropped.
std::vector<std::string> splitCSV(std::string_view text);

}  // namespace kestovan::pluginpkg
