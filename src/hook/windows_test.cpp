/*
 * Checks the Windows command forms, the discovery of a hook shell and the decoding of hook output
 * without needing a Windows system. The command tests compare texts, with an empty optional for a
 * form that does not apply. The shell tests run discovery over a fake host that can be changed
 * between two calls, which shows whether an answer was cached. The output tests feed raw bytes and
 * compare the resulting text.
 */
#include "hook/windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace kestovan::hook {
namespace {

using ::testing::ElementsAre;

TEST(WindowsBatchTest, QuotedBatchLines) {
  struct Case {
    std::string_view line;
    std::optional<std::string> want;
  };
  // With /s, cmd.exe strips the first and last quote after /c and keeps the rest, so the outer
  // pair leaves a quoted path and its arguments. In the second row the blanks at both ends go, the
  // inner tab stays and the quoted & is accepted; in the fourth the & stands outside quotes and
  // the line is refused.
  const Case cases[] = {
      {R"x("C:/Tools/Run.CMD" x)x", R"x(cmd.exe /d /s /c ""C:\Tools\Run.CMD" x")x"},
      {R"x(  "run.bat"	"a&b" c  )x", "cmd.exe /d /s /c \"\"run.bat\"\t\"a&b\" c\""},
      {R"x("run.cmd")x", R"x(cmd.exe /d /s /c ""run.cmd"")x"},
      {R"x("C:/Tools/Run.CMD" x & del y)x", std::nullopt},
      {R"x("run.cmd" "a)x", std::nullopt},
      {"\"run.cmd\" a\nb", std::nullopt},
      {R"x("run.cmd" (a))x", std::nullopt},
      {R"x("run.cmd"x)x", std::nullopt},
      {R"x("run.exe" x)x", std::nullopt},
      {R"x(run.cmd x)x", std::nullopt},
      {R"x("run.cmd x)x", std::nullopt},
      {R"x(")x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsBatchCommandLine(c.line), c.want) << c.line;
  EXPECT_EQ(windowsBatchCommand(R"x("a.bat")x"),
            (RawLineProcess{"cmd.exe", R"x(cmd.exe /d /s /c ""a.bat"")x"}));
  EXPECT_EQ(windowsBatchCommand("a.bat"), std::nullopt);
  EXPECT_EQ(windowsCmdShellCommand("echo a & echo b").CommandLine,
            R"x(cmd.exe /d /s /c "echo a & echo b")x");
}

TEST(WindowsBatchTest, ArgumentVectors) {
  // An empty argument needs quotes or it would vanish from the line. In cmd.exe = separates
  // arguments and ^ escapes, so both are quoted too, while plain stays bare.
  EXPECT_EQ(windowsBatchArgvCommandLine(" C:/t/run.bat ", {"a b", "", "x=1", "plain", "a^b"}),
            R"x(cmd.exe /d /s /c ""C:\t\run.bat" "a b" "" "x=1" plain "a^b"")x");
  EXPECT_EQ(windowsBatchArgvCommandLine("run.cmd", {}), R"x(cmd.exe /d /s /c ""run.cmd"")x");
  // Quotes do not protect these: cmd.exe expands % inside them, and ! when delayed expansion is
  // on, a quote would close them, and a line break ends the command. One such argument rejects the
  // whole vector.
  for (std::string_view bad : {"50%", "hi!", "say \"x\"", "a\nb", "a\rb"}) {
    EXPECT_EQ(windowsBatchArgvCommandLine("run.cmd", {"ok", std::string(bad)}), std::nullopt)
        << bad;
  }
  EXPECT_EQ(windowsBatchArgvCommandLine("100%.cmd", {}), std::nullopt);
  EXPECT_EQ(windowsBatchArgvCommandLine("run.exe", {"x"}), std::nullopt);
  EXPECT_TRUE(windowsBatchArgvCommand("X.BAT", {"y"}).has_value());
}

TEST(WindowsPOSIXShellTest, CommandStringsGoToGitBash) {
  int calls = 0;
  const BashResolver found = [&]() -> base::Result<std::string> {
    ++calls;
    return std::string(R"x(C:\Program Files\Git\bin\bash.exe)x");
  };
  // Options before -c may take an operand that has to be skipped: in "bash --rcfile f -c x", f
  // belongs to --rcfile and is not a script name. In -lc the c is bundled.
  for (std::string_view line :
       {"bash -c 'echo hi'", "sh -lc x", "bash --rcfile f -c x", "bash -o pipefail -c x",
        "bash.exe -c x", "SH -opipefail -c x", "bash --rcfile=f -c x"}) {
    const POSIXShellInvocation got = windowsPOSIXShellInvocationWith(line, found);
    EXPECT_TRUE(got.applies) << line;
    EXPECT_FALSE(got.err) << line;
    EXPECT_EQ(got.bash, R"x(C:\Program Files\Git\bin\bash.exe)x") << line;
  }
  EXPECT_THAT(windowsPOSIXShellInvocationWith("bash -c 'echo hi'", found).args,
              ElementsAre("-c", "echo hi"));
  calls = 0;
  // Among these are -c without a command, -c after the end of options (-- or -), a shell named by
  // its path, and a pipeline, which a single argument vector cannot express.
  for (std::string_view line : {"bash -c", "bash script.sh", "bash -- -c x", "/usr/bin/bash -c x",
                                R"x(C:\Git\bin\bash.exe -c x)x", "bash -o", "bash --init-file",
                                "zsh -c x", "bash - -c x", "bash -c x | tee y"}) {
    EXPECT_FALSE(windowsPOSIXShellInvocationWith(line, found).applies) << line;
  }
  EXPECT_EQ(calls, 0) << "the resolver runs only for a form that applies";

  const BashResolver missing = []() -> base::Result<std::string> {
    return base::Fail(base::Errorf("{}", kNoGitBashMessage));
  };
  // applies stays true when the resolver fails, so a caller can tell a missing Git Bash from a
  // line that needs none.
  const POSIXShellInvocation failed = windowsPOSIXShellInvocationWith("bash -c x", missing);
  EXPECT_TRUE(failed.applies);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err.Message(), kNoGitBashMessage);
  EXPECT_FALSE(windowsPOSIXShellInvocationWith("bash script.sh", missing).applies);
  EXPECT_TRUE(windowsPOSIXShellArgvInvocationWith("bash", {"-ec", "x"}, found).applies);
  EXPECT_FALSE(windowsPOSIXShellArgvInvocationWith("bash", {"-ec"}, found).applies);
}

