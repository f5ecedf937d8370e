// Launcher pinning: recognising launchers, rewriting their arguments, the stored locks and the
// handshake mark, and resolution against a loopback npm registry serving a package made with
// `npm pack`, a local git repository, a loopback PyPI JSON API, and fake npm and git programs
// that record how they were run.
#include "mcp/launcher_pin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "childenv/childenv.h"
#include "mcp/client.h"
#include "mcp/shell_path.h"
#include "netclient/netclient.h"
#include "netclient/test_support.h"
#include "proc/command.h"
#include "testsupport/temp_dir.h"

namespace kestovan::mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// A file that cannot be opened gives an empty string instead of an error, because reading a failed
// stream ends at once. A record that was not written therefore shows up in the callers as a text
// mismatch.
std::string launcherPinReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The temporary stream is closed at the end of its statement, so
// the text is on disk before the mode changes and before a caller runs the file; a script still
// open for writing could not be executed.
void launcherPinWriteFile(const std::string& path, std::string_view text, bool executable = false) {
  std::ofstream(path) << text;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Runs a program to its end in dir with the facade's environment; its standard output.
std::string launcherPinRun(const std::string& dir, Args argv) {
  // The program name is split off because proc::Command takes it apart from its arguments. The
  // list must not be empty, since front() on an empty vector is undefined.
  const std::string program = argv.front();
  argv.erase(argv.begin());
  proc::Command cmd(program, std::move(argv));
  cmd.Dir = dir;
  cmd.Env = base::env::Environ();
  std::string out;
  // The writer holds a reference to out, so the output must be read only after Run has returned.
  cmd.Stdout = proc::Stdio::Writer([&](std::string_view chunk) { out += chunk; });
  base::Error err = cmd.Run();
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function. A failing
  // program marks the test as failed, yet the caller still gets the output so far and must cope
  // with it being short or empty.
  EXPECT_FALSE(err) << program << ": " << err.Message();
  return out;
}

// Only the version varies. Locator is the digest of a fixed text that matches none of the package
// arguments in the tests, so a check against it shows that the value was copied from the lock and
// not computed again from the arguments.
mcplaunch::LauncherLock launcherPinLock(std::string version) {
  mcplaunch::LauncherLock lock;
  lock.Server = "srv";
  lock.Workspace = "w";
  lock.Locator = digestText("loc");
  lock.ResolvedVersion = std::move(version);
  lock.ContentSHA256 = digestText("content");
  return lock;
}

// Forty lowercase hex digits, the form of a full git commit id. The fake git prints it and the
// expected locks and arguments contain it, so both sides change together.
const std::string kLauncherPinCommit = "0123456789abcdef0123456789abcdef01234567";

// ---- Recognition and argument rewriting ---------------------------------------------------------

TEST(LauncherPinLocator, RecognisesLaunchersAndTheirPackageArgument) {
  // The expected launcherLocator holds the launcher's bare name, the package text, the index of
  // its argument and the text in front of the package inside that argument. For "--from=tool[x]"
  // at index 0 the package is "tool[x]" and the prefix "--from=", which a rewrite has to put back.
  struct Case {
    std::string command;
    Args args;
    // Two kinds of "nothing" are kept apart: nullopt means the command is no launcher at all,
    // while a launcher whose package argument cannot be told has a value with an empty locator.
    // The first is started as it is, the second is refused when pinning is asked for.
    std::optional<launcherLocator> want;
  } cases[] = {
      {"npx",
       {"-y", "@scope/pkg@^1.2", "--port", "1"},
       launcherLocator{"npx", "@scope/pkg@^1.2", 1, ""}},
      {"  /opt/node/NPX.EXE ", {"pkg"}, launcherLocator{"npx", "pkg", 0, ""}},
      {"C:\\tools\\Bunx.exe", {"--bun", "pkg@1"}, launcherLocator{"bunx", "pkg@1", 1, ""}},
      {"npx", {"--registry=https://r", "--", "pkg"}, launcherLocator{"npx", "pkg", 2, ""}},
      // "-p" takes a value and is not among the safe flags: no package argument.
      {"npx", {"-p", "pkg", "tool"}, launcherLocator{"npx", "", 0, ""}},
      {"npx", {"-y"}, launcherLocator{"npx", "", 0, ""}},
      {"npx", {"--"}, launcherLocator{"npx", "", 0, ""}},
      {"uvx",
       {"--offline", "--from", "tool[cli]==1.0", "tool"},
       launcherLocator{"uvx", "tool[cli]==1.0", 2, ""}},
      {"uvx", {"--from=tool[x]", "tool"}, launcherLocator{"uvx", "tool[x]", 0, "--from="}},
      {"uvx", {"--refresh", "tool"}, launcherLocator{"uvx", "tool", 1, ""}},
      {"uvx", {"tool", "--from"}, launcherLocator{"uvx", "tool", 0, ""}},
      {"node", {"server.js"}, std::nullopt},
      {"npx-wrapper", {"pkg"}, std::nullopt},
  };
  for (const Case& tc : cases) {
    Spec spec;
    spec.Command = tc.command;
    spec.Args = tc.args;
    EXPECT_EQ(launcherLocatorForSpec(spec), tc.want)
        << tc.command << " " << base::FormatList(tc.args);
  }
}

// Each case is applied twice, without and with the offline flag. The identity arguments must come
// out the same both times, because they name what was pinned, while the flag only changes how it
// is started and so shows up in LaunchArgs alone.
TEST(LauncherPinArgs, RewritesThePackageArgumentAndPlacesTheOfflineFlag) {
  struct Case {
    std::string name;
    std::string command;
    Args args;
    std::string resolved;
    Args identity;  // without the offline flag
    Args offline;   // with it
  } cases[] = {
      {"npx scoped range",
       "npx",
       {"-y", "@scope/pkg@^1.2", "--port", "1"},
       "@scope/pkg@1.4.0",
       {"-y", "@scope/pkg@1.4.0", "--port", "1"},
       {"-y", "--offline", "@scope/pkg@1.4.0", "--port", "1"}},
      {"bunx", "bunx", {"pkg"}, "pkg@2.0.0", {"pkg@2.0.0"}, {"--no-install", "pkg@2.0.0"}},
      {"offline already present",
       "npx",
       {"--offline", "pkg"},
       "pkg@1.0.0",
       {"--offline", "pkg@1.0.0"},
       {"--offline", "pkg@1.0.0"}},
      {"bunx with --offline",
       "bunx",
       {"pkg", "--offline"},
       "pkg@1.0.0",
       {"pkg@1.0.0", "--offline"},
       {"pkg@1.0.0", "--offline"}},
      {"bunx with --no-install",
       "bunx",
       {"--no-install", "pkg"},
       "pkg@1.0.0",
       {"--no-install", "pkg@1.0.0"},
       {"--no-install", "pkg@1.0.0"}},
      // After "--" the flag would be read as the package: it goes in front of "--".
      {"npx end of options",
       "npx",
       {"-y", "--", "pkg", "-x"},
       "pkg@3.1.0",
       {"-y", "--", "pkg@3.1.0", "-x"},
       {"-y", "--offline", "--", "pkg@3.1.0", "-x"}},
      {"uvx --from",
       "uvx",
       {"--from", "tool==1.0", "tool", "serve"},
       "tool==1.0",
       {"--from", "tool==1.0", "tool", "serve"},
       {"--offline", "--from", "tool==1.0", "tool", "serve"}},
      {"uvx --from= with extras",
       "uvx",
       {"--from=tool[cli]", "tool"},
       "tool[cli]==2.5.1",
       {"--from=tool[cli]==2.5.1", "tool"},
       {"--offline", "--from=tool[cli]==2.5.1", "tool"}},
      {"uvx plain", "uvx", {"tool"}, "tool==0.3", {"tool==0.3"}, {"--offline", "tool==0.3"}},
      // A git locator keeps its address; the ref becomes the commit.
      {"git+ address kept",
       "npx",
       {"-y", "git+https://example.test/o/r.git@main"},
       kLauncherPinCommit,
       {"-y", "git+https://example.test/o/r.git@" + kLauncherPinCommit},
       {"-y", "--offline", "git+https://example.test/o/r.git@" + kLauncherPinCommit}},
      // The shortest locator that resolves: "@" at position 12.
      {"git+ shortest",
       "uvx",
       {"--from", "git+ssh://ab@v1", "tool"},
       kLauncherPinCommit,
       {"--from", "git+ssh://ab@" + kLauncherPinCommit, "tool"},
       {"--offline", "--from", "git+ssh://ab@" + kLauncherPinCommit, "tool"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Spec spec;
    spec.Name = "srv";
    spec.Command = tc.command;
    spec.Args = tc.args;
    auto loc = launcherLocatorForSpec(spec);
    // Guards the dereferences below. ASSERT leaves the whole test, so one failing case also skips
    // the cases after it.
    ASSERT_TRUE(loc && !loc->locator.empty());
    const auto lock = launcherPinLock(tc.resolved);
    // The second parameter decides about the offline flag. With false, the launch arguments equal
    // the identity arguments, which hold the resolved version in place of the declared range.
    Spec online = applyLauncherResolution(spec, false, *loc, lock);
    EXPECT_EQ(online.LauncherIdentityArgs, tc.identity);
    EXPECT_EQ(online.LaunchArgs, tc.identity);
    Spec offline = applyLauncherResolution(spec, true, *loc, lock);
    EXPECT_EQ(offline.LauncherIdentityArgs, tc.identity);
    EXPECT_EQ(offline.LaunchArgs, tc.offline);
    // Args keeps what was declared, even after the lock is applied. The pinned forms live in their
    // own fields, so the declared package argument can still be matched with its stored lock
    // later.
    EXPECT_EQ(offline.Args, tc.args);
    EXPECT_EQ(offline.LauncherLocator, lock.Locator);
    EXPECT_EQ(offline.LauncherResolvedVersion, tc.resolved);
    EXPECT_EQ(offline.LauncherDigest, mcplaunch::LauncherLockFingerprint(lock));
  }
}

// An empty result means the locator names no plain registry package. In "@scope/pkg@~2.1" the
// first "@" belongs to the scope and the second starts the range, which leaves "@scope/pkg";
// "@scope" alone has no package part, and "owner/repo" has a slash without a scope.
TEST(LauncherPinNames, NPMPackageNames) {
  struct Case {
    std::string locator, want;
  } cases[] = {
      {"pkg", "pkg"},
      {" pkg@^1 ", "pkg"},
      {"pkg@latest", "pkg"},
      {"@scope/pkg", "@scope/pkg"},
      {"@scope/pkg@~2.1", "@scope/pkg"},
      {"@s/p", "@s/p"},
      {"@/pkg", ""},
      {"@scope", ""},
      {"owner/repo", ""},
      {"github:owner/repo", ""},
      {"file:../pkg", ""},
      {"pkg@npm:other@1", ""},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(npmPackageName(tc.locator), tc.want) << tc.locator;
}

TEST(LauncherPinNPMView, ReadsOneObjectOrTheHighestOfAList) {
  // In the lists, the entry that should win carries this integrity and the others carry "x" or
  // "y". A wrong choice is thus caught by the content digest as well as by the version.
  const std::string integ = "sha512-abc";
  struct Case {
    std::string output;
    std::string want;  // resolved version, or "error: <text>"
  } cases[] = {
      {R"({"version":"1.2.3","dist.integrity":"sha512-abc"})", "pkg@1.2.3"},
      {R"({"version":"1.2.3","dist":{"integrity":"sha512-abc"}})", "pkg@1.2.3"},
      {R"({"version":"1.2.3","dist.integrity":"","dist":{"integrity":"sha512-abc"}})", "pkg@1.2.3"},
      // npm lists the versions in registry order: numeric, not text order, decides.
      {R"([{"version":"1.2.0","dist.integrity":"x"},{"version":"1.10.0","dist.integrity":"sha512-abc"},
           {"version":"1.9.3","dist.integrity":"y"}])",
       "pkg@1.10.0"},
      {R"([{"version":"2.0.0-rc.1","dist.integrity":"x"},{"version":"2.0.0","dist.integrity":"sha512-abc"},
           {"version":"2.0.0-rc.2","dist.integrity":"y"}])",
       "pkg@2.0.0"},
      {R"([{"version":7},{"version":"0.1.0","dist.integrity":"sha512-abc"}])", "pkg@0.1.0"},
      {R"([{"version":"1.0.0","dist.integrity":"x"},{"version":"1.1.0"}])",
       "error: npm did not return an exact version and integrity for \"pkg@^1\""},
      {R"([])", "error: npm did not return an exact version"},
      {R"({"version":1,"dist.integrity":"sha512-abc"})", "error: npm did not return"},
      {R"({"version":"1.0.0","dist":"sha512-abc"})", "error: npm did not return"},
      {R"("1.0.0")", "error: parse npm resolution for \"pkg@^1\": json: cannot unmarshal string"},
      {R"([1])", "error: parse npm resolution for"},
      {"npm notice\n", "error: parse npm resolution for"},
  };
  // The highest version is picked first and checked for integrity afterwards. With 1.0.0 complete
  // and 1.1.0 lacking its integrity, the result is an error, not a step back to 1.0.0. Entries
  // without a text version are passed over, as the list starting with version 7 shows.
  for (const Case& tc : cases) {
    auto got = parseNPMView(tc.output, "pkg", "pkg@^1");
    // The prefix "error: " is 7 characters long, so substr(7) leaves the text to look for. It is
    // searched as a part of the message, which lets several cases give just its beginning.
    if (tc.want.starts_with("error: ")) {
      ASSERT_FALSE(got) << tc.output;
      EXPECT_THAT(got.error().Message(), HasSubstr(tc.want.substr(7))) << tc.output;
      continue;
    }
    ASSERT_TRUE(got) << tc.output << ": " << got.error().Message();
    EXPECT_EQ(got->resolvedVersion, tc.want) << tc.output;
    EXPECT_EQ(got->contentSHA256, digestText(integ)) << tc.output;
  }
}

