// The chat's plain-text views and the MCP import picker: the MCP status report, the help, hook,
// memory, output-style and plugin texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mcp/host.h"
#include "outputstyle/style.h"

namespace kestovan::cli {

// The MCP import checklist ("/mcp import"); the chat holds it in mcpImport while it is open.
struct mcpImportPicker {};

// "/mcp list": the servers of the session with their counts, prompts, resources and failures.
std::string renderMCPStatus(int width, const std::vector<mcp::ServerStatus>& servers,
                            const std::vector<mcp::Prompt>& prompts,
                            const std::vector<mcp::Resource>& resources,
                            const std::vector<mcp::Failure>& failures);

// The output-style list with the active style (any letter case; blank for none) marked.
std::string renderOutputStyles(int width, const std::vector<outputstyle::OutputStyle>& styles,
                               std::string_view active);

}  // namespace kestovan::cli
