// What a skill invocation produces and how a plugin skill's tool names are bound to the runtime.
//
// A skill from a plugin package names its package's MCP tools as its author knew them (short
// names, Claude-style names, server/tool pairs). Store::Prepare binds those names to the tools
// registered in this runtime (bindAllowedTools) and appends a section telling the model the exact
// names; Store::ValidateInvocation refuses a skill the runtime profile does not offer or whose
// required capabilities are not ready (wrapping ErrInvocationUnavailable). Render is the text an
// invocation gives the model; renderInline wraps it in the "skill-pin" element.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"
#include "tool/tool.h"

namespace kestovan::skill {

// The allowed-tools list of a plugin skill bound to the runtime's MCP bindings, in adding order
// without empty or repeated entries. An entry naming exactly one binding (by an alias or its
// callable name) becomes that binding's callable name and capability identifier; one naming none
// or several stays as it is. A pattern entry ("*", "?" or "[" inside; Go path.Match rules, a
// malformed pattern matching nothing) stays and is followed by the callable name of each binding
// it matches through any of its names, unless the pattern matches that callable name itself, and
// by the binding's capability identifier, unless the pattern matches "use_capability".
std::vector<std::string> bindAllowedTools(const std::vector<std::string>& allowed,
                                          const std::vector<tool::MCPBinding>& bindings);

// The invocation text of a skill: "# Skill: <name>", the description as a quote line when there is
// one, "(scope: <scope> · <path>)", a blank line, the body and, for non-empty arguments, a blank
// line and "Arguments: <arguments>". The path is shown as the skill carries it.
std::string Render(const Skill& s, std::string_view arguments);

// Render wrapped in the element that marks injected skill text in transcripts:
// "<skill-pin name=<quoted name>>\n" ... "\n</skill-pin>".
std::string renderInline(const Skill& s, std::string_view arguments);

}  // namespace kestovan::skill
