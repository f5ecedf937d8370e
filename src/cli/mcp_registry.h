// "mcp browse" (also "search") and "mcp install": servers of the public MCP registry listed, and
// one turned into a global server declaration after the readiness probe.
#pragma once

#include <cstdio>

#include "cli/dispatch.h"
#include "mcpregistry/mcpregistry.h"

namespace kestovan::cli {

// A fresh registry client: the registry's address, 15 s per request, the cache file in the user
// cache folder.
mcpregistry::Client defaultMCPRegistryClient();

int mcpBrowseCLI(const ArgList& args, std::FILE* out, std::FILE* err);
int mcpBrowseWithClient(const ArgList& args, mcpregistry::Client& client, std::FILE* out,
                        std::FILE* err);
int mcpInstallCLI(const ArgList& args, std::FILE* out, std::FILE* err);
int mcpInstallWithClient(const ArgList& args, mcpregistry::Client& client, std::FILE* out,
                         std::FILE* err);

}  // namespace kestovan::cli