// Numbers inside a prerelease compare as numbers, so beta.2 comes before beta.11, and a release
// comes after its own prereleases. Text that is no version sorts below every real version in the
// list, which keeps it from winning when the highest is picked.
TEST(LauncherPinNPMView, VersionOrder) {
  const char* ascending[] = {
      "not-a-version", "0.9.0",         "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",         "1.2.0",
      "1.10.0",        "10.0.0"};
  // Each neighbouring pair is compared in both directions, so a comparison that ignores the order
  // of its arguments fails too. The bound i + 1 keeps the second index inside the array.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compareNPMVersions(ascending[i], ascending[i + 1]), 0) << ascending[i];
    EXPECT_GT(compareNPMVersions(ascending[i + 1], ascending[i]), 0) << ascending[i];
  }
  // Build metadata after "+" takes no part in the order.
  EXPECT_EQ(compareNPMVersions("1.0.0+build.5", "1.0.0"), 0);
}

// ---- Stored locks, the handshake mark and the start order ---------------------------------------

struct LauncherPinStore {
  // Declared before the manager, whose initialiser uses the folder's path. Members are destroyed
  // in reverse order, so the folder outlives this reference to the manager.
  testsupport::TempDir dir{"kestovan-pin-store-"};
  std::shared_ptr<mcplaunch::Manager> manager = std::make_shared<mcplaunch::Manager>(
      dir / "mcp-security.json", mcplaunch::WorkspaceFingerprint(dir.path()));

