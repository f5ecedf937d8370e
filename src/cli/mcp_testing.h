// The mcp command's replaceable readiness probe and launch question taken over by a test for the
// object's life: every call recorded and answered from the fields; the real ones put back after.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/mcp.h"
#include "config/config.h"
#include "mcp/install_result.h"

namespace kestovan::cli {

struct mcpFakeSteps {
  std::vector<config::PluginEntry> probed;
  std::pair<mcp::MCPInstallResult, base::Error> probeAnswer{mcp::ReadyInstallResult("x", 3), {}};
  std::vector<std::string> questions;
  std::optional<bool> confirmAnswer;  // none: no terminal to ask on

  mcpFakeSteps() : savedProbe_(mcpReadinessProbe()), savedConfirm_(mcpLaunchConfirm()) {
    mcpReadinessProbe() = [this](const config::PluginEntry& e) {
      probed.push_back(e);
      return probeAnswer;
    };
    mcpLaunchConfirm() = [this](std::string_view question) {
      questions.emplace_back(question);
      return confirmAnswer;
    };
  }
  ~mcpFakeSteps() {
    mcpReadinessProbe() = savedProbe_;
    mcpLaunchConfirm() = savedConfirm_;
  }
  mcpFakeSteps(const mcpFakeSteps&) = delete;
  mcpFakeSteps& operator=(const mcpFakeSteps&) = delete;

 private:
  std::function<std::pair<mcp::MCPInstallResult, base::Error>(const config::PluginEntry&)>
      savedProbe_;
  mcpLaunchConfirmFunc savedConfirm_;
};

}  // namespace kestovan::cli
