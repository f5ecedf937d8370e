#include <cstdio>

#include "cli/remote_hosts.h"

namespace kestovan::cli {

int remoteRestartCLI(const ArgList&, std::FILE*, std::FILE* err) {
  std::fputs("error: not built yet\n", err);
  return 1;
}

}  // namespace kestovan::cli
