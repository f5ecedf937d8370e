// Bytes this process has handed to write calls so far ("wchar" of /proc/self/io), for benchmarks
// that count what an operation writes.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace kestovan::bench {

inline int64_t WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

}  // namespace kestovan::bench
