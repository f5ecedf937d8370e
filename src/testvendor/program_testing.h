// For tests that run kestovan-testvendor as a program: it reports its port as the first line of
// its standard output.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>

namespace kestovan::testvendor {

// One line of a pipe (with its "\n"), waiting at most limit_ms for each byte; what was read when
// the pipe ends or the wait runs out.
inline std::string ReadPipeLine(int fd, int limit_ms = 10000) {
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0 || ::read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

}  // namespace kestovan::testvendor
