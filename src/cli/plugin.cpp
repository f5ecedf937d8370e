#include "cli/plugin.h"

#include <cstdio>

namespace kestovan::cli {

int pluginCommand(const ArgList& args) {
  // Placeholder until the command lands.
  (void)args;
  std::fputs("plugin: not available in this build\n", stderr);
  return 1;
}

}  // namespace kestovan::cli
