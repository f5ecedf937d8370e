// A second runtime for the lease tests: takes the write lease of a workspace inside one run,
// prints "held", and keeps it until its standard input reaches end of file. Prints "error: ..."
// and exits with 2 when it cannot take the lease.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "workspacelease/workspacelease.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s WORKSPACE LEASE_DIR\n", argv[0]);
    return 2;
  }
  auto owner = kestovan::workspacelease::New(argv[1], argv[2]);
  if (!owner) {
    std::printf("error: %s\n", owner.error().Message().c_str());
    return 2;
  }
  owner->BeginRun();
  if (auto err = owner->AcquireWrite()) {
    std::printf("error: %s\n", err.Message().c_str());
    return 2;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  owner->EndRun();
  return 0;
}
