// EnsureWorkbenchCLI: the probe's reading of what the host prints (scripted answers), and the whole
// provisioning against an OpenSSH server whose sessions run in a home and search path of the
// test's own, with fake "kestovan" and "npm" programs and the built program as the upload.
#include "remote/bootstrap/workbench.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/format.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/bootstrap_testing.h"
#include "remote/bootstrap/internal.h"
#include "remote/protocol/buildid.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote::bootstrap {
namespace {

namespace fs = std::filesystem;

using bootstraptest::FileText;
using bootstraptest::ModeOf;
using bootstraptest::WriteScript;

// Two well-formed revisions that differ, so builds of one version can be told apart by
// sourceRevision alone.
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kOtherRevision = "fedcba9876543210fedcba9876543210fedcba98";

// Keeps only the identity and drops the second half of the pair, so a test can also build an
// identity that Validate refuses, such as one with the revision "not-a-revision".
protocol::BuildID Build(std::string_view version = "v1.2.3",
                        std::string_view revision = kRevision) {
  return protocol::NewBuildID(version, revision).first;
}

// The build identity's line as the program prints it.
std::string BuildLine(const protocol::BuildID& b) {
  // Field order and the lack of spaces matter: the path test hashes this text and expects the
  // folder name that workbenchBinPath derives. Values are pasted in unescaped, so they must hold
  // no quotes or backslashes.
  return R"({"productVersion":")" + b.ProductVersion + R"(","sourceRevision":")" +
         b.SourceRevision + R"(","protocolVersion":")" + b.ProtocolVersion +
         R"(","schemaHash":")" + b.SchemaHash + R"("})";
}

// A fake program that answers "remote workbench-build-id" with line (nothing when empty).
void WriteFakeKestovan(const fs::path& path, const std::string& line) {
  // The line sits inside single quotes in the script, so it must contain none. The ":" fills the
  // branch when line is empty, since the shell rejects an "if" without a command.
  WriteScript(path, "if [ \"$1 $2\" = 'remote workbench-build-id' ]; then\n" +
                        (line.empty() ? std::string("  :\n") : "  echo '" + line + "'\n") +
                        "fi\n");
}

TEST(WorkbenchProbe, CommandTexts) {
  EXPECT_EQ(WorkbenchProbeCommand(""),
            "BIN=\"$(command -v kestovan 2>/dev/null)\"; echo \"$BIN\"; [ -n \"$BIN\" ] && "
            "\"$BIN\" remote workbench-build-id 2>/dev/null");
  // A single quote cannot stand inside a single-quoted word, so the word is closed, an escaped
  // quote added and the word reopened.
  EXPECT_EQ(WorkbenchProbeCommand("/h/it's/kestovan"),
            "BIN='/h/it'\\''s/kestovan'; [ -x \"$BIN\" ] || BIN=; echo \"$BIN\"; [ -n \"$BIN\" ] "
            "&& \"$BIN\" remote workbench-build-id 2>/dev/null");
}

TEST(WorkbenchProbe, BinPathIsKeyedByTheBuildsCompactJSON) {
  const protocol::BuildID b = Build();
  // Hashes the hand-written line instead of calling the JSON code, so a change of key order or
  // spacing shows up here. Sixteen hex digits match the 8 digest bytes used for the folder.
  const std::string key = base::Sha256Hex(BuildLine(b)).substr(0, 16);
  // The trailing slash of the home must not produce a double slash in the result.
  EXPECT_EQ(workbenchBinPath("/home/u/", b), "/home/u/.kestovan/remote/workbench/" + key + "/kestovan");
  EXPECT_NE(workbenchBinPath("/home/u", Build("v1.2.3", kOtherRevision)),
            workbenchBinPath("/home/u", b));
}

