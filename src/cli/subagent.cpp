#include "cli/subagent.h"

#include <cstdio>

namespace kestovan::cli {

int subagentCommand(const ArgList& args) {
  // Placeholder until the command lands.
  (void)args;
  std::fputs("subagent: not available in this build\n", stderr);
  return 1;
}

}  // namespace kestovan::cli
