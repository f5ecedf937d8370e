/*
 * Runs the quality and session forms of the doctor command in process, against sessions made by
 * the fixture, and checks exit codes and both output streams. A helper gives each run its own
 * temporary files for standard output and error, calls the chosen entry point, and reads both
 * files back as strings. Most cases sit in tables that pair an argument list with its expected
 * result. The last test goes through the top-level doctor command to show how its first argument
 * picks a form.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/doctor.h"
#include "doctor/bundle_testenv.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lets unique_ptr close the stream; unique_ptr does not call it for a null pointer.
struct SessionFormFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct SessionFormRun {
  int code;
  std::string out, err;
};

enum class SessionForm { Quality, Session, Doctor };

// Both texts are read while the return value is being built, before the unique_ptrs close the
// temporary files, which vanish once closed.
SessionFormRun RunSessionForm(SessionForm form, const ArgList& args) {
  std::unique_ptr<std::FILE, SessionFormFileCloser> out(std::tmpfile()), err(std::tmpfile());
  // A stub that fills in just the version. The Doctor form can reach it; the quality and session
  // commands use no more of io than its two streams.
  doctorIO io{.out = out.get(), .err = err.get(), .collect = [](std::string_view v) {
                doctor::Report r;
                r.Version = std::string(v);
                return r;
              }};
  int code = 0;
  switch (form) {
    case SessionForm::Quality:
      code = doctorQualityCommand(io, args, "v3.1.4");
      break;
    case SessionForm::Session:
      code = doctorSessionCommand(io, args, "v3.1.4");
      break;
    case SessionForm::Doctor:
      code = doctorCommandWith(io, args, "v3.1.4");
      break;
  }
  return {code, testsupport::StreamText(out.get()), testsupport::StreamText(err.get())};
}

constexpr char kQualityUsageLine[] =
    "usage: kestovan doctor quality <branch-id-or-path> [--json]\n";
constexpr char kSessionUsageLine[] =
    "usage: kestovan doctor session <branch-id-or-path> [--zip] [--out PATH]\n";

class DoctorSessionFormsTest : public doctor::testenv::SessionSupportTest {
 protected:
  // The base set-up runs first, since the sessions are created in the directory that global()
  // names. Two sessions exist, so a refusal of "s1 s2" cannot be put down to a missing one.
  void SetUp() override {
    SessionSupportTest::SetUp();
    Session(global(), "s1");
    Session(global(), "s2");
  }
};

// Output is matched by prefix because a real report goes on with data of the session, while errors
// are compared whole. The reference is tried before and after --json to show that order does not
// matter.
TEST_F(DoctorSessionFormsTest, QualityArgumentsAndExitCodes) {
  const struct {
    ArgList args;
    int code;
    std::string out_prefix, err;
  } cases[] = {
      {{"--help"},
       0,
       std::string(kQualityUsageLine) +
           "Prints a public-safe, content-free coding-quality summary for one session.\n",
       ""},
      {{"s1", "-h"}, 0, kQualityUsageLine, ""},
      {{}, 2, "", kQualityUsageLine},
      {{"--json"}, 2, "", kQualityUsageLine},
      {{"s1", "-json"}, 2, "", kQualityUsageLine},  // one dash is not the option
      {{"s1", "s2"}, 2, "", kQualityUsageLine},
      {{"nosuch"},
       1,
       "",
       "error: session \"nosuch\" not found under Kestovan session directories\n"},
      {{"s1"}, 0, "Kestovan quality diagnostics\n- version: v3.1.4\n", ""},
      {{"--json", "s1"}, 0, "{\n  \"schema_version\": 1,\n  \"version\": \"v3.1.4\",", ""},
      {{"s1", "--json"}, 0, "{\n  \"schema_version\": 1,", ""},
  };
  for (const auto& c : cases) {
    const SessionFormRun r = RunSessionForm(SessionForm::Quality, c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_THAT(r.out, StartsWith(c.out_prefix)) << label;
    // Every string starts with the empty prefix, so a case that expects no output needs this exact
    // check as well.
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "") << label;
    }
    EXPECT_EQ(r.err, c.err) << label;
  }
  // The prefixes above say nothing about the end of the text: the JSON must close its object and
  // finish with a newline.
  const SessionFormRun json = RunSessionForm(SessionForm::Quality, {"s1", "--json"});
  EXPECT_TRUE(json.out.ends_with("}\n")) << json.out;
}

// These cases end before a bundle is written, through help, a usage error or an unknown session,
// so both streams can be compared in full.
TEST_F(DoctorSessionFormsTest, SessionArgumentsAndExitCodes) {
  const std::string help = std::string(kSessionUsageLine) +
                           "\n"
                           "Bundles the session transcript, persistence sidecars, conflict "
                           "diagnostics,\n"
                           "and the recovery parent chain into a zip for support. Unlike `kestovan "
                           "doctor`,\n"
                           "bundled transcripts are NOT redacted; share only with a trusted "
                           "support channel.\n";
  const struct {
    ArgList args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, help, ""},
      {{"s1", "--zip", "-h"}, 0, help, ""},
      {{"--zip"}, 2, "", kSessionUsageLine},
      {{}, 2, "", kSessionUsageLine},
      {{"s1", "s2"}, 2, "", kSessionUsageLine},
      {{"s1", "--out="}, 2, "", "error: --out requires a path\n"},
      {{"s1", "--out"}, 2, "", "error: --out requires a path\n"},
      {{"s1", "--out", "  "}, 2, "", "error: --out requires a path\n"},
      {{"s1", "-x"}, 2, "", "error: unknown doctor session flag -x\n"},
      {{"--json", "s1"}, 2, "", "error: unknown doctor session flag --json\n"},
      {{"nosuch"},
       1,
       "",
       "error: session \"nosuch\" not found under Kestovan session directories\n"},
  };
  for (const auto& c : cases) {
    const SessionFormRun r = RunSessionForm(SessionForm::Session, c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
  // Neither help nor a refusal may leave anything behind, not even the directory that holds
  // default bundles.
  EXPECT_FALSE(std::filesystem::exists(state() + "/support"));
}

TEST_F(DoctorSessionFormsTest, SessionWritesTheBundleAndPrintsItsPath) {
  const std::string kNote =
      "note: the bundle contains full session transcripts without redaction; share it only with a "
      "trusted support channel\n";
  // The path is used by two cases below, so the second run also shows that an existing bundle
  // there is replaced without an error.
  const std::string given = dir_ / "out/b.zip";
  // Without --out, the file name is built from the session's name: "s1" gives
  // kestovan-session-s1-diag.zip under the state directory.
  const std::string default_path = state() + "/support/kestovan-session-s1-diag.zip";
  const struct {
    ArgList args;
    std::string path;
  } cases[] = {
      {{"--zip", "s1", "--out", given}, given},
      {{"--out=" + given, "s1"}, given},
      {{"s1"}, default_path},
  };
  for (const auto& c : cases) {
    const SessionFormRun r = RunSessionForm(SessionForm::Session, c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, 0) << label << r.err;
    EXPECT_EQ(r.out, c.path + "\n") << label;
    EXPECT_EQ(r.err, kNote) << label;
    // A zip archive with entries begins with these four bytes, so this tells a real archive from
    // an empty or plain text file.
    EXPECT_THAT(testsupport::FileText(c.path), StartsWith("PK\x03\x04")) << label;
    // The printed path is the bundle itself, readable by its owner only.
    EXPECT_EQ(std::filesystem::status(c.path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << label;
  }

  // The output path names a .jsonl file in the sessions' own directory. The arguments are well
  // formed, so the refusal comes from the bundle writer: exit 1 rather than 2, and no path
  // printed.
  const SessionFormRun refused =
      RunSessionForm(SessionForm::Session, {"s1", "--out", global() + "/s1.jsonl"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, StartsWith("error: bundle output "));
  EXPECT_EQ(refused.out, "");
}

TEST_F(DoctorSessionFormsTest, OnlyTheFirstArgumentSelectsAForm) {
  // Here "quality" follows an option, so it is an ignored extra argument and the ordinary report
  // is printed. The missing "schema_version" proves it, since the quality JSON starts with that
  // key.
  const SessionFormRun report = RunSessionForm(SessionForm::Doctor, {"--json", "quality"});
  EXPECT_EQ(report.code, 0);
  EXPECT_THAT(report.out, HasSubstr("\"version\": \"v3.1.4\""));
  EXPECT_THAT(report.out, ::testing::Not(HasSubstr("schema_version")));

  const SessionFormRun quality = RunSessionForm(SessionForm::Doctor, {"quality", "--json", "s1"});
  EXPECT_EQ(quality.code, 0) << quality.err;
  EXPECT_THAT(quality.out, StartsWith("{\n  \"schema_version\": 1,"));
  // Help of the session form exits 0 through the top-level command too, which shows the remaining
  // arguments reach the form's own parser.
  const SessionFormRun session = RunSessionForm(SessionForm::Doctor, {"session", "--help"});
  EXPECT_EQ(session.code, 0);
  EXPECT_THAT(session.out, StartsWith(kSessionUsageLine));
}

}  // namespace
}  // namespace kestovan::cli