TEST(WorkbenchProbe, VersionsNpmCanPin) {
  for (std::string_view ok : {"v1", "v1.2", "v1.2.3", "v0.0.0", "v1.2.3-rc.1+b.7", "v1.2.3-x-y"}) {
    EXPECT_TRUE(isVPrefixedSemver(ok)) << ok;
  }
  // "v1.2-rc.1" and "v1+b" fail because short forms take no suffix, "v1.2.3-01" for the leading
  // zero, "v1.2.3-" and "v1.2.3+" for an empty identifier, and "v1.2.3 " because the space becomes
  // part of the last number.
  for (std::string_view bad : {"", "v", "dev", "1.2.3", "v01.2.3", "v1.02", "v1.2-rc.1", "v1+b",
                               "v1.2.3.4", "v1..2", "v1.2.3-", "v1.2.3-01", "v1.2.3+", "v1.2.3-a@b",
                               "v1.2.3 "}) {
    EXPECT_FALSE(isVPrefixedSemver(bad)) << bad;
  }
}

// What the probe makes of the host's output.
class WorkbenchProbeOutput : public bootstraptest::LocalHostTest {};

TEST_F(WorkbenchProbeOutput, Table) {
  const protocol::BuildID want = Build();
  struct Case {
    // A case fills either path or err; an empty err means the probe must succeed and return path.
    std::string name, output, path, err;
  } cases[] = {
      {"match", "/opt/bin/kestovan\n" + BuildLine(want) + "\n", "/opt/bin/kestovan", ""},
      {"padded", "\n  /opt/bin/kestovan \r\nnoise\n" + BuildLine(want) + "\r\n\n", "/opt/bin/kestovan",
       ""},
      {"nothing", "\n", "", "compatible kestovan command was not found"},
      {"path only", "/opt/bin/kestovan\n", "", "compatible kestovan command was not found"},
      {"empty first line", "   \n" + BuildLine(want), "", "compatible kestovan command was not found"},
      {"no JSON", "/opt/bin/kestovan\nkestovan v1.2.3\n", "",
       "remote kestovan does not expose a Workbench build ID"},
      {"wrong type", "/opt/bin/kestovan\n{\"productVersion\":5}\n", "",
       "remote kestovan does not expose a Workbench build ID"},
      {"other revision", "/opt/bin/kestovan\n" + BuildLine(Build("v1.2.3", kOtherRevision)), "",
       "remote kestovan is incompatible: build ID sourceRevision mismatch"},
      {"relative", "bin/kestovan\n" + BuildLine(want), "",
       "remote kestovan resolved to non-absolute path \"bin/kestovan\""},
      {"unclean", "/opt//bin/../kestovan\n" + BuildLine(want), "",
       "remote kestovan resolved to non-absolute path \"/opt//bin/../kestovan\""},
  };
  for (const Case& c : cases) {
    // A fresh connection for each case keeps the scripted answer of one from reaching the next.
    bootstraptest::LocalConn conn(nullptr);
    conn.Script("workbench-build-id", c.output);
    auto got = probeWorkbenchCLI(ctx_, conn, "", want);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.path) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

// The automatic chain on a host whose platform differs from the packaged program's: the packaged
// program is skipped without a record, the official download's and npm's failures are reported
// in order.
TEST_F(WorkbenchProbeOutput, AutoOnAnotherPlatformRecordsDownloadThenNpm) {
  // The search path names a folder this test never fills, so the first lookup finds no program and
  // the chain goes on to the install step.
  conn_->Env = {"PATH=" + (home_ / "empty-bin")};
  // This machine name is read as "arm", as the fetch arguments below show, so it cannot match the
  // packaged program's amd64.
  conn_->Script("uname -sm", "Linux armv7l\n");
  // The exit code 1 leads to the "npm install failed" branch, which quotes the end of npm's
  // output.
  conn_->Script("npm i -g", "npm ERR! 404 kestovan@1.2.3\n", 1);
  std::vector<std::string> fetched;
  // The empty strategy must behave as "auto". The packaged path does not exist, so an attempt to
  // read it would add a "packaged CLI" record to the expected error.
  WorkbenchOptions o{.Install = "",
                     .LocalBinary = "/nonexistent/kestovan-cli",
                     .LocalGOOS = "linux",
                     .LocalGOARCH = "amd64",
                     .ExpectedBuild = Build(),
                     .FetchBinary = [&](const base::Context&, std::string_view v, std::string_view os,
                                        std::string_view arch) -> base::Result<std::string> {
                       fetched.push_back(std::string(v) + " " + std::string(os) + "/" +
                                         std::string(arch));
                       return base::Fail(base::NewError("releaseasset: unsupported arch \"arm\""));
                     }};
  auto got = EnsureWorkbenchCLI(ctx_, *conn_, o);
  ASSERT_FALSE(got);
  // Two records joined by a line feed, in the order the sources were tried.
  EXPECT_EQ(got.error().Message(),
            "workbench bootstrap could not provision a compatible remote CLI: official linux/arm "
            "CLI: releaseasset: unsupported arch \"arm\"\nworkbench bootstrap: npm install failed: "
            "npm ERR! 404 kestovan@1.2.3");
  EXPECT_EQ(fetched, std::vector<std::string>{"v1.2.3 linux/arm"});
  // The download failed before any bytes were there to upload, so not even the per-build folder
  // was made.
  EXPECT_FALSE(fs::exists(home_ / ".kestovan"));

  // Without a downloader, that is recorded in its place.
  o.FetchBinary = nullptr;
  got = EnsureWorkbenchCLI(ctx_, *conn_, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "workbench bootstrap could not provision a compatible remote CLI: official release "
            "downloader is unavailable\nworkbench bootstrap: npm install failed: npm ERR! 404 "
            "kestovan@1.2.3");
}

TEST_F(WorkbenchProbeOutput, InvalidExpectedBuildFailsFirst) {
  WorkbenchOptions o{.ExpectedBuild = Build("v1.2.3", "not-a-revision")};
  auto got = EnsureWorkbenchCLI(ctx_, *conn_, o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("workbench bootstrap: invalid expected build: "))
      << got.error().Message();
  // The expected build is validated before the first probe, so the host must not have been sent a
  // single command.
  EXPECT_TRUE(conn_->Commands().empty());
}

// The whole provisioning over SSH.
class WorkbenchOverSSH : public ::testing::Test {
 protected:
  // sshd whose sessions run in the home with PATH led by path_head (the test's bin folder).
  void StartSshd(const std::string& path_head = "") {
    fs::create_directories(bin_);
    // The system folders stay at the end of PATH because the sessions need uname, and the fake npm
    // needs cat and chmod.
    sshd_ = std::make_unique<testsupport::Sshd>(testsupport::SshdOptions{
        .ForceHome = home_.path(),
        .ForceEnv = {"PATH=" + (path_head.empty() ? bin_.string() : path_head) + ":/usr/bin:/bin",
                     "LANG=C"}});
    client_ = bootstraptest::StartClient(*sshd_, local_.path());
    ASSERT_TRUE(client_);
    conn_ = std::make_unique<ClientConn>(client_);
  }
  void TearDown() override {
    // The pointer is still null when a test ends before StartSshd has connected.
    if (client_) client_->Close();
  }

  // The defaults describe the program built along with the tests and the machine they run on, so
  // an upload fits the host unless a test changes the platform.
  WorkbenchOptions Options(std::string install, protocol::BuildID build = Build()) {
    return WorkbenchOptions{.Install = std::move(install),
                            .LocalBinary = KESTOVAN_CLI_PATH,
                            .LocalGOOS = "linux",
                            .LocalGOARCH = bootstraptest::LocalArch(),
                            .ExpectedBuild = std::move(build),
                            .Progress = [this](std::string_view stage, std::string_view detail) {
                              // Joined as "stage/detail", so "detect", which has no detail, is
                              // recorded as "detect/".
                              stages_.push_back(std::string(stage) + "/" + std::string(detail));
                            }};
  }
  // The provisioning takes its home from the server's RealPath, so symbolic links must be resolved
  // here too or the expected paths would differ.
  std::string Home() const { return fs::canonical(home_.path()).string(); }
  std::string PerBuild(const protocol::BuildID& b) const { return workbenchBinPath(Home(), b); }

  base::Context ctx_ = base::Background();
  // Members are destroyed in reverse order, so the connection and client go before the server, and
  // the folders its sessions use go last.
  testsupport::TempDir home_{"kestovan-wb-rhome-"};
  testsupport::TempDir local_{"kestovan-wb-local-"};
  // Initialized from local_, so it must be declared after it.
  fs::path bin_ = local_ / "bin";
  std::unique_ptr<testsupport::Sshd> sshd_;
  std::shared_ptr<remote::Client> client_;
  std::unique_ptr<ClientConn> conn_;
  std::vector<std::string> stages_;
};

TEST_F(WorkbenchOverSSH, ReusesTheSearchPathsProgram) {
  StartSshd();
  WriteFakeKestovan(bin_ / "kestovan", BuildLine(Build()));
  auto got = EnsureWorkbenchCLI(ctx_, *conn_, Options("auto"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Path, (bin_ / "kestovan").string());
  EXPECT_FALSE(got->Installed);
  EXPECT_EQ(stages_, (std::vector<std::string>{"detect/", "reuse/" + got->Path}));
  // A match on the search path returns before the per-build path is even worked out, so nothing is
  // created in the home.
  EXPECT_FALSE(fs::exists(home_ / ".kestovan"));
}

TEST_F(WorkbenchOverSSH, PrefersThePerBuildProgramOverAnotherRevision) {
  StartSshd();
  WriteFakeKestovan(bin_ / "kestovan", BuildLine(Build("v1.2.3", kOtherRevision)));
  WriteFakeKestovan(PerBuild(Build()), BuildLine(Build()));
  // "never" forbids installing, not reusing: the search path's program is refused for its
  // revision, then the per-build one is accepted.
  auto got = EnsureWorkbenchCLI(ctx_, *conn_, Options("never"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Path, PerBuild(Build()));
  EXPECT_FALSE(got->Installed);
}

TEST_F(WorkbenchOverSSH, ProbeFailuresOfTheHostsOwnPrograms) {
  // A relative search path entry (the session starts in the home): "command -v" prints a
  // relative path, refused even though the build matches.
  StartSshd("rel-bin:" + bin_.string());
  WriteFakeKestovan(home_ / "rel-bin/kestovan", BuildLine(Build()));
  auto rel = probeWorkbenchCLI(ctx_, *conn_, "", Build());
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(),
            "remote kestovan resolved to non-absolute path \"rel-bin/kestovan\"");

  // A program that prints no build line is as good as none.
  WriteFakeKestovan(bin_ / "kestovan", "");
  // The file is executable, so its path is printed, but no identity follows. One line is fewer
  // than the two the probe needs.
  auto quiet = probeWorkbenchCLI(ctx_, *conn_, (bin_ / "kestovan").string(), Build());
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Message(), "compatible kestovan command was not found");

  // "never" reports the search path's reason.
  fs::remove(home_ / "rel-bin/kestovan");
  // With the relative entry's program gone, "command -v" moves on to this folder and the failure
  // becomes a mismatch of revisions.
  WriteFakeKestovan(bin_ / "kestovan", BuildLine(Build("v1.2.3", kOtherRevision)));
  // The odd spacing and capitals check that the strategy is trimmed and lowered before it is
  // compared.
  auto never = EnsureWorkbenchCLI(ctx_, *conn_, Options(" Never "));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Message(),
            "workbench bootstrap: no compatible remote Kestovan CLI and serve_install = never: "
            "remote kestovan is incompatible: build ID sourceRevision mismatch");
  // The typed error must survive two layers of wrapping, the probe's "is incompatible" and the
  // "never" message, so that callers can still read the revision the host reported.
  const auto* mismatch = base::As<protocol::BuildIDMismatch>(never.error());
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Actual, kOtherRevision);
  EXPECT_EQ(stages_, (std::vector<std::string>{"detect/"}));
}

