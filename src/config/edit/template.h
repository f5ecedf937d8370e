// The complete, commented text of a configuration file for one scope: every known setting written
// live when it holds a value and as a commented example otherwise.
//
// Scopes: "user" (the user file: everything the user file may hold), "project" (a new project
// file: the project-scoped view, no user-only tables), anything else renders as "full" (every
// section and every MCP server). No configuration renders the built-in defaults. Never fails.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace kestovan::config {

std::string RenderTOMLForScope(const Config* cfg, std::string_view scope);

// The closing sections of the template, after [statusline]: the bot gateway, [secrets],
// [remote] and the MCP server declarations the scope selects ("user", "project" or "full").
void renderTemplateTail(std::string& out, const Config& cfg, std::string_view scope);

}  // namespace kestovan::config
