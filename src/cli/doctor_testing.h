// What the doctor command tests share: a temporary file standing for standard output or error,
// and what was written to it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace kestovan::cli {

struct DoctorFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using DoctorFile = std::unique_ptr<std::FILE, DoctorFileCloser>;

// Everything written to f so far.
inline std::string DoctorContents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

}  // namespace kestovan::cli