TEST_F(WorkbenchOverSSH, UploadRefusesAnotherPlatformAndUnknownStrategies) {
  StartSshd();
  WorkbenchOptions o = Options("upload");
  // Asked for by name, the upload records the platform mismatch as its failure, where "auto" would
  // pass over it in silence.
  o.LocalGOOS = "windows";
  o.LocalGOARCH = "amd64";
  auto got = EnsureWorkbenchCLI(ctx_, *conn_, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "workbench bootstrap could not provision a compatible remote CLI: packaged CLI: local "
            "binary is windows/amd64 but remote is linux/" +
                bootstraptest::LocalArch());
  // The install stage is reported before the platforms are compared, so it appears although
  // nothing is sent.
  EXPECT_EQ(stages_, (std::vector<std::string>{"detect/", "install/upload"}));

  // The stages of successive calls pile up in one vector, so it is emptied before the next call.
  stages_.clear();
  got = EnsureWorkbenchCLI(ctx_, *conn_, Options("pip"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "workbench bootstrap: unsupported install strategy \"pip\"");
  EXPECT_EQ(stages_, (std::vector<std::string>{"detect/", "install/pip"}));
  EXPECT_FALSE(fs::exists(home_ / ".kestovan"));
}

TEST_F(WorkbenchOverSSH, AutoUploadsTheBuiltProgramAndReusesIt) {
  StartSshd();
  // The real program's identity depends on how it was built, so the test asks it and uses the
  // answer as the expected build.
  auto id = testsupport::RunCommand({KESTOVAN_CLI_PATH, "remote", "workbench-build-id"});
  ASSERT_EQ(id.Status, 0) << id.Output;
  auto own = decodeWorkbenchBuildID(id.Output);
  ASSERT_TRUE(own) << id.Output;

  auto got = EnsureWorkbenchCLI(ctx_, *conn_, Options("auto", *own));
  ASSERT_TRUE(got) << got.error().Message();
  // Hashes the line the program itself printed, so its output must be, byte for byte, the compact
  // JSON that workbenchBinPath builds.
  const std::string key = base::Sha256Hex(base::TrimSpace(id.Output)).substr(0, 16);
  EXPECT_EQ(got->Path, Home() + "/.kestovan/remote/workbench/" + key + "/kestovan");
  EXPECT_TRUE(got->Installed);
  EXPECT_EQ(ModeOf(got->Path), 0755u);
  // Equal sizes show that the upload was not cut short.
  EXPECT_EQ(fs::file_size(got->Path), fs::file_size(KESTOVAN_CLI_PATH));
  EXPECT_EQ(stages_, (std::vector<std::string>{"detect/", "install/auto"}));

  stages_.clear();
  // The search path still holds no program, so this call gets its match from the per-build folder
  // the first one filled.
  auto again = EnsureWorkbenchCLI(ctx_, *conn_, Options("auto", *own));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Path, got->Path);
  EXPECT_FALSE(again->Installed);
  EXPECT_EQ(stages_, (std::vector<std::string>{"detect/", "reuse/" + got->Path}));
}