  // Each call gives a fresh Spec, but all of them share one manager and one state folder, so locks
  // and handshake marks carry over between them. The package argument sits at index 1, which the
  // tests rely on when they edit it.
  Spec NPXSpec() const {
    Spec spec;
    spec.Name = "srv";
    spec.Command = "npx";
    spec.Args = {"-y", "pkg@^1", "--stdio"};
    spec.LaunchManager = manager;
    spec.StateDir = dir / "state/srv";
    return spec;
  }
  // Stores a lock for the server's package argument, as authorising with pinning does.
  void Put(const Spec& spec, std::string version) {
    // The lock is tied to the server name and the digest of the package argument as declared, here
    // "pkg@^1". The lookup must use the same text, so an edited argument finds nothing. The
    // locator is dereferenced unchecked: the spec must name a launcher.
    mcplaunch::LauncherLock lock;
    lock.Server = spec.Name;
    lock.Locator = digestText(launcherLocatorForSpec(spec)->locator);
    lock.ResolvedVersion = std::move(version);
    lock.ContentSHA256 = digestText("integrity");
    EXPECT_FALSE(manager->PutLauncherLock(base::Background(), lock));
  }
};

TEST(LauncherPinStored, AddsTheOfflineFlagOnlyAfterAHandshakeWithThatLock) {
  LauncherPinStore store;
  Spec spec = store.NPXSpec();
  // No lock stored: unchanged.
  auto plain = applyStoredLauncherLock(spec);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->LaunchArgs.empty());
  EXPECT_TRUE(plain->LauncherDigest.empty());

  store.Put(spec, "pkg@1.4.0");
  // A lock exists but no handshake has been recorded for it, so the exact version is set without
  // "--offline". The launcher may still have to fetch that version on this first start.
  auto first = applyStoredLauncherLock(spec);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->LaunchArgs, (Args{"-y", "pkg@1.4.0", "--stdio"}));
  EXPECT_FALSE(first->LauncherDigest.empty());

  recordLauncherHandshake(*first);
  // The mark is looked up with the original spec and the digest of the lock. A spec without an
  // applied lock is enough, because the state folder comes from the spec and the digest is passed
  // in.
  EXPECT_TRUE(launcherHandshakeRecorded(spec, first->LauncherDigest));
  auto later = applyStoredLauncherLock(spec);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->LaunchArgs, (Args{"-y", "--offline", "pkg@1.4.0", "--stdio"}));
  // Only LaunchArgs differ between the first and the later start. Identity arguments and digest
  // stay equal, so the added flag does not make the server look like another one.
  EXPECT_EQ(later->LauncherIdentityArgs, first->LauncherIdentityArgs);
  EXPECT_EQ(later->LauncherDigest, first->LauncherDigest);

  // A new lock for the same locator (authorised again) starts without the flag once more.
  store.Put(spec, "pkg@1.5.0");
  // The mark belongs to one lock digest. The resolved version is part of the lock, so the
  // handshake made with 1.4.0 does not count for 1.5.0.
  auto renewed = applyStoredLauncherLock(spec);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->LaunchArgs, (Args{"-y", "pkg@1.5.0", "--stdio"}));

  // Without a state folder nothing can be remembered: the flag is never added.
  Spec stateless = spec;
  stateless.StateDir.clear();
  // Recording without a state folder must be harmless: the call returns, and the next line finds
  // the arguments still without the flag, although a handshake was reported.
  recordLauncherHandshake(*applyStoredLauncherLock(stateless));
  EXPECT_EQ(applyStoredLauncherLock(stateless)->LaunchArgs, (Args{"-y", "pkg@1.5.0", "--stdio"}));

  // An edited package argument has no lock; settings with a lock applied is left alone; so is one
  // without a launch manager.
  Spec edited = spec;
  edited.Args[1] = "pkg@^2";
  EXPECT_TRUE(applyStoredLauncherLock(edited)->LauncherDigest.empty());
  // The store now holds 1.5.0 while first still carries 1.4.0. Equal arguments therefore prove
  // that an applied lock is not looked up a second time; otherwise the version would have moved.
  EXPECT_EQ(applyStoredLauncherLock(*first)->LaunchArgs, first->LaunchArgs);
  Spec unmanaged = spec;
  unmanaged.LaunchManager.reset();
  EXPECT_TRUE(applyStoredLauncherLock(unmanaged)->LauncherDigest.empty());
}

