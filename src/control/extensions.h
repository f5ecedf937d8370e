// The MCP manager and the skill set as the controller core reads them. The full managers
// (connecting servers, lazy tools, the skill stores) replace the neutral forms: no MCP host, no
// skills.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/client.h"
#include "mcp/host.h"
#include "mcp/server_spec.h"
#include "skill/invocation.h"
#include "skill/skill.h"
#include "skill/store.h"

namespace kestovan::control {

// What server management reports when the session has no MCP host.
inline const base::Error ErrNoMCPHost = base::NewError("no MCP host");

class mcpManager {
 public:
  virtual ~mcpManager() = default;
  // Connected servers in connection order; never fails.
  virtual std::vector<std::string> serverNames() = 0;
  virtual std::vector<mcp::Prompt> prompts() = 0;
  // The text of a resource of a connected server (prompt references).
  virtual base::Result<std::string> readResource(const base::Context& ctx, std::string_view server,
                                                 std::string_view uri) = 0;

  // Server management (mcpservers.cpp). The neutral forms below stand for a manager without a
  // host or registry: nothing connects, nothing is registered.
  //
  // Connects the server (or, when the host has it already, lists its tools within 5 seconds),
  // resumes its "mcp__" tool prefix in the registry and replaces the tools under it with the
  // server's; the number of tools.
  virtual base::Result<int> connectSpec(const mcp::Spec& spec) {
    (void)spec;
    return base::Fail(ErrNoMCPHost);
  }
  // The same, but a server that is not connected gets lazy tools from its cached schema (or one
  // connect tool) that start it on first call.
  virtual base::Result<int> registerSpecOnDemand(const mcp::Spec& spec) {
    (void)spec;
    return base::Fail(ErrNoMCPHost);
  }
  // Removes the server from the host and its tools from the registry; whether it was connected.
  virtual bool disconnect(std::string_view name) {
    (void)name;
    return false;
  }
  // Removes the registry's tools under the server's "mcp__" prefix; how many.
  virtual int removeToolPrefix(std::string_view name) {
    (void)name;
    return 0;
  }
  // Suspends the server's "mcp__" prefix in the registry (its tools leave the model's list and
  // later additions are ignored until a connect resumes it); whether a registry exists.
  virtual bool suspendToolPrefix(std::string_view name) {
    (void)name;
    return false;
  }
  // The recorded start-up failures of the host's servers; none without a host.
  virtual std::vector<mcp::Failure> failures() { return {}; }
};

inline const base::Error ErrNoMCPServersConnected = base::NewError("no MCP servers connected");

class noMCPManager final : public mcpManager {
 public:
  std::vector<std::string> serverNames() override { return {}; }
  std::vector<mcp::Prompt> prompts() override { return {}; }
  base::Result<std::string> readResource(const base::Context&, std::string_view,
                                         std::string_view) override {
    return base::Fail(ErrNoMCPServersConnected);
  }
};

// The registered folders outside the workspace that prompt references may name.
struct externalFolderMatch {
  std::string folder;  // the registered folder
  std::string sub;     // the clean sub-path below it, "." for the folder itself
};
class externalFolderRegistry {
 public:
  virtual ~externalFolderRegistry() = default;
  // The registered folder a token names (or lies below), if any.
  virtual std::optional<externalFolderMatch> externalFolderRef(std::string_view token) = 0;
};
class noExternalFolders final : public externalFolderRegistry {
 public:
  std::optional<externalFolderMatch> externalFolderRef(std::string_view) override {
    return std::nullopt;
  }
};

class skillSet {
 public:
  virtual ~skillSet() = default;
  virtual std::optional<skill::Skill> bySlashName(std::string_view name) = 0;
  virtual std::vector<skill::Skill> slashList() = 0;
  // The prompt text of an invocation of s with arguments (the skill store's rendering when
  // there is one).
  virtual std::string render(const skill::Skill& s, std::string_view arguments) = 0;
  // The enabled skills, and all skills including disabled ones; none in the neutral form.
  virtual std::vector<skill::Skill> list() { return {}; }
  virtual std::vector<skill::Skill> allList() { return {}; }
  // The store skill files are created, rewritten and deleted through; none: no writable store.
  virtual std::shared_ptr<skill::Store> writableStore() { return nullptr; }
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