TEST_F(WorkbenchOverSSH, NpmInstallsTheExactVersion) {
  StartSshd();
  // npm notes its arguments and "installs" a program of the expected build on the search path.
  const fs::path argv = local_ / "npm-argv";
  // The fake kestovan appears only once npm has run, so the first probe fails and the one after
  // the install succeeds. The quoted 'EOF' keeps the shell from expanding the inner script while
  // writing it.
  WriteScript(bin_ / "npm", "echo \"$@\" >'" + argv.string() + "'\ncat >'" +
                                (bin_ / "kestovan").string() + "' <<'EOF'\n#!/bin/sh\necho '" +
                                BuildLine(Build()) + "'\nEOF\nchmod 755 '" +
                                (bin_ / "kestovan").string() + "'\necho 'added 1 package'\n");
  auto got = EnsureWorkbenchCLI(ctx_, *conn_, Options(" NPM "));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Path, (bin_ / "kestovan").string());
  EXPECT_TRUE(got->Installed);
  // The "v" is gone and the version is pinned exactly, with no range or tag.
  EXPECT_EQ(FileText(argv), "i -g kestovan@1.2.3\n");
  EXPECT_EQ(stages_, (std::vector<std::string>{"detect/", "install/npm"}));

  // A development version is never installed through npm (npm is not run).
  fs::remove(argv);
  // The program left by the first run is still on the search path, but it reports v1.2.3 and so
  // does not match; the call gets as far as the npm step, where "dev" fails the version check.
  auto dev = EnsureWorkbenchCLI(ctx_, *conn_, Options("npm", Build("dev")));
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Message(),
            "workbench bootstrap could not provision a compatible remote CLI: workbench "
            "bootstrap: product version \"dev\" cannot be installed through npm");
  // The note was removed before this call, so its absence proves that npm was not started.
  EXPECT_FALSE(fs::exists(argv));
}

}  // namespace
}  // namespace kestovan::remote::bootstrap
