// Shell scripts with a git that commits as a test user, for the tests of the git views.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "proc/command.h"
#include "proc/run.h"

namespace kestovan::desktop::testing {

// Runs script with sh in dir, $G standing for git with a test identity, "trunk" as the first
// branch and no signing; the test fails on a non-zero exit. Returns the standard output.
inline std::string gitScript(const std::string& dir, const std::string& script) {
  auto cmd = std::make_shared<proc::Command>(base::Background(), "sh");
  cmd->Args = {"sh", "-c",
               "G='git -c user.name=Tester -c user.email=tester@example.test "
               "-c init.defaultBranch=trunk -c commit.gpgsign=false -c core.autocrlf=false'\n" +
                   script};
  cmd->Dir = dir;
  cmd->Stdin = proc::Stdio::Null();
  auto out = proc::Capture::New();
  auto errout = proc::Capture::New(64 << 10);
  cmd->Stdout = out->AsStdio();
  cmd->Stderr = errout->AsStdio();
  auto r = proc::RunCommand(base::Background(), cmd, proc::RunOptions{});
  EXPECT_FALSE(r.err) << script << "\n" << errout->String();
  return out->String();
}

}  // namespace kestovan::desktop::testing
