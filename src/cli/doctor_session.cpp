#include <cstdio>

#include "cli/doctor.h"

namespace kestovan::cli {

int doctorQualityCommand(const doctorIO& io, const ArgList&, std::string_view) {
  std::fputs("doctor quality: not available in this build\n", io.err);
  return 1;
}

int doctorSessionCommand(const doctorIO& io, const ArgList&, std::string_view) {
  std::fputs("doctor session: not available in this build\n", io.err);
  return 1;
}

}  // namespace kestovan::cli
