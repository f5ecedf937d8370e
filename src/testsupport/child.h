// Second processes for tests. A test that needs another real process running our code (two
// processes editing one file under its lock, say) starts its own test program again in a child
// role, through fork and an immediate exec. Forking without exec would copy a process whose other
// threads (timers, readers) may hold locks at that instant, and the child could wait on them
// forever.
//
//   KESTOVAN_TEST_CHILD(edit_credentials) {   // args: what the parent passed
//     ...
//     return 0;                               // the child's exit status
//   }
//   pid_t pid = testsupport::SpawnChild("edit_credentials", {root});
//   EXPECT_EQ(testsupport::WaitChild(pid), 0);
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::testsupport {

using ChildMain = int (*)(const std::vector<std::string>& args);

// Registers a child role at static initialisation (use KESTOVAN_TEST_CHILD).
struct ChildRole {
  ChildRole(const char* name, ChildMain fn);
};

// Descriptors the child gets as its standard input and output (-1: the parent's own). A test talks
// to a child through pipes this way: the child reports with a line on its output, and ends when
// its input reaches end of file.
struct ChildStdio {
  int in = -1;
  int out = -1;
};

// Starts this program again as the child role `role` with `args`, its environment taken from the
// environment facade. Returns the child's pid, or -1 when it could not start.
pid_t SpawnChild(std::string_view role, const std::vector<std::string>& args,
                 ChildStdio stdio = {});

// Waits for the child: its exit status, or 128 + the signal that ended it, or -1 on error.
int WaitChild(pid_t pid);

// Waits at most limit_ms for a child of this process to end, without reaping it (WaitChild or
// waitpid then collect its status). False when it is still running then.
bool WaitForExit(pid_t pid, int limit_ms);

// Called by the test main: runs the role named on the command line, when there is one.
// Returns true (and sets *status) when this process was a child.
bool RunChildRole(int argc, char** argv, int* status);

}  // namespace kestovan::testsupport

#define KESTOVAN_TEST_CHILD(name)                                                               \
  static int name##_child_main(const std::vector<std::string>& args);                           \
  static const ::kestovan::testsupport::ChildRole name##_child_role(#name, &name##_child_main); \
  static int name##_child_main([[maybe_unused]] const std::vector<std::string>& args)