// A Windows machine as shell resolution sees it: files that exist, what PATH finds, which bash
// candidates pass the probe.
struct FakeWindowsHost {
  std::set<std::string> files;
  std::map<std::string, std::string> on_path;
  std::set<std::string> working_bash;
  std::atomic<int> probes{0};

  // The closures read this host's fields when they are called: the host must outlive the view, and
  // a later change to files or on_path shows through a view made earlier.
  sandbox::ShellEnv Env() {
    sandbox::ShellEnv env;
    env.os = "windows";
    env.look_path = [this](std::string_view name) {
      auto it = on_path.find(std::string(name));
      return it == on_path.end() ? std::string() : it->second;
    };
    env.exists = [this](std::string_view p) { return files.contains(std::string(p)); };
    env.bash_candidates = {R"x(C:\Program Files\Git\bin\bash.exe)x",
                           R"x(C:\Program Files\Git\usr\bin\bash.exe)x"};
    env.powershell_candidates = {R"x(C:\Program Files\PowerShell\7\pwsh.exe)x"};
    env.probe_bash = [this](std::string_view p) {
      ++probes;
      return working_bash.contains(std::string(p));
    };
    env.is_wsl_launcher = [](std::string_view) { return false; };
    return env;
  }
};

TEST(WindowsHookShellTest, GitBashDiscovery) {
  FakeWindowsHost host;
  host.files = {R"x(C:\Program Files\Git\usr\bin\bash.exe)x", R"x(D:\git\bash.exe)x"};
  host.working_bash = {R"x(C:\Program Files\Git\usr\bin\bash.exe)x", R"x(D:\git\bash.exe)x"};
  EXPECT_EQ(discoverWindowsHookBash("", host.Env()), R"x(C:\Program Files\Git\usr\bin\bash.exe)x");
  EXPECT_EQ(discoverWindowsHookBash(R"x(D:\git\bash.exe)x", host.Env()), R"x(D:\git\bash.exe)x");

  FakeWindowsHost none;
  none.files = {R"x(C:\Program Files\PowerShell\7\pwsh.exe)x"};
  auto missing = discoverWindowsHookBash("", none.Env());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), kNoGitBashMessage) << "a PowerShell is no Git Bash";

  // The blank path falls back to the name "powershell", which is neither on PATH nor an absolute
  // path, so the error quotes that name.
  auto shell = resolvedHookShellPath(sandbox::ShellKind::kPowerShell, " ", none.Env());
  ASSERT_FALSE(shell.has_value());
  EXPECT_EQ(shell.error().Message(), R"x(hook shell "powershell" is not executable)x");
  none.on_path["powershell"] = R"x(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)x";
  EXPECT_EQ(resolvedHookShellPath(sandbox::ShellKind::kPowerShell, "", none.Env()),
            R"x(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)x");
  EXPECT_EQ(resolvedHookShellPath(sandbox::ShellKind::kPowerShell,
                                  R"x(C:\Program Files\PowerShell\7\pwsh.exe)x", none.Env()),
            R"x(C:\Program Files\PowerShell\7\pwsh.exe)x");
  EXPECT_FALSE(resolvedHookShellPath(sandbox::ShellKind::kBash, "pwsh.exe", none.Env()))
      << "a relative name must be found on PATH";
}

