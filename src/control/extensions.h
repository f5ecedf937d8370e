// The MCP manager and the skill set as the controller core reads them. The full managers
// (connecting servers, lazy tools, the skill stores) replace the neutral forms: no MCP host, no
// skills.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/client.h"
#include "skill/invocation.h"
#include "skill/skill.h"

namespace kestovan::control {

class mcpManager {
 public:
  virtual ~mcpManager() = default;
  // Connected servers in connection order; never fails.
  virtual std::vector<std::string> serverNames() = 0;
  virtual std::vector<mcp::Prompt> prompts() = 0;
};

class noMCPManager final : public mcpManager {
 public:
  std::vector<std::string> serverNames() override { return {}; }
  std::vector<mcp::Prompt> prompts() override { return {}; }
};

class skillSet {
 public:
  virtual ~skillSet() = default;
  virtual std::optional<skill::Skill> bySlashName(std::string_view name) = 0;
  virtual std::vector<skill::Skill> slashList() = 0;
  // The prompt text of an invocation of s with arguments (the skill store's rendering when
  // there is one).
  virtual std::string render(const skill::Skill& s, std::string_view arguments) = 0;
};

class emptySkillSet final : public skillSet {
 public:
  std::optional<skill::Skill> bySlashName(std::string_view) override { return std::nullopt; }
  std::vector<skill::Skill> slashList() override { return {}; }
  std::string render(const skill::Skill& s, std::string_view arguments) override {
    return skill::Render(s, arguments);
  }
};

}  // namespace kestovan::control
