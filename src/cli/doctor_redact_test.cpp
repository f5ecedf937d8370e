/*
 * Runs "doctor redact-sessions" through the doctor command's routing on real files in a temporary
 * folder, then checks exit code, both streams and the files' contents. The fixture writes two
 * one-message transcripts that hold the same key, and RedactCommand captures a run. Whether the
 * key is still in a file tells if that file was rewritten.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/doctor.h"
#include "provider/types.h"
#include "session/lease.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Searched for as exact text, so one constant serves both writing the files and checking them.
constexpr std::string_view kRedactKey = "sk-abcdefghijklmnopqrstuvwx0123";

// What one run left behind; out stays empty when the output went to a named file.
struct RedactRun {
  int code;
  std::string out, err;
};

// The command with its output in a temporary file, or in the file at outPath.
RedactRun RedactCommand(const ArgList& args, const char* outPath = nullptr) {
  // unique_ptr skips the deleter for a null stream, so a failed open does not reach fclose.
  struct closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, closer> out(outPath != nullptr ? std::fopen(outPath, "w")
                                                            : std::tmpfile()),
      err(std::tmpfile());
  // Goes through the router, so args must begin with "redact-sessions". The version is required by
  // the signature but not passed on to this form.
  const int code = doctorCommandWith({.out = out.get(), .err = err.get()}, args, "v1.2.3");
  // A file at outPath was opened for writing only and cannot be read back through the same stream.
  return {code, outPath != nullptr ? "" : testsupport::StreamText(out.get()),
          testsupport::StreamText(err.get())};
}

// A transcript of one message holding a key.
void RedactWriteTranscript(const fs::path& path) {
  provider::Message m;
  m.Role = "user";
  m.Content = "use " + std::string(kRedactKey);
  testsupport::WriteFile(path, provider::MarshalMessage(m) + "\n");
}

// The folders are made anew for each test, so a run that rewrites files does not affect the next
// test.
class DoctorRedactCommandTest : public ::testing::Test {
 protected:
  // Two folders, the second with "&" in its name, one session in each.
  void SetUp() override {
    RedactWriteTranscript(one() / "a.jsonl");
    RedactWriteTranscript(two() / "b.jsonl");
  }
  fs::path one() const { return fs::path(tmp_.path()) / "one"; }
  fs::path two() const { return fs::path(tmp_.path()) / "t&o"; }

  testsupport::TempDir tmp_{"kestovan-redact-cli-"};
};

// The real run after the dry one again counts 2/2, which shows that the dry run left both keys in
// place. The first call also mixes the spellings "--dir PATH" and "-dir=PATH".
TEST_F(DoctorRedactCommandTest, TextSummaryOfBothFolders) {
  const RedactRun dry =
      RedactCommand({"redact-sessions", "--dry-run", "--dir", one(), "-dir=" + two().string()});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "session secret cleanup would redact 2/2 files\n");
  EXPECT_EQ(dry.err, "");
  EXPECT_THAT(testsupport::FileText(one() / "a.jsonl"), HasSubstr(kRedactKey));

  const RedactRun run = RedactCommand({"redact-sessions", "--dir", one(), "--dir", two()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "session secret cleanup redacted 2/2 files\n");
  EXPECT_THAT(testsupport::FileText(one() / "a.jsonl"), ::testing::Not(HasSubstr(kRedactKey)));
  EXPECT_THAT(testsupport::FileText(two() / "b.jsonl"), ::testing::Not(HasSubstr(kRedactKey)));
}

TEST_F(DoctorRedactCommandTest, JsonResultWithErrorsAsWarnings) {
  const fs::path broken = one() / "a.goal-state.json";
  // Plain text under a .json name: the file is scanned but cannot be parsed, so it gives one error
  // and is not counted as changed.
  std::ofstream(broken) << "goal: " << kRedactKey;
  const RedactRun run =
      RedactCommand({"redact-sessions", "--json", "--dry-run", "--dir", two(), "--dir", one()});
  EXPECT_EQ(run.code, 1);
  const std::string warning =
      "warning: " + broken.string() + ": not valid JSON, left untouched: json: ";
  EXPECT_THAT(run.err, ::testing::StartsWith(warning));
  // One newline means one warning line, so the valid transcripts caused none.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;

  // Two-space JSON, "&" escaped, keys in the result's order.
  EXPECT_THAT(run.out, ::testing::StartsWith("{\n  \"dirs\": [\n    \""));
  EXPECT_THAT(run.out, HasSubstr("t\\u0026o"));
  EXPECT_TRUE(run.out.ends_with("]\n}\n")) << run.out;
  auto parsed = base::ParseJson(run.out);
  ASSERT_TRUE(parsed) << run.out;
  // The expected order is not alphabetical ("dirs" precedes "bytes_rewritten"), so the check
  // relies on the parsed object keeping the order of the text.
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ::testing::ElementsAre("dirs", "files_scanned", "files_changed", "files_skipped",
                                     "bytes_rewritten", "dry_run", "errors"));
  // The folders were given as two, one but are listed as one, two, so the result does not follow
  // the order of the options.
  EXPECT_EQ((*parsed)["dirs"], (base::Json{one().string(), two().string()}));
  // Three files are scanned: a.jsonl, b.jsonl and the broken one. The two transcripts count as
  // changed, and bytes_rewritten is above zero, although a dry run writes nothing.
  EXPECT_EQ((*parsed)["files_scanned"], 3);
  EXPECT_EQ((*parsed)["files_changed"], 2);
  EXPECT_GT((*parsed)["bytes_rewritten"].get<int64_t>(), 0);
  EXPECT_EQ((*parsed)["dry_run"], true);
  EXPECT_THAT((*parsed)["errors"][0].get<std::string>(), HasSubstr("not valid JSON"));
}

// On Linux /dev/full opens normally and fails writes with "no space left", so the error surfaces
// in writeDoctorOutput. The folder holds one valid transcript, so code 1 comes from the write and
// not from a redaction error.
TEST_F(DoctorRedactCommandTest, AnOutputThatCannotBeWrittenFails) {
  for (const char* json : {"--json=false", "--json"}) {
    const RedactRun run =
        RedactCommand({"redact-sessions", json, "--dry-run", "--dir", one()}, "/dev/full");
    EXPECT_EQ(run.code, 1) << json;
    EXPECT_THAT(run.err, ::testing::StartsWith("error: write redaction result: ")) << json;
  }
}

TEST_F(DoctorRedactCommandTest, SessionsUnderALeaseAreCountedAsSkipped) {
  // The lease must be taken before the run and lives in this variable until the test ends;
  // released earlier, a.jsonl would be redacted too.
  auto lease = session::TryAcquireSessionLease((one() / "a.jsonl").string());
  ASSERT_TRUE(lease) << lease.error().Message();
  const RedactRun run = RedactCommand({"redact-sessions", "--dir", one(), "--dir", two()});
  // A skipped file is no error, so the code stays 0. It still counts as scanned: 1 changed of 2,
  // with 1 skipped.
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "session secret cleanup redacted 1/2 files (1 skipped: active lease held)\n");
  EXPECT_THAT(testsupport::FileText(one() / "a.jsonl"), HasSubstr(kRedactKey));
}

// Covers blank paths, a missing value, an unknown flag, help and leftover arguments. After "--"
// even "--json" is a leftover, hence the usage line. A good first --dir does not make up for a
// blank second one.
TEST_F(DoctorRedactCommandTest, OptionErrors) {
  const std::string usage =
      "usage: kestovan doctor redact-sessions [--dry-run] [--json] [--dir PATH]\n";
  const struct {
    ArgList args;
    std::string err;  // a part of standard error
  } cases[] = {
      {{"--dir", ""}, "invalid value \"\" for flag -dir: empty path\n"},
      {{"--dir", "  "}, "for flag -dir: empty path\n"},
      {{"--dir="}, "for flag -dir: empty path\n"},
      {{"--dir", one(), "--dir=\t"}, "for flag -dir: empty path\n"},
      {{"--dir"}, "flag needs an argument: -dir\n"},
      {{"--bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-h"},
       "  -dir value\n    \tsession directory to scan; repeat to scan multiple directories\n"},
      {{"--dry-run", "extra"}, usage},
      {{"--dir", one(), "--", "--json"}, usage},
  };
  for (const auto& c : cases) {
    ArgList args = {"redact-sessions"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RedactRun run = RedactCommand(args);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_THAT(run.err, HasSubstr(c.err)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.out, "");
  }
  // Some cases name this folder without --dry-run, so an intact key proves that parsing failed
  // before the redaction began.
  EXPECT_THAT(testsupport::FileText(one() / "a.jsonl"), HasSubstr(kRedactKey)) << "nothing ran";
}

}  // namespace
}  // namespace kestovan::cli
