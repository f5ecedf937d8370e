#include "proc/detached.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/env.h"
#include "base/format.h"
#include "proc/command.h"
#include "proc/process.h"
#include "proc/test_helpers.h"

namespace kestovan::proc {
namespace {

using testing::WaitUntil;

std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string statusField(int pid, const std::string& name) {
  std::istringstream in(fileText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) {
      return std::string(base::TrimSpace(std::string_view(line).substr(name.size() + 1)));
    }
  }
  return "";
}

// The child keeps none of the starter's streams, signal state or group, takes the facade's
// environment, and is reaped by this program once it ends, with nobody waiting for it.
TEST(DetachedTest, ChildIsOnItsOwnAndReapedWhenItEnds) {
  IgnoreSigpipeOnce();  // an ignored signal the child must not inherit
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);  // a blocked one, likewise
  base::env::Set("KESTOVAN_DETACHED_PROBE", "from-the-facade");
  auto pid = StartDetached({"/bin/sleep", {"30"}, "/"});
  base::env::Unset("KESTOVAN_DETACHED_PROBE");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(pid) << pid.error().Message();
  testing::Reaper reaper;
  ASSERT_TRUE(reaper.Add(*pid));

  auto rec = ReadProcess(*pid);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->parent, static_cast<int>(::getpid()));
  EXPECT_EQ(rec->pgid, *pid);                          // a group of its own ...
  EXPECT_EQ(rec->sid, static_cast<int>(::getsid(0)));  // ... in our session
  const std::string proc_dir = "/proc/" + std::to_string(*pid);
  // The dynamic loader of the new program opens files of its own for a moment after the exec.
  std::set<std::string> fds;
  EXPECT_TRUE(WaitUntil(
      [&] {
        fds.clear();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(proc_dir + "/fd", ec)) {
          std::error_code link_ec;
          const auto target = std::filesystem::read_symlink(e.path(), link_ec);
          fds.insert(e.path().filename().string() + " " + target.string());
        }
        return fds == std::set<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
      },
      std::chrono::seconds(10)))
      << ::testing::PrintToString(fds);
  EXPECT_EQ(std::filesystem::read_symlink(proc_dir + "/cwd").string(), "/");
  std::set<std::string> env;
  std::istringstream environ(fileText(proc_dir + "/environ"));
  for (std::string entry; std::getline(environ, entry, '\0');) env.insert(entry);
  EXPECT_TRUE(env.contains("KESTOVAN_DETACHED_PROBE=from-the-facade"));
  EXPECT_EQ(statusField(*pid, "SigBlk"), "0000000000000000");
  const uint64_t ignored = std::stoull(statusField(*pid, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u);

  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // Collected by the orphan reaper: no zombie stays behind.
  EXPECT_TRUE(WaitUntil([&] {
    auto now = ReadProcess(*pid);
    return !now || !SameProcess(*rec, *now);
  }));
}

TEST(DetachedTest, ProgramThatCannotStartIsAnError) {
  auto missing = StartDetached({"/nonexistent/kestovan-program", {}, ""});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("fork/exec /nonexistent/kestovan-program: "))
      << missing.error().Message();
  auto bad_dir = StartDetached({"/bin/true", {}, "/nonexistent/folder"});
  ASSERT_FALSE(bad_dir);
  EXPECT_TRUE(bad_dir.error().Message().starts_with("chdir /nonexistent/folder"))
      << bad_dir.error().Message();
  auto unnamed = StartDetached({"kestovan-no-such-program-anywhere", {}, ""});
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(base::Is(unnamed.error(), ErrNotFound)) << unnamed.error().Message();
}

// A path, folder, argument or environment entry with a NUL byte would reach the child cut short
// (each one here still names something that starts): refused.
TEST(DetachedTest, TextsWithANulByteAreRefused) {
  using namespace std::string_literals;
  auto refusal = [](const DetachedSpec& spec) {
    auto pid = StartDetached(spec);
    return pid ? "started" : pid.error().Message();
  };
  EXPECT_EQ(refusal({"/bin/true\0/x"s, {}, ""}), "proc: program path contains a NUL byte");
  EXPECT_EQ(refusal({"/bin/true", {}, "/\0nonexistent"s}),
            "proc: working folder contains a NUL byte");
  EXPECT_EQ(refusal({"/bin/true", {"--workspace", "/w\0/x"s}, ""}),
            "proc: argument contains a NUL byte");
  base::env::Set("KESTOVAN_DETACHED_NUL", "a\0b"s);
  const std::string env = refusal({"/bin/true", {}, ""});
  base::env::Unset("KESTOVAN_DETACHED_NUL");
  EXPECT_EQ(env, "proc: environment entry contains a NUL byte");
}

}  // namespace
}  // namespace kestovan::proc
