#include "cli/report.h"

#include <cstdio>

namespace kestovan::cli {

int reportCommand(const ArgList& args) {
  // Placeholder until the command lands.
  (void)args;
  std::fputs("report: not available in this build\n", stderr);
  return 1;
}

}  // namespace kestovan::cli