TEST(LauncherPinStored, AnUnreadableStoreEndsTheStartAtStageLaunch) {
  LauncherPinStore store;
  // The file is put where the manager keeps its state, with text that does not parse as JSON.
  // Reading the stored lock has to report this instead of treating the store as empty, which would
  // start the server unpinned.
  launcherPinWriteFile(store.manager->Path(), "{not json");
  Spec spec = store.NPXSpec();
  // Were the lock step skipped, the start would end at "authorization" without starting npx.
  spec.RequireLaunchApproval = true;
  auto c = start(base::Background(), base::Background(), spec);
  ASSERT_FALSE(c);
  EXPECT_EQ(startupFailureDetails(c.error()).stage, "launch");
  EXPECT_THAT(c.error().Message(), HasSubstr("parse MCP launch authorization state"));
}

// ---- Fake npm and git: command lines, environment, refusals -------------------------------------

// A folder of fake "npm" and "git" programs that record their arguments, environment and standard
// input, and answer like the real ones.
struct LauncherPinFakeTools {
  // The probe answers with an empty string, so the PATH of a real login shell on the test machine
  // plays no part in finding npm and git.
  ScopedShellPATHProbe no_login_shell{[](const base::Context&) { return std::string(); }};
  testsupport::TempDir dir{"kestovan-pin-fake-"};
  // Optional because the override can be made only after the folder and the scripts exist. As the
  // last member it is destroyed first, so the old environment is back before the folder goes away.
  std::optional<base::env::ScopedOverride> env;

  LauncherPinFakeTools() {
    std::filesystem::create_directories(dir / "bin");
    // The environment as the process received it (a shell drops names such as
    // "npm_config_@scope:registry" from its own).
    std::string record = R"sh(#!/bin/sh
log="@DIR@/$(basename "$0")"
printf '%s\n' "$@" > "$log.args"
tr '\0' '\n' < /proc/$$/environ > "$log.env"
readlink /proc/self/fd/0 > "$log.stdin"
)sh";
    // Puts the real folder in place of the 5 characters "@DIR@". The rest of the script names its
    // logs after its own file name, so the same text serves both programs and writes npm.args or
    // git.args.
    record.replace(record.find("@DIR@"), 5, dir.path());
    // Prints the same version 1.0.0 whatever package is asked for, so the tests learn what was
    // requested from the recorded arguments, not from the answer.
    launcherPinWriteFile(dir / "bin/npm",
                         record + R"(echo '{"version":"1.0.0","dist":{"integrity":"sha512-fake"}}')"
                                  "\n",
                         true);
    // Answers in the form of git ls-remote: commit id, tab, ref name. The doubled backslash in
    // "\\t" leaves the escape for the shell's printf to expand, while the raw script text before
    // it needs no doubling.
    launcherPinWriteFile(dir / "bin/git",
                         record + "printf '" + kLauncherPinCommit + "\\trefs/heads/main\\n'\n",
                         true);
    // The path is joined as one text, so only its first entry lies in the temporary folder and the
    // fakes are found before real tools. The system folders must stay, since the scripts call
    // basename, tr and readlink. GIT_SSH_COMMAND_OWN differs from a dropped name by its ending
    // only and shows that whole names are compared.
    env.emplace(std::map<std::string, std::string>{
        {"PATH", dir / "bin:/usr/bin:/bin"},
        {"HOME", dir.path()},
        {"GIT_SSH_COMMAND_OWN", "kept"},
        {"LAUNCHER_PIN_TEST_CREDENTIAL", "sk-not-for-children"},
    });
    // Registering the name marks the variable as a credential. The resolver test then expects its
    // value to be absent from what npm and git receive.
    childenv::RegisterCredentialEnvKeys({"LAUNCHER_PIN_TEST_CREDENTIAL"});
  }
  std::string Read(std::string_view name) const { return launcherPinReadFile(dir / name); }
  // The script writes its .args file first, even when it gets no arguments, so the file's
  // existence tells that the program was started.
  bool Ran(std::string_view tool) const {
    return std::filesystem::exists(dir / (std::string(tool) + ".args"));
  }
};

// Declares a server whose environment mixes registry settings, in both spellings of the npm
// prefix, with variables that change how node or git run. The registry settings are expected to
// reach the resolvers; the others, including the declared PATH, are not.
Spec launcherPinDeclared(Args args, std::string command = "npx") {
  Spec spec;
  spec.Name = "srv";
  spec.Command = std::move(command);
  spec.Args = std::move(args);
  spec.Env = {{"npm_config_registry", "http://registry.invalid/"},
              {"NPM_CONFIG_@scope:registry", "http://scoped.invalid/"},
              {"NODE_OPTIONS", "--require /tmp/evil.js"},
              {"GIT_SSH_COMMAND", "touch /tmp/evil"},
              {"GIT_CONFIG_COUNT", "1"},
              {"GIT_CONFIG_KEY_0", "core.sshCommand"},
              {"PATH", "/declared/bin"}};
  return spec;
}

