/*
 * Runs tables of argument lists through the remote dispatcher and the two option scanners,
 * comparing exit codes, output and scanned fields exactly or at chosen spots. Output is caught in
 * temporary files, one fresh pair per call, so rows can't mix. The two workbench commands are
 * entered only with arguments that end as usage errors (code 2). One test changes the process
 * environment and has to undo that for the tests after it.
 */
#include "cli/remote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "cli/remote_attach_workspace.h"
#include "cli/remote_testing.h"
#include "remote/protocol/buildid.h"

namespace kestovan::cli {
namespace {

using capturedStream = testing::remoteCapturedStream;

TEST(RemoteCommandTest, DispatchHelpAndUnknownWords) {
  struct Case {
    ArgList args;
    int code;
    bool help;        // the help text on standard output
    std::string err;  // standard error
  };
  // Help that was asked for ends with 0, while no words at all prints the same help but ends with
  // 2. Names are matched exactly: "Add" and the single-dash "-help" are unknown, and their message
  // goes to standard error while the help still goes to standard output.
  const Case cases[] = {
      {{}, 2, true, ""},
      {{"--help"}, 0, true, ""},
      {{"help", "add"}, 0, true, ""},
      {{"-h"}, 0, true, ""},
      {{"-help"}, 2, true, "unknown remote subcommand \"-help\"\n\n"},
      {{"Add", "box"}, 2, true, "unknown remote subcommand \"Add\"\n\n"},
      {{"workbench-build-id", "extra"}, 2, false, "usage: kestovan remote workbench-build-id\n"},
  };
  for (const Case& c : cases) {
    capturedStream out, err;
    EXPECT_EQ(remoteCommandWith(c.args, "1.2.3", out.get(), err.get()), c.code);
    const std::string text = out.Text();
    if (c.help) {
      EXPECT_TRUE(
          text.starts_with("Manage remote SSH hosts and their persistent serve "
                           "(user-global config).\n\nUsage:\n"))
          << text;
      // The notes share one column; restart follows status.
      EXPECT_TRUE(text.find("  kestovan remote status [<name>]\n"
                            "  kestovan remote restart [--workspace PATH]   "
                            "# end this host's workspace runtime\n") != std::string::npos)
          << text;
      // The note is compared only up to its first word. The spaces matter: in this line and in the
      // restart line above, 47 characters stand before the "#".
      EXPECT_TRUE(text.find("  kestovan remote import [alias...|--all]      # from") !=
                  std::string::npos);
      EXPECT_TRUE(text.ends_with("fs put <local> <name>:<remote>\n"));
    } else {
      EXPECT_EQ(text, "");
    }
    EXPECT_EQ(err.Text(), c.err);
  }
}

TEST(RemoteCommandTest, WorkbenchBuildIDPrintsTheRunningIdentity) {
  capturedStream out, err;
  ASSERT_EQ(remoteCommandWith({"workbench-build-id"}, "1.2.3", out.get(), err.get()), 0);
  const std::string text = out.Text();
  ASSERT_TRUE(text.ends_with("}\n")) << text;
  auto got = base::ParseJson(text);
  ASSERT_TRUE(got) << text;
  std::vector<std::string> keys;
  // Order is part of the check. Sorted keys would put protocolVersion second, so this passes only
  // if the output has this order and the parsed object keeps it.
  for (const auto& [k, v] : got->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"productVersion", "sourceRevision", "protocolVersion",
                                            "schemaHash"}));
  const auto want = remote::protocol::CurrentBuildID("1.2.3");
  EXPECT_EQ((*got)["productVersion"], "1.2.3");
  EXPECT_EQ((*got)["sourceRevision"], want.SourceRevision);
  // A string, not a number: a JSON 1 would not compare equal.
  EXPECT_EQ((*got)["protocolVersion"], "1");
  EXPECT_EQ((*got)["schemaHash"], std::string(remote::protocol::kSchemaHash));
  EXPECT_EQ(err.Text(), "");
}

