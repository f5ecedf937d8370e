#include "cli/review.h"

#include <cstdio>

namespace kestovan::cli {

int reviewCommand(const ArgList& args) {
  // Placeholder until the command lands.
  (void)args;
  std::fputs("review: not available in this build\n", stderr);
  return 1;
}

}  // namespace kestovan::cli
