#include "cli/mcp_registry.h"

#include <cstdio>

namespace kestovan::cli {

mcpregistry::Client defaultMCPRegistryClient() { return mcpregistry::New(""); }

int mcpBrowseWithClient(const ArgList&, mcpregistry::Client&, std::FILE*, std::FILE* err) {
  std::fputs("mcp browse: not built yet\n", err);
  return 1;
}
int mcpBrowseCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  mcpregistry::Client client = defaultMCPRegistryClient();
  return mcpBrowseWithClient(args, client, out, err);
}
int mcpInstallWithClient(const ArgList&, mcpregistry::Client&, std::FILE*, std::FILE* err) {
  std::fputs("mcp install: not built yet\n", err);
  return 1;
}
int mcpInstallCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  mcpregistry::Client client = defaultMCPRegistryClient();
  return mcpInstallWithClient(args, client, out, err);
}

}  // namespace kestovan::cli
