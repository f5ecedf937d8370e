// The contract of every tool the model can call, whatever supplies it (the built-in tools, MCP
// servers, language servers, skills, subagents, the capability proxy): the Tool interface, the
// optional abilities a tool may add (each a small interface the caller tests for with
// dynamic_cast), the values the agent's dispatch attaches to the context of one call, the
// process-wide table of built-in tools and a few helpers around MCP names and previews.
//
// Tools are shared: one instance may sit in several registries and be run from several tasks at
// once (the agent runs up to 8 consecutive read-only calls concurrently), so Execute must be safe
// for concurrent use, and the metadata operations must not call back into a registry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diff/diff.h"
#include "event/event.h"

namespace kestovan::tool {

// One model-callable tool.
class Tool {
 public:
  virtual ~Tool() = default;

  // The description shown to the model.
  virtual std::string Description() const = 0;
  // Runs one call. args are the raw JSON bytes of the call's arguments; the text is the result
  // given to the model. Never called under a registry's lock.
  virtual base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) = 0;
  // The name the model calls; the key under which registries keep the tool.
  virtual std::string Name() const = 0;
  // True when a call changes nothing: the agent runs consecutive read-only calls concurrently and
  // the permission policy treats them as reads.
  virtual bool ReadOnly() const = 0;
  // The JSON Schema of the arguments (an object schema), raw bytes.
  virtual std::string Schema() const = 0;
};

using ToolPtr = std::shared_ptr<Tool>;

// ---- Optional abilities ----------------------------------------------------------------------

// The file change a call would make, computed without writing (file-writing built-ins).
class Previewer {
 public:
  virtual ~Previewer() = default;
  virtual base::Result<diff::Change> Preview(std::string_view args) const = 0;
};

// The result of a run that also carries images.
struct ImageResult {
  std::string Text;
  std::vector<std::string> Images;  // base64 data URLs ("data:<type>;base64,...")
};

// A run whose result also carries images; the agent prefers it over Execute.
class ImageTool {
 public:
  virtual ~ImageTool() = default;
  virtual base::Result<ImageResult> ExecuteWithImages(const base::Context& ctx,
                                                      std::string_view args) = 0;
};

// The tool may run while plan mode forbids changes although it is not read-only.
class PlanModeClassifier {
 public:
  virtual ~PlanModeClassifier() = default;
  virtual bool PlanModeSafe() const = 0;
};

// The model and effort a call will run under (tools that start subagents). The agent attaches the
// answer to the call's dispatch event. Never fails: anything that goes wrong gives none.
class CallProfileResolver {
 public:
  virtual ~CallProfileResolver() = default;
  virtual std::optional<event::Profile> ResolveProfile(std::string_view args) const = 0;
};

// How the agent may shorten an old result of a tool: keep the first Head and the last Tail lines
// when the result has more lines than both together, else about HeadChars bytes from the start
// and TailChars bytes from the end.
struct SnipHint {
  int64_t Head = 0;
  int64_t Tail = 0;
  int64_t HeadChars = 0;
  int64_t TailChars = 0;

  bool operator==(const SnipHint&) const = default;
};

class SnipHinter {
 public:
  virtual ~SnipHinter() = default;
  virtual tool::SnipHint SnipHint() const = 0;
};

// The tool is an MCP server's tool.
class MCPMetadata {
 public:
  virtual ~MCPMetadata() = default;
  virtual std::string MCPRawToolName() const = 0;  // the tool's name on its server
  virtual std::string MCPServerName() const = 0;
};

// The display name of an MCP tool when it differs from the raw name.
class MCPVisibleMetadata {
 public:
  virtual ~MCPVisibleMetadata() = default;
  virtual std::string MCPVisibleToolName() const = 0;
};

// The plugin package that supplied the MCP server.
class MCPPackageMetadata {
 public:
  virtual ~MCPPackageMetadata() = default;
  virtual std::string MCPPackageName() const = 0;
};

// The server's destructive-hint annotation of the tool.
class MCPAnnotations {
 public:
  virtual ~MCPAnnotations() = default;
  virtual bool MCPDestructiveHint() const = 0;
};

// The tool's server is authorised (trusted).
class MCPServerAuthorization {
 public:
  virtual ~MCPServerAuthorization() = default;
  virtual bool MCPServerAuthorized() const = 0;
};

// Running the tool in a read-only phase would still change host state (start a server, install
// something). (The interface name differs from its operation's: C++ reserves that for
// constructors.)
class ReadOnlyExecutionHostMutationHint {
 public:
  virtual ~ReadOnlyExecutionHostMutationHint() = default;
  virtual bool ReadOnlyExecutionHostMutation() const = 0;
};

// The words the agent appends to its read-only refusal instead of its generic reason.
class ReadOnlyExecutionBlockReasoner {
 public:
  virtual ~ReadOnlyExecutionBlockReasoner() = default;
  virtual std::string ReadOnlyExecutionBlockReason() const = 0;
};

// What a proxy call turns into.
struct ResolvedCall {
  std::string DisplayName;  // the name shown for the call
  std::string TargetName;   // the real tool's name: permission check and evidence record
  std::string Args;         // raw JSON arguments for the target
  ToolPtr Target;           // the tool to run
  bool ReadOnly = false;    // whether the target call is read-only
  std::string ProxyAction;  // "call", "inspect", "decline", ...
  std::string CapabilityID;
  bool SkipExecute = false;    // nothing is to run: Result is the answer
  bool HostCompleted = false;  // the host already did the work
  std::string Result;
  bool Unavailable = false;
  std::string UnavailableReason;
  // Called after the call passed the read-only checks and before it runs; its error becomes the
  // call's error result. May be empty.
  std::function<base::Error()> Commit;
};

