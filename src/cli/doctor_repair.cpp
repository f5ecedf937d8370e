#include <cstdio>

#include "cli/doctor.h"

namespace kestovan::cli {

int doctorRepairCommand(const doctorIO& io, const ArgList&) {
  std::fputs("doctor repair: not available in this build\n", io.err);
  return 1;
}

}  // namespace kestovan::cli
