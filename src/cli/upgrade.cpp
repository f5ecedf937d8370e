#include "cli/upgrade.h"

#include <cstdio>

namespace kestovan::cli {

int upgradeCommand(const ArgList& args, std::string_view version) {
  // Placeholder until the command lands.
  (void)args;
  (void)version;
  std::fputs("upgrade: not available in this build\n", stderr);
  return 1;
}

}  // namespace kestovan::cli