// The tool is a proxy: a call is first turned into the real target call.
class CallResolver {
 public:
  virtual ~CallResolver() = default;
  virtual base::Result<tool::ResolvedCall> ResolveCall(const base::Context& ctx,
                                                       std::string_view args) = 0;
};

// One write to a program-managed configuration file a tool wants to make.
struct ConfigWriteRequest {
  std::string Path;
};

// The answer of a ConfigWriteApprover.
struct ConfigWriteDecision {
  bool Approved = false;
  std::string Reason;
};

// Interactive approval of one write to a program-managed configuration file (the controller).
class ConfigWriteApprover {
 public:
  virtual ~ConfigWriteApprover() = default;
  virtual base::Result<ConfigWriteDecision> ApproveManagedConfigWrite(
      const base::Context& ctx, const ConfigWriteRequest& req) = 0;
};

// Tested on a ConfigWriteApprover value: a write to that file is already allowed for this session.
class ConfigWriteSessionChecker {
 public:
  virtual ~ConfigWriteSessionChecker() = default;
  virtual bool ManagedConfigWriteSessionAllowed(const base::Context& ctx,
                                                const ConfigWriteRequest& req) = 0;
};

// ---- Records -----------------------------------------------------------------------------------

// One row of the tool contract report.
struct ContractEntry {
  std::string Name;
  std::string Description;  // white space trimmed
  bool ReadOnly = false;
  std::string Schema;  // canonical raw JSON

  bool operator==(const ContractEntry&) const = default;
};

// The names of one MCP-backed tool; every text trimmed.
struct MCPBinding {
  std::string Package;  // plugin package; may be empty
  std::string Server;
  std::string RawName;       // the name on the server
  std::string VisibleName;   // display name; the raw name when there is none
  std::string CallableName;  // the name under which the registry holds the tool
  std::string CapabilityID;  // "mcp-tool:" + server + "/" + raw name

  bool operator==(const MCPBinding&) const = default;
};

// A running tool's progress line.
using ProgressFunc = std::function<void(std::string_view line)>;

// ---- Per-call context values -------------------------------------------------------------------
// Each With function returns a derived context; each reader looks only for its own key and reports
// nothing found (or false) for a context without it.

base::Context WithProgress(const base::Context& ctx, ProgressFunc fn);
// The stored progress function; empty when none (or an empty one) is stored.
ProgressFunc ProgressFrom(const base::Context& ctx);

base::Context WithConfigWriteApprover(const base::Context& ctx,
                                      std::shared_ptr<ConfigWriteApprover> approver);
// The stored approver; null when none is stored.
std::shared_ptr<ConfigWriteApprover> ConfigWriteApproverFrom(const base::Context& ctx);

// A call the agent admitted as read-only. An MCP tool that finds the mark refuses to dispatch when
// its server's authorisation or security metadata changed since admission.
base::Context WithReaderExecutionIntent(const base::Context& ctx);
bool HasReaderExecutionIntent(const base::Context& ctx);

// An MCP call admitted as non-destructive at the planner boundary.
base::Context WithNonDestructiveMCPExecutionIntent(const base::Context& ctx);
bool HasNonDestructiveMCPExecutionIntent(const base::Context& ctx);

// A call that may replace the whole todo plan.
base::Context WithPlanReplacementAuthorization(const base::Context& ctx);
bool HasPlanReplacementAuthorization(const base::Context& ctx);

// ---- Built-in table ----------------------------------------------------------------------------
// Filled once at process start, before anything reads it.

// Adds t under its Name(). A name already present stops the process with
// "tool: duplicate built-in <name>" (a programming error).
void RegisterBuiltin(ToolPtr t);
// Every registered built-in, sorted by name in ascending byte order.
std::vector<ToolPtr> Builtins();
// The built-in of exactly that name; null when there is none.
ToolPtr LookupBuiltin(std::string_view name);

// ---- Helpers -----------------------------------------------------------------------------------

// The change a call of t with args would make: only when t is not read-only, offers Previewer, the
// preview succeeds and the change is not binary. Preview errors are swallowed.
std::optional<diff::Change> PreviewChange(const Tool& t, std::string_view args);

// Server and tool of a name "mcp__" + server + "__" + tool (split at the first "__" after the
// prefix; both parts non-empty).
struct MCPName {
  std::string Server;
  std::string Tool;

  bool operator==(const MCPName&) const = default;
};
std::optional<MCPName> SplitMCPName(std::string_view name);

// The binding of a tool that reports MCP metadata with a non-empty server and raw name.
std::optional<MCPBinding> MCPBindingOf(const Tool& t);

// s with every character other than an ASCII letter, digit, "_" or "-" replaced by one "_" (one per
// character, also per multi-byte character and per invalid byte).
std::string MCPPortableName(std::string_view s);

// The alias names under which ResolveCall finds the tool of a binding (duplicates possible; the
// callable name itself is not among them).
std::vector<std::string> MCPBindingAliases(const MCPBinding& b);

// The boundary notice appended to subagent results that talk about approvals or user decisions.
extern const std::string_view kSubagentHostDecisionNotice;
// text, with the notice appended after two line feeds when it speaks of approvals or user choices
// and does not already carry it.
std::string DuvedSubagentHostDecisionText(std::string_view text);

}  // namespace kestovan::tool
