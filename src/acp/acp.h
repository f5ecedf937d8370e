// The editor protocol server: Serve drives agent sessions for an editor client over the process's
// standard input and output until the input ends. The command line supplies a Factory that builds
// one controller per session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/controller.h"
#include "event/event.h"
#include "mcp/server_spec.h"
#include "tool/builtin/pathresolve.h"

namespace kestovan::acp {

// What a session's controller is built from.
struct SessionParams {
  std::string Cwd;                    // absolute working folder
  std::vector<mcp::Spec> MCPServers;  // the servers the client announced
  std::shared_ptr<event::Sink> Sink;  // the session's update sink
  std::string Model;                  // may be empty
  std::optional<std::string> EffortOverride;
  std::string RuntimeProfile;
  std::function<base::Error(const control::SessionRecoveryInfo&)> OnSessionRecovered;
  std::shared_ptr<tool::builtin::FileOverlay> FileOverlay;  // served by the client, or none
  std::shared_ptr<tool::builtin::TerminalRunner> Terminal;  // served by the client, or none
};

struct SessionConfigStateParams {
  std::string Cwd;
  std::string Model;
  std::optional<std::string> EffortOverride;
  std::string RuntimeProfile;
};

struct ModelInfo {
  std::string ModelID;      // "modelId"
  std::string Name;         // "name"
  std::string Description;  // "description", omitted when empty
};

struct SessionModelState {
  std::vector<ModelInfo> AvailableModels;  // "availableModels"
  std::string CurrentModelID;              // "currentModelId"
};

struct SessionConfigSelectOption {
  std::string Value;
  std::string Name;
  std::string Description;  // omitted when empty
};

struct SessionConfigOption {
  std::string ID;
  std::string Name;
  std::string Description;  // omitted when empty
  std::string Category;     // omitted when empty
  std::string Type;         // "select"
  std::string CurrentValue;
  std::vector<SessionConfigSelectOption> Options;  // always written
};

struct SessionConfigState {
  std::string Model;  // "<provider>/<model>"
  std::optional<std::string> EffortOverride;
  std::string RuntimeProfile;
  std::optional<SessionModelState> Models;
  std::vector<SessionConfigOption> ConfigOptions;
};

struct SessionRuntimeStateParams {
  std::string Cwd;
  std::string Model;
  std::string RuntimeProfile;
};

struct SessionSandboxState {
  std::string Mode;
  std::string Engine;
  bool Available = false;
  std::string WorkspaceRoot;
  std::vector<std::string> WriteRoots;
  bool NetworkEnabled = false;
};

struct SessionRuntimeState {
  std::string PlannerMode;  // "plannerMode"
  SessionSandboxState Sandbox;
};

// The session factory. The optional capabilities are further interfaces the same object may
// implement; the server finds them by dynamic_cast.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context& ctx,
                                                                        SessionParams params) = 0;
};
class SessionDirProvider {
 public:
  virtual ~SessionDirProvider() = default;
  virtual std::string SessionDir() = 0;
};
class SessionConfigStateProvider {
 public:
  virtual ~SessionConfigStateProvider() = default;
  virtual base::Result<acp::SessionConfigState> SessionConfigState(
      const base::Context& ctx, SessionConfigStateParams params) = 0;
};
class SessionRuntimeStateProvider {
 public:
  virtual ~SessionRuntimeStateProvider() = default;
  virtual base::Result<acp::SessionRuntimeState> SessionRuntimeState(
      const base::Context& ctx, SessionRuntimeStateParams params) = 0;
};

// Serves the protocol on in_fd/out_fd until the input ends (no error), a read fails or ctx ends.
// Before returning it cancels running turns, waits for every request handler, closes every live
// session's controller and releases its session lease.
base::Error Serve(const base::Context& ctx, int in_fd, int out_fd, std::shared_ptr<Factory> factory,
                  std::string_view name, std::string_view version);

// Finishes the session deletions an earlier process left pending in a session folder: after the
// folder's side-file reconciliation, the files of every session with a cleanup-pending marker are
// removed (its ".acp.json" included), the marker last. Failures are joined, each as "<session
// path>: <cause>"; a missing folder is no failure. The acp command hands it to runtime assembly,
// which runs it whenever it builds a session's controller.
base::Error ReconcileCleanupPending(std::string_view folder);

}  // namespace kestovan::acp
