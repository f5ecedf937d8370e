// The set of tools of one agent: what the model is offered, how a name in a model reply is
// resolved to a tool, and how MCP tools are listed or withdrawn by name prefix.
//
// Every operation holds the registry's reader/writer lock for its whole length (Add and the
// prefix operations exclusively, the others shared). Tools run outside it: callers take a tool out
// with Get or ResolveCall and run it afterwards, so a tool may be removed while a call of it is
// still running. Tool operations called under the lock (Name, Schema, Description, ReadOnly, the
// MCP metadata) must not call back into the same registry.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "provider/types.h"
#include "tool/tool.h"

namespace kestovan::tool {

// The answer of Registry::ResolveCall.
struct CallResolution {
  ToolPtr Target;    // null when nothing or more than one tool matched
  std::string Name;  // the registered name Target was found under
  // For an ambiguous MCP alias: the registered names of every matching tool, sorted; else empty.
  std::vector<std::string> Candidates;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores t under its Name() (replacing an earlier tool of that name, which keeps its place in
  // Names) with the canonical form of its schema. Ignored when the name starts with a suspended
  // prefix.
  void Add(ToolPtr t);
  // The tool of exactly that name; null when absent.
  ToolPtr Get(std::string_view name) const;
  // The names in first-insertion order.
  std::vector<std::string> Names() const;
  size_t Len() const;
  // One schema per tool, sorted by name, parameters in canonical bytes: the tool list sent to the
  // model with every request.
  std::vector<provider::ToolSchema> Schemas() const;
  // One entry per tool, sorted by name.
  std::vector<ContractEntry> ContractEntries() const;
  // The binding of every MCP tool, sorted by CallableName.
  std::vector<MCPBinding> MCPBindings() const;
  // The tool the model meant by name: the tool registered under exactly that name, else the one
  // MCP tool one of whose aliases equals it; several such tools give their names as candidates.
  // Comparisons are exact and case-sensitive.
  CallResolution ResolveCall(std::string_view name) const;
  // Removes every tool whose name starts with prefix; returns how many.
  size_t RemovePrefix(std::string_view prefix);
  // Marks prefix suspended (Add ignores names under it) and removes every tool under it; returns
  // how many it removed.
  size_t SuspendPrefix(std::string_view prefix);
  // Clears the mark. Removed tools are not restored.
  void ResumePrefix(std::string_view prefix);

 private:
  struct Entry {
    ToolPtr tool;
    std::string canon;  // canonical schema
  };
  size_t removePrefixLocked(std::string_view prefix);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> tools_;
  std::vector<std::string> order_;
  std::map<std::string, bool, std::less<>> suspended_;
};

// An empty registry.
std::shared_ptr<Registry> NewRegistry();

// Name -> schema bytes used verbatim in place of a tool's own schema.
using SchemaReplacements = std::map<std::string, std::string, std::less<>>;

// One entry per tool (name, trimmed description, read-only flag, and the replacement schema when
// replacements holds one for the name, else the canonical form of the tool's schema), sorted by
// name. Null tools are skipped.
std::vector<ContractEntry> contractEntriesFromTools(const std::vector<ToolPtr>& tools,
                                                    const SchemaReplacements& replacements = {});

// The entries of every registered built-in tool, sorted by name.
std::vector<ContractEntry> BuiltinContractEntries();

}  // namespace kestovan::tool