TEST(LauncherPinResolvers, NPMAndGitRunWithTheChildEnvironmentAndRegistrySettingsOnly) {
  LauncherPinFakeTools tools;
  auto npm =
      preparePersistentLauncher(base::Background(), launcherPinDeclared({"-y", "@scope/pkg@^1"}));
  ASSERT_TRUE(npm) << npm.error().Message();
  ASSERT_TRUE(npm->lock);
  EXPECT_EQ(npm->lock->ResolvedVersion, "@scope/pkg@1.0.0");
  EXPECT_EQ(npm->lock->ContentSHA256, digestText("sha512-fake"));
  EXPECT_EQ(npm->lock->Locator, digestText("@scope/pkg@^1"));
  EXPECT_EQ(npm->spec.LaunchArgs, (Args{"-y", "@scope/pkg@1.0.0"}));
  // The script writes one argument per line, so this compares the complete command line. npm is
  // given the declared range and does the choosing itself.
  EXPECT_EQ(tools.Read("npm.args"), "view\n@scope/pkg@^1\nversion\ndist.integrity\n--json\n");

  auto git = preparePersistentLauncher(
      base::Background(),
      launcherPinDeclared({"--from", "git+ssh://git@host.test/o/r.git@main", "tool"}, "uvx"));
  ASSERT_TRUE(git) << git.error().Message();
  EXPECT_EQ(git->lock->ResolvedVersion, kLauncherPinCommit);
  EXPECT_EQ(git->lock->ContentSHA256, digestText(kLauncherPinCommit));
  EXPECT_EQ(tools.Read("git.args"), "ls-remote\nssh://git@host.test/o/r.git\nmain\n");

  for (std::string_view tool : {"npm", "git"}) {
    SCOPED_TRACE(tool);
    // The log holds one variable per line, so a pattern that ends in a line break checks the value
    // to its end and not just its beginning.
    const std::string env = tools.Read(std::string(tool) + ".env");
    EXPECT_THAT(env, HasSubstr("npm_config_registry=http://registry.invalid/\n"));
    EXPECT_THAT(env, HasSubstr("NPM_CONFIG_@scope:registry=http://scoped.invalid/\n"));
    EXPECT_THAT(env, HasSubstr("GIT_TERMINAL_PROMPT=0\n"));
    EXPECT_THAT(env, HasSubstr("GIT_SSH_COMMAND_OWN=kept\n"));
    // The slash binds tighter than the plus, so the folder is joined first and "PATH=" is put in
    // front afterwards. The expected value is the facade's PATH, not the "/declared/bin" of the
    // server.
    EXPECT_THAT(env, HasSubstr("PATH=" + tools.dir / "bin:/usr/bin:/bin\n"));
    EXPECT_THAT(env, ::testing::Not(HasSubstr("NODE_OPTIONS")));
    // The equals sign matters: without it the pattern would also match GIT_SSH_COMMAND_OWN, which
    // has to be kept. The next check does the opposite and uses a bare prefix to cover all
    // GIT_CONFIG_ names.
    EXPECT_THAT(env, ::testing::Not(HasSubstr("GIT_SSH_COMMAND=")));
    EXPECT_THAT(env, ::testing::Not(HasSubstr("GIT_CONFIG_")));
    EXPECT_THAT(env, ::testing::Not(HasSubstr("sk-not-for-children")));
    // Standard input is the null device, so a resolver that asks a question reads end of file
    // instead of waiting for an answer.
    EXPECT_EQ(tools.Read(std::string(tool) + ".stdin"), "/dev/null\n");
  }
}

TEST(LauncherPinResolvers, AResolverThatHangsEndsWithTheContext) {
  LauncherPinFakeTools tools;
  // Overwrites the fake npm, so it neither records nor answers. Its 30 seconds lie far above the
  // 300 ms deadline and the 10 second bound checked at the end.
  launcherPinWriteFile(tools.dir / "bin/npm", "#!/bin/sh\nsleep 30\n", true);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  const auto began = std::chrono::steady_clock::now();
  auto got = preparePersistentLauncher(ctx, launcherPinDeclared({"-y", "pkg@^1"}));
  // Called before the first ASSERT, which could leave the test early, so the context is released
  // on each path.
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded)) << got.error().Message();
  EXPECT_THAT(got.error().Message(), HasSubstr("resolve npm package \"pkg@^1\": "));
  // Ten seconds leave room for a slow machine and are still well below the 30 seconds of the
  // script, so passing means the call did not wait for the program to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST(LauncherPinResolvers, RefusesArgumentsThatWouldBeReadAsOptions) {
  LauncherPinFakeTools tools;
  struct Case {
    std::string command;
    Args args;
    std::string want;
  } cases[] = {
      {"npx",
       {"--", "--upload-pack=touch /tmp/x"},
       "npm package locator \"--upload-pack=touch /tmp/x\" must not begin with \"-\""},
      {"bunx", {"--", "-pkg"}, "npm package locator \"-pkg\" must not begin with \"-\""},
      {"npx",
       {"git+--upload-pack=touch /tmp/x@main"},
       "git repository address \"--upload-pack=touch /tmp/x\" must not begin with \"-\""},
      {"uvx",
       {"--from", "git+https://host.test/r@--upload-pack=x", "tool"},
       "git ref \"--upload-pack=x\" must not begin with \"-\""},
      {"uvx", {"--from=-tool", "tool"}, "unsupported uvx package locator \"-tool\""},
      {"npx", {"-p", "pkg", "tool"}, "npx package locator was not found"},
  };
  for (const Case& tc : cases) {
    auto got =
        preparePersistentLauncher(base::Background(), launcherPinDeclared(tc.args, tc.command));
    ASSERT_FALSE(got) << base::FormatList(tc.args);
    EXPECT_EQ(got.error().Message(), tc.want);
  }
  // The refusals have to come before any program is started. The fakes are on the PATH and would
  // have left their .args files.
  EXPECT_FALSE(tools.Ran("npm"));
  EXPECT_FALSE(tools.Ran("git"));
}

