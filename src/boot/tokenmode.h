// Token modes and the built-in tool set of a runtime. A runtime works in one of three modes that
// trade tool surface and prompt size against capability: "economy" (seven built-in tools at
// start, the rest added on demand), "full" (the balanced mode) and "delivery". This file
// normalises a user's mode word and registers the built-in tools a runtime starts with.
#pragma once

#include <array>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/workspace.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestovan::boot {

// The built-in tools of the economy mode, in this order.
inline constexpr std::array<std::string_view, 7> kTokenEconomyBuiltinSet = {
    "bash", "bash_output", "edit_file", "kill_shell", "read_file", "wait", "write_file"};

// The normalised mode of a word (trimmed, lower-cased): "economy" for "eco", "low", "lite",
// "save", "saving", "minimal" and "economy"; "delivery" for "deliver", "delivery", "quality" and
// "performance"; "full" (the balanced mode) for every other word, the empty one included.
std::string NormalizeTokenMode(std::string_view word);

// The built-in names the economy mode starts with for the configured `enabled` list: the whole
// economy set when the list is empty, else the listed names (trimmed, first spelling kept) that
// belong to the set. A list sharing no name with the set gives an empty list, which means no
// built-in tool: the caller then skips addBuiltins, whose empty list would mean all of them.
std::vector<std::string> tokenEconomyBuiltins(const std::vector<std::string>& enabled);

// Registers the built-in tools of names (all when empty) in registry. With a work folder the
// workspace's configured instances go in (unknown names dropped silently). Without one the
// process-wide built-ins are looked up by name (an unknown name writes
// `warning: unknown built-in tool "<name>"` and a line feed to warnings, when given), and then
// the registered ones among the write tools, bash, grep, web_fetch and the read tools are
// replaced by instances confined by settings (writable roots, session-data guard, managed
// configuration files, sandbox, shell time-out, ripgrep path, proxy, forbidden read roots).
void addBuiltins(tool::Registry& registry, const std::vector<std::string>& names,
                 const tool::builtin::Workspace& settings, std::ostream* warnings);

// Adds the tools in order (replacing tools of the same names) and returns their names sorted in
// ascending byte order.
std::vector<std::string> addTools(tool::Registry& registry,
                                  const std::vector<tool::ToolPtr>& tools);

// Whether the configured `enabled` list lets a built-in tool be offered: the list is empty or
// holds the name (both trimmed, compared exactly).
bool builtinToolEnabled(const std::vector<std::string>& enabled, std::string_view name);

// Whether the shell preference leaves the choice to the program: empty or "auto" (trimmed,
// letter case ignored).
bool autoShellPrefer(std::string_view prefer);

}  // namespace kestovan::boot
