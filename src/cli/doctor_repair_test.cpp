/*
 * Runs "doctor repair" through the doctor command's routing against configuration files in a
 * temporary state folder. The base fixture supplies the paths of the user file, its snapshot and
 * the repair records; a test writes the files it needs, runs the command and compares exit code,
 * streams and files on disk. The cases go from refused command lines over a dry run and applied
 * repairs to a repair that cannot start.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/doctor.h"
#include "config/inspect.h"
#include "repair/transaction_testing.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

using repair::testing::kBrokenConfig;
using repair::testing::kGoodConfig;

struct RepairCmdFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using RepairCmdFile = std::unique_ptr<std::FILE, RepairCmdFileCloser>;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Exit code and captured streams of one run, copied out before the temporary files are closed.
struct RepairCmdRun {
  int code;
  std::string out, err;
};

// The project folder exists from the start but holds no kestovan.toml, so its check reads
// "missing" until a test writes one.
class DoctorRepairCommandTest : public repair::testing::RepairStateTest {
 protected:
  DoctorRepairCommandTest() { std::filesystem::create_directories(project_); }

  // "doctor repair" with the arguments, through the doctor command's routing.
  static RepairCmdRun Run(std::vector<std::string> args) {
    RepairCmdFile out(std::tmpfile()), err(std::tmpfile());
    // args is taken by value, so adding the form's word leaves the caller's list alone; the tests
    // pass just the options.
    args.insert(args.begin(), "repair");
    const int code = doctorCommandWith({.out = out.get(), .err = err.get()}, args, "v1.2.3");
    return {code, testsupport::StreamText(out.get()), testsupport::StreamText(err.get())};
  }

  const std::string project_ = dir_ / "project";
  // Built from project_, so it must be declared after it: members are initialised in order of
  // declaration.
  const std::string project_config_ = project_ + "/kestovan.toml";
};

// Two kinds of refusal: a leftover argument prints just the one-line usage, while a flag error or
// -h prints the parser's list of flags.
TEST_F(DoctorRepairCommandTest, UsageErrors) {
  const RepairCmdRun extra = Run({"--root", project_, "leftover"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err,
            "usage: kestovan doctor repair [--root PATH] [--apply] [--project] [--json]\n");
  EXPECT_EQ(extra.out, "");

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--root"}, {"--bogus"}, {"--apply=maybe"}}) {
    const RepairCmdRun r = Run(args);
    EXPECT_EQ(r.code, 2) << args[0];
    // This is the description of --root, so finding it shows that the flag list was printed.
    EXPECT_THAT(r.err, HasSubstr("project root to inspect")) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  // No repair folder was created, so none of the refused runs got as far as a repair.
  EXPECT_FALSE(Exists(repair_dir_));
}

// The code is 1 because the global file exists and is invalid; the missing project file counts as
// valid. The scope is padded to eight characters, so "global" is followed by three spaces and
// "project" by two.
TEST_F(DoctorRepairCommandTest, DryRunText) {
  Write(user_config_, kBrokenConfig);
  const RepairCmdRun r = Run({"--root", project_});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Kestovan repair report\n"
            "  global   invalid: " +
                config::ValidateBytes(kBrokenConfig).Message() +
                "\n"
                "             " +
                user_config_ +
                "\n"
                "  project  missing (defaults apply)\n"
                "             " +
                project_config_ +
                "\n"
                "  dry run; pass --apply to repair the global config\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Read(user_config_), kBrokenConfig);
}

// The checks in the report describe the state after the repair: the global file reads "ok" and the
// code is 0, though it was broken at the start. The two applied lines keep the order of the steps,
// quarantine before restore.
TEST_F(DoctorRepairCommandTest, ApplyRepairsTheUserFile) {
  Write(user_config_, kBrokenConfig);
  Write(snapshot_, kGoodConfig);
  const RepairCmdRun r = Run({"-root=" + project_, "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The end of the quarantine name is not known in advance, so the file is found by its prefix.
  const std::vector<std::string> moved = Named(home_, "config.toml.kestovan-quarantine-");
  // An assertion that ends the test, because moved[0] is read below.
  ASSERT_THAT(moved, SizeIs(1));
  EXPECT_EQ(r.out,
            "Kestovan repair report\n"
            "  global   ok\n"
            "             " +
                user_config_ +
                "\n"
                "  project  missing (defaults apply)\n"
                "             " +
                project_config_ +
                "\n"
                "  applied: quarantined global config at " +
                home_ + "/" + moved[0] +
                "\n"
                "  applied: restored global config from last-known-good snapshot\n");
  EXPECT_EQ(Read(user_config_), kGoodConfig);
}

// With --apply alone the broken project file is reported and left in place, hence code 1. Adding
// --project moves it aside with nothing restored; a missing file counts as valid, so the code
// becomes 0.
TEST_F(DoctorRepairCommandTest, ProjectFileNeedsTheProjectSwitch) {
  Write(project_config_, kBrokenConfig);
  RepairCmdRun r = Run({"--root", project_, "--apply"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("  project  invalid: "));
  EXPECT_EQ(Read(project_config_), kBrokenConfig);

  r = Run({"--root", project_, "--apply", "--project"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  applied: quarantined project config at " + project_config_ +
                               ".kestovan-quarantine-"));
  EXPECT_FALSE(Exists(project_config_));
}

// With neither file present both checks are valid and the code is 0. Only the global entry carries
// a snapshotPath, and an empty "applied" is still written as a list.
TEST_F(DoctorRepairCommandTest, JsonReport) {
  const std::string root = dir_ / "a<b";
  std::filesystem::create_directories(root);
  const RepairCmdRun r = Run({"--json", "--root", root});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"scope\": \"global\",\n"
            "      \"path\": \"" +
                user_config_ +
                "\",\n"
                "      \"exists\": false,\n"
                "      \"valid\": true,\n"
                "      \"snapshotPath\": \"" +
                snapshot_ +
                "\"\n"
                "    },\n"
                "    {\n"
                "      \"scope\": \"project\",\n"
                "      \"path\": \"" +
                dir_.path() +
                "/a\\u003cb/kestovan.toml\",\n"
                "      \"exists\": false,\n"
                "      \"valid\": true\n"
                "    }\n"
                "  ],\n"
                "  \"applied\": []\n"
                "}\n");
}

// The stored repair record is cut off in the middle of its JSON, so preparing the quarantine
// fails. The command then returns before it renders a report, which leaves standard output empty
// even with --json.
TEST_F(DoctorRepairCommandTest, RepairFailureIsReported) {
  Write(user_config_, kBrokenConfig);
  Write(last_repair_, "{\"schemaVersion\": 1,");
  const RepairCmdRun r = Run({"--root", project_, "--apply", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: prepare quarantine global config: prepare repair: current "
                                "undo state is invalid: json: "));
  // The failure comes before the file is moved, so the broken configuration is still where it was.
  EXPECT_EQ(Read(user_config_), kBrokenConfig);
}

}  // namespace
}  // namespace kestovan::cli