TEST(LauncherPinResolvers, MessagesWhenAToolIsMissingOrTheLocatorIsUnsupported) {
  ScopedShellPATHProbe no_login_shell{[](const base::Context&) { return std::string(); }};
  testsupport::TempDir empty("kestovan-pin-nopath-");
  // PATH holds one empty folder, so neither npm nor git can be found. The unsupported locators
  // must still give their own message, which shows that the form of a locator is checked before
  // the tool is looked for.
  base::env::ScopedOverride env({{"PATH", empty.path()}, {"HOME", empty.path()}});
  struct Case {
    std::string command;
    Args args;
    std::string want;  // "" = success without any program
  } cases[] = {
      {"npx", {"pkg@1"}, "npm is required to lock \"pkg@1\""},
      {"npx", {"owner/repo"}, "unsupported npm package locator \"owner/repo\""},
      {"npx", {"github:owner/repo"}, "unsupported npm package locator \"github:owner/repo\""},
      {"npx",
       {"git+https://host.test/r.git@main"},
       "git is required to resolve \"git+https://host.test/r.git@main\""},
      {"npx",
       {"git+https://h@"},
       "git launcher locator \"git+https://h@\" requires an explicit ref"},
      {"npx", {"git+ssh://a@b"}, "git launcher locator \"git+ssh://a@b\" requires an explicit ref"},
      // A full commit id needs no git at all.
      {"npx", {"git+https://host.test/r.git@" + base::ToUpperASCII(kLauncherPinCommit)}, ""},
  };
  for (const Case& tc : cases) {
    Spec spec;
    spec.Name = "srv";
    spec.Command = tc.command;
    spec.Args = tc.args;
    auto got = preparePersistentLauncher(base::Background(), spec);
    if (tc.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // The locator carries the commit in capitals and the lock holds it in lowercase, so two
      // spellings of one commit give the same pinned version and arguments.
      EXPECT_EQ(got->lock->ResolvedVersion, kLauncherPinCommit);
      EXPECT_EQ(got->spec.LaunchArgs, (Args{"git+https://host.test/r.git@" + kLauncherPinCommit}));
      continue;
    }
    ASSERT_FALSE(got) << base::FormatList(tc.args);
    EXPECT_EQ(got.error().Message(), tc.want);
  }
  // A command that is no launcher is returned unchanged without a lock.
  Spec node;
  node.Command = "node";
  node.Args = {"server.js"};
  auto same = preparePersistentLauncher(base::Background(), node);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->lock);
  EXPECT_EQ(same->spec.Args, node.Args);
  EXPECT_TRUE(same->spec.LaunchArgs.empty());
}

// ---- A local git repository ---------------------------------------------------------------------

TEST(LauncherPinGit, ResolvesABranchOfALocalRepositoryThroughLsRemote) {
  ScopedShellPATHProbe no_login_shell{[](const base::Context&) { return std::string(); }};
  testsupport::TempDir dir("kestovan-pin-git-");
  // A temporary HOME and GIT_CONFIG_NOSYSTEM keep the machine's own git settings out. That also
  // removes any configured identity, and git commit needs one, so author and committer are given
  // here.
  base::env::ScopedOverride env({{"PATH", "/usr/bin:/bin"},
                                 {"HOME", dir.path()},
                                 {"GIT_CONFIG_NOSYSTEM", "1"},
                                 {"GIT_AUTHOR_NAME", "t"},
                                 {"GIT_AUTHOR_EMAIL", "t@example.test"},
                                 {"GIT_COMMITTER_NAME", "t"},
                                 {"GIT_COMMITTER_EMAIL", "t@example.test"}});
  const std::string repo = dir / "repo";
  std::filesystem::create_directories(repo);
  launcherPinRun(repo, {"git", "init", "-q", "-b", "main"});
  launcherPinRun(repo, {"git", "commit", "-q", "--allow-empty", "-m", "one"});
  // The tag sits between two commits, so v1 and main point to different ids and mixing them up
  // would be noticed. It is a lightweight tag: its id is that of the commit, and rev-parse and
  // ls-remote agree on it. An annotated tag would have an object id of its own.
  launcherPinRun(repo, {"git", "tag", "v1"});
  launcherPinRun(repo, {"git", "commit", "-q", "--allow-empty", "-m", "two"});
  const std::string head = base::Trimmed(launcherPinRun(repo, {"git", "rev-parse", "main"}));
  const std::string v1 = base::Trimmed(launcherPinRun(repo, {"git", "rev-parse", "v1"}));
  // Also catches a failed git call above, since the helper returns whatever was printed, possibly
  // nothing.
  ASSERT_EQ(head.size(), 40u);

  Spec spec;
  spec.Name = "srv";
  spec.Command = "npx";
  spec.Args = {"-y", "git+file://" + repo + "@main", "--stdio"};
  auto pinned = preparePersistentLauncher(base::Background(), spec);
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_EQ(pinned->lock->ResolvedVersion, head);
  EXPECT_EQ(pinned->spec.LaunchArgs, (Args{"-y", "git+file://" + repo + "@" + head, "--stdio"}));

  auto tag = resolveGitLocator(base::Background(), "git+file://" + repo + "@v1", spec);
  ASSERT_TRUE(tag) << tag.error().Message();
  EXPECT_EQ(tag->resolvedVersion, v1);

  // git ls-remote succeeds with empty output when no ref matches, so this error comes from reading
  // the answer. The missing repository below makes git itself fail, and that message carries its
  // exit status instead.
  auto missing = resolveGitLocator(base::Background(), "git+file://" + repo + "@no-such-ref", spec);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "git ref \"git+file://" + repo + "@no-such-ref\" did not resolve to one exact commit");
  auto gone = resolveGitLocator(base::Background(), "git+file://" + dir / "gone@main", spec);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(),
              HasSubstr("resolve git ref \"git+file://" + dir / "gone@main\": exit status"));
}

// ---- A loopback PyPI JSON API -------------------------------------------------------------------

class LauncherPinPyPI {
 public:
  // The order counts: the port is bound first, the routes are added before the listener runs, and
  // the base URL is set last, once connections are accepted. From then on, lookups in this process
  // go to this server, so two such objects must not live at the same time.
  LauncherPinPyPI() {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    auto doc = [](std::string version, std::vector<std::string> digests) {
      base::Json urls = base::Json::array();
      for (auto& d : digests)
        urls.push_back({{"filename", "f"}, {"digests", {{"md5", "x"}, {"sha256", d}}}});
      return base::Json{{"info", {{"name", "n"}, {"version", version}}}, {"urls", urls}}.dump();
    };
    // The spaces and the empty digest are deliberate. The version is expected as "1.5.0", and the
    // digests trimmed, without the empty one and sorted, as "aaa" and "bbb" on two lines, so the
    // order of the files does not change the lock.
    Serve("/pypi/demo-tool/json", doc(" 1.5.0 ", {"bbb", " aaa ", ""}));
    Serve("/pypi/demo-tool/1.4.0/json", doc("1.4.0", {"ccc"}));
    // Answers the request for 1.4 with version 1.4.0. An exact pin must come back in the same
    // spelling, so this document leads to the "unexpected version" error.
    Serve("/pypi/demo-tool/1.4/json", doc("1.4.0", {"ccc"}));
    Serve("/pypi/bare/json", doc("2.0.0", {}));
    Serve("/pypi/typed/json", R"({"info":{"version":2},"urls":[]})");
    // The keys differ in letter case from the other documents and must be read all the same.
    Serve("/pypi/Mixed.Case_name/json",
          R"({"INFO":{"Version":"0.1"},"URLS":[{"Digests":{"SHA256":"ddd"}}]})");
    // Has to be added last: httplib takes the first route that matches, and this pattern matches
    // every path. Unknown packages are recorded as well, so the tests can count their requests.
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Hit(req.path);
      res.status = 404;
    });
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
    netclient::testing::WaitAccepting(port_);
    setPyPIJSONBaseURL(fmt::format("http://127.0.0.1:{}/pypi/", port_));
  }
  ~LauncherPinPyPI() {
    // The base URL is taken back before the server stops, so later lookups do not go to a closed
    // port. Then stop ends the listening loop and the join waits for it; handlers write to the
    // path list and its mutex, which are destroyed before the server member.
    setPyPIJSONBaseURL("");
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy made under the lock, because handlers add paths from the server's threads.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  void Serve(std::string path, std::string body) {
    // Path and body are captured by value, since the handler runs long after this call has
    // returned.
    svr_.Get(path, [this, path, body](const httplib::Request&, httplib::Response& res) {
      Hit(path);
      res.set_content(body, "application/json");
    });
  }
  void Hit(std::string path) {
    std::lock_guard lock(mu_);
    paths_.push_back(std::move(path));
  }
  httplib::Server svr_;
  int port_ = 0;
  std::jthread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

