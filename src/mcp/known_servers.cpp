/*
 * Recognises two known MCP servers from a Spec's name, command and arguments, adjusts their launch
 * settings, and counts the code-graph instances of this process. A command is cut down to its base
 * name and then goes through the same id test as names and arguments. The slot count is one
 * process-wide atomic: acquireCodeGraphSlot raises it and the function it returns lowers it, so a
 * slot whose release is never called remains taken.
 */
#include "mcp/known_servers.h"

#include <atomic>
#include <memory>

#include "base/format.h"

namespace kestovan::mcp {

namespace known_servers_detail {

// The registry namespace under which the code-memory server's publisher lists it.
constexpr std::string_view kCodebaseMemoryNamespace = "io.github.deusdata/";

// Also counts, for a moment, a taker over the cap, so codeGraphSlotsInUse can briefly read above
// kCodeGraphSlotCapacity.
std::atomic<int32_t> g_code_graph_slots{0};

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace known_servers_detail

bool isCodeGraphSpecName(std::string_view name) { return base::LowerTrimmed(name) == "codegraph"; }

bool isStdioSpecType(std::string_view type) {
  std::string t = base::LowerTrimmed(type);
  return t.empty() || t == "stdio";
}

bool isCodebaseMemoryID(std::string_view text) {
  using known_servers_detail::hasPrefix;
  std::string id = base::LowerTrimmed(text);
  std::string_view v = id;
  if (v.ends_with(".exe")) v.remove_suffix(4);
  if (hasPrefix(v, known_servers_detail::kCodebaseMemoryNamespace)) {
    v.remove_prefix(known_servers_detail::kCodebaseMemoryNamespace.size());
  }
  return v == "codebase-memory-mcp" || v == "codebase-memory" ||
         hasPrefix(v, "codebase-memory-mcp@");
}

bool isCodebaseMemoryCommand(std::string_view command) {
  std::string cmd = base::Trimmed(command);
  if (cmd.empty()) return false;
  for (char& c : cmd) {
    if (c == '\\') c = '/';
  }
  // The base name, as a path's last element: trailing slashes ignored.
  while (cmd.size() > 1 && cmd.back() == '/') cmd.pop_back();
  size_t slash = cmd.rfind('/');
  std::string_view base_name = cmd;
  // A lone "/" stays whole, as cutting after its slash would leave an empty name.
  if (slash != std::string::npos && cmd.size() > 1) base_name.remove_prefix(slash + 1);
  return isCodebaseMemoryID(base_name);
}

bool isCodebaseMemorySpec(const Spec& spec) {
  if (isCodebaseMemoryID(spec.Name) || isCodebaseMemoryCommand(spec.Command)) return true;
  for (const auto& arg : spec.Args) {
    if (isCodebaseMemoryID(arg)) return true;
  }
  return false;
}

Spec ApplyKnownOverrides(Spec spec, std::string_view workspace_root) {
  if (isCodeGraphSpecName(spec.Name)) {
    if (isStdioSpecType(spec.Type)) {
      if (spec.Dir.empty()) spec.Dir = base::Trimmed(workspace_root);
      // spec is our own copy: the caller's map stays as it was.
      spec.Env.try_emplace(std::string(kCodeGraphIdleTimeoutEnv), kCodeGraphIdleTimeoutDefault);
    }
    // Outside the stdio test, so a remote server is marked too.
    spec.LowPriority = true;
  }
  if (isCodebaseMemorySpec(spec)) {
    if (isStdioSpecType(spec.Type) && spec.Dir.empty()) spec.Dir = base::Trimmed(workspace_root);
    spec.LowPriority = true;
  }
  return spec;
}

base::Result<std::function<void()>> acquireCodeGraphSlot() {
  auto& slots = known_servers_detail::g_code_graph_slots;
  // Adding before checking gives each racing taker its own number: with three slots held, two
  // racers get 4 and 5, and the one with 5 takes its addition back.
  int32_t now = slots.fetch_add(1) + 1;
  if (now > kCodeGraphSlotCapacity) {
    slots.fetch_sub(1);
    return tl::unexpected(base::Errorf(
        "codegraph: {} instances already running (cap {}); not starting another to avoid "
        "file-descriptor exhaustion — close some tabs/sessions or set codegraph off for this one",
        now - 1, kCodeGraphSlotCapacity));
  }
  // Copies of a std::function copy the captured pointer, so they share this flag. exchange returns
  // the old value, so one caller alone sees false and lowers the count, even when two threads
  // release at once.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([released] {
    if (!released->exchange(true)) known_servers_detail::g_code_graph_slots.fetch_sub(1);
  });
}

int codeGraphSlotsInUse() { return known_servers_detail::g_code_graph_slots.load(); }

}  // namespace kestovan::mcp
