#include <cstdio>

#include "cli/doctor.h"

namespace kestovan::cli {

int doctorRedactSessionsCommand(const doctorIO& io, const ArgList&) {
  std::fputs("doctor redact-sessions: not available in this build\n", io.err);
  return 1;
}

}  // namespace kestovan::cli