TEST(LauncherPinPyPIResolution, ResolvesThroughTheJSONAPI) {
  base::env::ScopedOverride env(std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  LauncherPinPyPI pypi;
  struct Case {
    std::string locator;
    std::string path;  // requested; "" = no request
    std::string want;  // resolved version, or "error: <text>"
    std::string digests = "";
  } cases[] = {
      {"demo-tool", "/pypi/demo-tool/json", "demo-tool==1.5.0", "aaa\nbbb"},
      {" demo-tool[cli,extra] ", "/pypi/demo-tool/json", "demo-tool[cli,extra]==1.5.0", "aaa\nbbb"},
      {"demo-tool==1.4.0", "/pypi/demo-tool/1.4.0/json", "demo-tool==1.4.0", "ccc"},
      {"demo-tool==1.4", "/pypi/demo-tool/1.4/json",
       "error: PyPI resolved \"demo-tool==1.4\" to unexpected version \"1.4.0\""},
      {"Mixed.Case_name", "/pypi/Mixed.Case_name/json", "Mixed.Case_name==0.1", "ddd"},
      {"bare", "/pypi/bare/json",
       "error: PyPI did not return an exact version and file digests for \"bare\""},
      {"typed", "/pypi/typed/json",
       "error: parse PyPI resolution for \"typed\": json: cannot unmarshal number into "
       "info.version of type string"},
      {"absent", "/pypi/absent/json", "error: resolve PyPI package \"absent\": 404 Not Found"},
      {"demo-tool==1.*", "",
       "error: uvx locator \"demo-tool==1.*\" uses a wildcard version; pin one exact version"},
      {"demo-tool>=1.0", "", "error: unsupported uvx package locator \"demo-tool>=1.0\""},
      {"demo-tool[]", "", "error: unsupported uvx package locator \"demo-tool[]\""},
      {"demo-tool==", "", "error: unsupported uvx package locator \"demo-tool==\""},
      {"_tool", "", "error: unsupported uvx package locator \"_tool\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.locator);
    // The count before the call shows exactly what the one lookup asked for: a single new path, or
    // none for locators that must be refused without a request.
    const size_t before = pypi.Paths().size();
    // Surrounding spaces and extras do not reach the URL: " demo-tool[cli,extra] " asks for
    // /pypi/demo-tool/json. The extras come back in the result, "demo-tool[cli,extra]==1.5.0",
    // because uvx needs them to install the same thing.
    auto got = resolvePyPIPackage(base::Background(), tc.locator);
    const auto paths = pypi.Paths();
    if (tc.path.empty()) {
      EXPECT_EQ(paths.size(), before);
    } else {
      ASSERT_EQ(paths.size(), before + 1);
      EXPECT_EQ(paths.back(), tc.path);
    }
    if (tc.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), tc.want.substr(7));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->resolvedVersion, tc.want);
    // The content digest covers the joined list of file digests, so one lock stands for all the
    // files of the release.
    EXPECT_EQ(got->contentSHA256, digestText(tc.digests));
  }
}