TEST(WindowsHookShellTest, CachesKeepTheFirstAnswerIncludingFailures) {
  FakeWindowsHost host;
  WindowsHookShells shells([&] { return host.Env(); });
  std::vector<std::jthread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] { EXPECT_FALSE(shells.cachedWindowsHookBash().has_value()); });
  }
  // Destroying the threads joins them, so no discovery is still reading the host when its fields
  // change below.
  askers.clear();
  // Git Bash installed later: the cache keeps the failure, a configured path is probed anew.
  host.files = {R"x(C:\Program Files\Git\bin\bash.exe)x"};
  host.working_bash = host.files;
  auto cached = shells.resolveWindowsHookBash("  ");
  ASSERT_FALSE(cached.has_value());
  EXPECT_EQ(cached.error().Message(), kNoGitBashMessage);
  EXPECT_EQ(shells.resolveWindowsHookBash(R"x(C:\Program Files\Git\bin\bash.exe)x"),
            R"x(C:\Program Files\Git\bin\bash.exe)x");

  // The default shell has its own once flag, so its first discovery happens here and sees the new
  // bash, while the bash cache still holds its failure.
  auto def = shells.cachedWindowsDefaultHookShell();
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(*def,
            (sandbox::Shell{sandbox::ShellKind::kBash, R"x(C:\Program Files\Git\bin\bash.exe)x"}));
  host.files.clear();
  EXPECT_EQ(shells.cachedWindowsDefaultHookShell(), def);

  FakeWindowsHost bare;
  WindowsHookShells nothing([&] { return bare.Env(); });
  auto err = nothing.cachedWindowsDefaultHookShell();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), kNoHookShellMessage);
}

TEST(HookOutputTest, DecodeHookOutput) {
  struct Case {
    std::string_view name;
    std::string bytes;
    bool cut;
    std::string want;
  };
  // The length is explicit because a C string would end at the first zero byte: 11 characters of 2
  // bytes make 22.
  const std::string utf16_ascii("h\0e\0l\0l\0o\0 \0w\0o\0r\0l\0d\0", 22);
  // Valid UTF-8 never reaches the shared decoder, which is why the mark stays in one row and goes
  // in the next. E3 80 80 is the ideographic space, trimmed like a blank. The cut rows drop the
  // partial character where an uncut stream would not.
  const Case cases[] = {
      {"empty", "", false, ""},
      {"trimmed", " \t hi \n\xE3\x80\x80", false, "hi"},
      {"UTF-16 of ASCII without a mark is valid UTF-8", utf16_ascii, false, utf16_ascii},
      {"UTF-8 mark kept on valid UTF-8", "\xEF\xBB\xBFok", false, "\xEF\xBB\xBFok"},
      {"UTF-8 mark dropped from invalid UTF-8", "\xEF\xBB\xBFok\xFF", false, "ok\xEF\xBF\xBD"},
      {"UTF-16LE with a mark", std::string("\xFF\xFEh\0i\0\n\0", 8), false, "hi"},
      {"UTF-16BE with a mark", std::string("\xFE\xFF\0h\0i", 6), false, "hi"},
      {"cut inside a three-byte character", "ab\xE2\x82", true, "ab"},
      {"cut after the first byte", "ab\xE2", true, "ab"},
      {"cut inside a four-byte character", "ab\xF0\x9F\x98", true, "ab"},
      {"GB18030", "\xD6\xD0\xCE\xC4", false, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"invalid runs", "ok\xFF\xFF end \xFF", false, "ok\xEF\xBF\xBD end \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeHookOutput(c.bytes, c.cut), c.want) << c.name;
}

TEST(HookOutputTest, TruncatedUTF8Prefix) {
  EXPECT_EQ(truncatedUTF8Prefix("a\xE2\x82", true), "a");
  EXPECT_EQ(truncatedUTF8Prefix("a\xC3", true), "a");
  EXPECT_EQ(truncatedUTF8Prefix("\xF0\x9F\x98", true), "");
  EXPECT_EQ(truncatedUTF8Prefix("a\xE2\x82", false), std::nullopt) << "only for a cut stream";
  EXPECT_EQ(truncatedUTF8Prefix("a\xE2(", true), std::nullopt) << "not a sequence start";
  // After E0 the second byte must be A0 to BF, so no further byte could complete this sequence.
  EXPECT_EQ(truncatedUTF8Prefix("a\xE0\x80", true), std::nullopt) << "overlong start";
  // The literal is split because a hex escape takes every hex digit after it: the a would
  // otherwise become part of the number.
  EXPECT_EQ(truncatedUTF8Prefix("\xFF"
                                "a\xC3",
                                true),
            std::nullopt)
      << "invalid before the cut";
  EXPECT_EQ(truncatedUTF8Prefix("abc", true), std::nullopt);
  EXPECT_EQ(truncatedUTF8Prefix("", true), std::nullopt);
}

}  // namespace
}  // namespace kestovan::hook