TEST(RemoteAttachWorkspaceArgsTest, ScanAndTarget) {
  struct Case {
    ArgList args;
    std::string env;  // KESTOVAN_ATTACH_WORKSPACE
    bool stdio;
    std::string target;
  };
  // The last "--workspace" counts, so /w/a followed by /w/b gives /w/b. An empty "--workspace="
  // falls back to the environment value, which loses its surrounding blanks and line feed. Unknown
  // words are skipped, and "--stdio=yes" does not count as "--stdio".
  const Case cases[] = {
      {{"--stdio"}, "", true, ""},
      {{"--stdio", "--workspace", "/w/a"}, "", true, "/w/a"},
      {{"--workspace=/w/a", "--stdio", "--workspace", "/w/b"}, "", true, "/w/b"},
      // The value is the next argument whatever it looks like.
      {{"--workspace", "--stdio"}, "", false, "--stdio"},
      {{"--stdio", "--workspace="}, "  /from/env \n", true, "/from/env"},
      {{"--stdio"}, "/from/env", true, "/from/env"},
      {{"--stdio", "--workspace", "/w/a"}, "/from/env", true, "/w/a"},
      // A two-part option as the last argument has no value.
      {{"--stdio", "--workspace"}, "", true, ""},
      {{"-stdio", "--stdio=yes", "--other", "x"}, "", false, ""},
      {{"extra", "--stdio", "-v"}, "", true, ""},
  };
  for (const Case& c : cases) {
    // Set for every row, even to empty, so that a value from the row before can't supply the
    // target.
    base::env::Set("KESTOVAN_ATTACH_WORKSPACE", c.env);
    const attachWorkspaceArgs got = scanAttachWorkspaceArgs(c.args);
    EXPECT_EQ(got.stdio, c.stdio) << ::testing::PrintToString(c.args);
    EXPECT_EQ(attachTarget(got), c.target) << ::testing::PrintToString(c.args);
  }
  base::env::Unset("KESTOVAN_ATTACH_WORKSPACE");
  // Without "--stdio" the command only prints its usage.
  EXPECT_EQ(remoteAttachWorkspaceCLI({"--workspace", "--stdio"}, "1.2.3"), 2);
}

TEST(RemoteRuntimeWorkbenchArgsTest, Scan) {
  struct Case {
    ArgList args;
    std::string workspace, socket, version;
  };
  // In "--workspace --socket /s" the workspace takes "--socket" as its value, which leaves "/s" a
  // stray word and the socket empty.
  const Case cases[] = {
      {{"--workspace", "/w", "--socket", "/s/r.sock", "--version", "9"}, "/w", "/s/r.sock", "9"},
      {{"--workspace=/w", "--socket=rel.sock"}, "/w", "rel.sock", "1.2.3"},
      // "--version" has no attached form: the program's own version stays.
      {{"--workspace=/w", "--socket=/s", "--version=9"}, "/w", "/s", "1.2.3"},
      {{"--workspace", "--socket", "/s"}, "--socket", "", "1.2.3"},
      {{"--socket", "/s", "--workspace"}, "", "/s", "1.2.3"},
      {{"serve", "--workspace", "/a", "--workspace", "/b", "--socket", "/s"}, "/b", "/s", "1.2.3"},
  };
  for (const Case& c : cases) {
    // The second argument is the version that stays unless a separate "--version" value replaces
    // it.
    const runtimeWorkbenchArgs got = scanRuntimeWorkbenchArgs(c.args, "1.2.3");
    EXPECT_EQ(got.workspace, c.workspace) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.socket, c.socket) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.version, c.version) << ::testing::PrintToString(c.args);
  }
  // A missing workspace or socket is a usage error.
  EXPECT_EQ(remoteRuntimeWorkbenchCLI({"--workspace", "/w"}, "1.2.3"), 2);
  // An option given with an empty value counts as missing.
  EXPECT_EQ(remoteRuntimeWorkbenchCLI({"--socket", "/s", "--workspace="}, "1.2.3"), 2);
}

}  // namespace
}  // namespace kestovan::cli