TEST(LauncherPinPyPIResolution, UvxFromAsksForTheDocumentOfTheNamedVersion) {
  base::env::ScopedOverride env(std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  LauncherPinPyPI pypi;
  Spec spec;
  spec.Name = "srv";
  spec.Command = "uvx";
  spec.Args = {"--from", "demo-tool==1.4.0", "demo-tool", "serve"};
  auto pinned = preparePersistentLauncher(base::Background(), spec);
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_EQ(pinned->lock->ResolvedVersion, "demo-tool==1.4.0");
  // The declared argument is already exact, so pinning changes nothing in the command line. The
  // value of the lock here lies in the recorded file digests.
  EXPECT_EQ(pinned->spec.LaunchArgs, spec.Args);
  EXPECT_EQ(pypi.Paths(), (Args{"/pypi/demo-tool/1.4.0/json"}));
}

// ---- A loopback npm registry serving a packed fixture ------------------------------------------

// Serves the packument of the fixture package (four versions, only 1.10.0 with a real tarball) and
// that tarball, and counts the requests.
class LauncherPinRegistry {
 public:
  // Integrity and shasum must belong to the given tarball, because npm checks what it downloads
  // against the packument. The port is bound first, since the tarball addresses inside the
  // packument contain it.
  LauncherPinRegistry(const std::string& tarball, const std::string& integrity,
                      const std::string& shasum) {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    const std::string base = fmt::format("http://127.0.0.1:{}/", port_);
    base::Json versions = base::Json::object();
    // For the range ^1.2 the right answer is 1.10.0. Text order would favour 1.9.3, the first
    // entry is 1.2.0, and the "latest" tag points to 2.0.0 outside the range, so each simpler way
    // of choosing gives a wrong version.
    for (std::string v : {"1.2.0", "1.10.0", "1.9.3", "2.0.0"}) {
      // The other three versions have values derived from their version text, and their tarball
      // paths answer 404, so a start that picks one of them cannot succeed.
      const bool real = v == "1.10.0";
      versions[v] = {{"name", kName},
                     {"version", v},
                     {"bin", {{"pinned-server", "server.js"}}},
                     {"dist",
                      {{"integrity", real ? integrity : "sha512-" + digestText(v)},
                       {"shasum", real ? shasum : digestText(v).substr(0, 40)},
                       {"tarball", base + "tarballs/pinned-server-" + v + ".tgz"}}}};
    }
    const std::string packument = base::Json{
        {"name", kName},
        {"dist-tags", {{"latest", "2.0.0"}}},
        {"versions", versions}}.dump();
    const std::string tgz = launcherPinReadFile(tarball);
    svr_.Get(".*", [this, packument, tgz](const httplib::Request& req, httplib::Response& res) {
      {
        // Each request is recorded before it is answered, including those that end in 404. The
        // lock is held for this block only, not while the response is built.
        std::lock_guard lock(mu_);
        paths_.push_back(req.path);
      }
      // The slash in a scoped name may arrive plain or as a percent escape in either letter case.
      // Lowering the path lets two comparisons cover these forms; the tarball path is compared as
      // received.
      const std::string path = base::ToLowerASCII(req.path);
      if (path == "/@kestovan-fixture/pinned-server" ||
          path == "/@kestovan-fixture%2fpinned-server") {
        res.set_content(packument, "application/json");
      } else if (req.path == "/tarballs/pinned-server-1.10.0.tgz") {
        res.set_content(tgz, "application/octet-stream");
      } else {
        res.status = 404;
        res.set_content("{}", "application/json");
      }
    });
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
    netclient::testing::WaitAccepting(port_);
  }
  // The listener (and its workers) end before the members they write to are destroyed.
  ~LauncherPinRegistry() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/", port_); }
  size_t Requests() {
    std::lock_guard lock(mu_);
    return paths_.size();
  }

  // The handler's paths and the test's arguments spell this name out themselves, so a new name has
  // to be changed there and in the packed fixture too.
  static constexpr const char* kName = "@kestovan-fixture/pinned-server";

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::jthread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

TEST(LauncherPinNPM, PinsARangeStartsOnlineOnceThenOfflineFromThePrivateCache) {
  ScopedShellPATHProbe no_login_shell{[](const base::Context&) { return std::string(); }};
  testsupport::TempDir dir("kestovan-pin-npm-");
  // Read before the override below replaces the environment. This test runs the real npm, npx and
  // node, which have to be found where the machine has them.
  const std::string path = base::env::Get("PATH");
  std::filesystem::create_directories(dir / "home");
  // With its default options, copy takes the files directly in the folder and leaves out
  // subfolders. A fixture that gains subfolders would need the recursive option.
  std::filesystem::copy(std::string(KESTOVAN_FIXTURES) + "/mcp/pinned-server", dir / "pkg");
  std::map<std::string, std::string> vars = {{"PATH", path},
                                             {"HOME", dir / "home"},
                                             {"npm_config_cache", dir / "npm-cache"},
                                             {"npm_config_update_notifier", "false"},
                                             {"npm_config_fund", "false"},
                                             {"npm_config_audit", "false"},
                                             {"npm_config_loglevel", "error"}};
  // Two environments are needed in turn: npm pack must run before the registry exists, and the
  // registry's address is known only afterwards. The optional lets the second override replace the
  // first, and the map is kept so that one entry can be added.
  std::optional<base::env::ScopedOverride> env(std::in_place, vars);
  // npm pack --json prints an array with one object per package. File name, integrity and shasum
  // are taken from it, so the registry describes exactly the archive made in this run.
  const auto packed = base::ParseJson(
      launcherPinRun(dir / "pkg", {"npm", "pack", "--json", "--pack-destination", dir.path()}));
  ASSERT_TRUE(packed && packed->is_array() && !packed->empty());
  const base::Json& meta = packed->front();
  const std::string integrity = meta.at("integrity").get<std::string>();
  LauncherPinRegistry registry(dir / meta.at("filename").get<std::string>(), integrity,
                               meta.at("shasum").get<std::string>());
  // The registry is the user's setting, read through the environment facade.
  vars["npm_config_registry"] = registry.URL();
  env.emplace(vars);

  auto manager = std::make_shared<mcplaunch::Manager>(dir / "mcp-security.json",
                                                      mcplaunch::WorkspaceFingerprint(dir.path()));
  Spec spec;
  spec.Name = "pinned";
  spec.Command = "npx";
  spec.Args = {"-y", "@kestovan-fixture/pinned-server@^1.2", "--stdio"};
  spec.LaunchManager = manager;
  spec.StateDir = dir / "state/pinned";

  auto pinned = preparePersistentLauncher(base::Background(), spec);
  ASSERT_TRUE(pinned) << pinned.error().Message();
  ASSERT_TRUE(pinned->lock);
  const Args exact = {"-y", "@kestovan-fixture/pinned-server@1.10.0", "--stdio"};
  EXPECT_EQ(pinned->lock->ResolvedVersion, "@kestovan-fixture/pinned-server@1.10.0");
  EXPECT_EQ(pinned->lock->ContentSHA256, digestText(integrity));
  EXPECT_EQ(pinned->spec.LaunchArgs, exact);
  // Preparing returns the lock but does not store it. The starts below are given the plain spec,
  // so they can learn the pinned version only through this store.
  ASSERT_FALSE(manager->PutLauncherLock(base::Background(), *pinned->lock));

  // The first start with the lock fetches the exact version into the server's private cache.
  auto first = start(base::Background(), base::Background(), spec);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->spec.LaunchArgs, exact);
  EXPECT_EQ((*first)->spec.LauncherDigest, pinned->spec.LauncherDigest);
  (*first)->close();
  EXPECT_TRUE(std::filesystem::exists(dir / "state/pinned/cache"));
  EXPECT_TRUE(launcherHandshakeRecorded(spec, pinned->spec.LauncherDigest));

  // Later starts run offline and never ask the registry.
  const size_t requests = registry.Requests();
  auto second = start(base::Background(), base::Background(), spec);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)->spec.LaunchArgs,
            (Args{"-y", "--offline", "@kestovan-fixture/pinned-server@1.10.0", "--stdio"}));
  EXPECT_EQ((*second)->spec.LauncherIdentityArgs, exact);
  (*second)->close();
  EXPECT_EQ(registry.Requests(), requests);

  // A range no version satisfies fails with npm's exit status.
  Spec none = spec;
  none.Args[1] = "@kestovan-fixture/pinned-server@^5";
  auto failed = preparePersistentLauncher(base::Background(), none);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              HasSubstr("resolve npm package \"@kestovan-fixture/pinned-server@^5\": exit status"));
}

}  // namespace
}  // namespace kestovan::mcp
