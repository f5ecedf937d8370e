// Completion of slash-command arguments in a composer. SlashArgItems knows the argument
// vocabulary of the built-in slash commands; the front end passes the variable lists (skills, MCP
// servers, models, providers, plugins, memories) in one SlashArgData, so every front end offers
// the same items. Offsets are byte positions in the UTF-8 line; command words are matched exactly
// (case-sensitive), typed words case-insensitively.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "skill/skill.h"

namespace kestovan::control {

// One completion item.
struct SlashItem {
  std::string Label;   // "label": shown, and what the typed word is matched against
  std::string Insert;  // "insert": replaces the last word of the line
  std::string Hint;    // "hint": a short description; may be empty
  // "descend": a subcommand with arguments of its own; completion goes on after it.
  bool Descend = false;

  bool operator==(const SlashItem&) const = default;
};
base::Json ToJson(const SlashItem& item);

// The lists a front end fills before each call.
struct SlashArgData {
  std::vector<skill::Skill> Skills;
  std::vector<skill::Skill> DisabledSkills;
  std::vector<std::string> MCPServers;       // connected on the runtime's host
  std::vector<std::string> ConfiguredMCP;    // configured
  std::vector<std::string> DisconnectedMCP;  // configured but not connected
  std::vector<std::string> Models;           // "provider/model" of the configured providers
  std::string CurrentModel;
  std::vector<std::string> Providers;
  std::string CurrentProvider;
  std::vector<std::string> Plugins;         // installed plugin packages
  std::vector<std::string> MemoryRefs;      // MemoryCompletionData(...).Refs
  std::vector<std::string> MemoryArchives;  // MemoryCompletionData(...).Archives
};

struct SlashCompletion {
  std::vector<SlashItem> Items;
  // Where the chosen item's Insert replaces the rest of the line (bytes).
  size_t ReplaceOffset = 0;

  bool operator==(const SlashCompletion&) const = default;
};

// The items that complete the last word of line. A line without a space or tab completes
// nothing (offset 0). Only the effort items read anything but the arguments: the configuration,
// to resolve the current model.
SlashCompletion SlashArgItems(std::string_view line, const SlashArgData& data);

// ---- Internal, exposed for tests ----

// The candidates whose lower-cased label begins with the lower-cased typed word, in order, except
// one whose Insert after line[:offset] would give line itself.
std::vector<SlashItem> filterSlash(std::vector<SlashItem> candidates, std::string_view line,
                                   size_t offset, std::string_view typed);
// MCPServers, ConfiguredMCP and DisconnectedMCP joined, blank names and repeats left out.
std::vector<std::string> allMCPArgNames(const SlashArgData& data);

}  // namespace kestovan::control
