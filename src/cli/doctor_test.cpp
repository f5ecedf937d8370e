#include "cli/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace kestovan::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct DoctorFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using DoctorFile = std::unique_ptr<std::FILE, DoctorFileCloser>;

std::string DoctorContents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

doctor::Report DoctorFixedReport(std::string_view version) {
  doctor::Report r;
  r.Version = std::string(version);
  r.OS = "linux";
  r.Arch = "amd64";
  r.Warnings = {"a <warning> & more"};
  return r;
}

struct DoctorRun {
  int code;
  std::string out, err;
};

DoctorRun Doctor(const ArgList& args, std::FILE* out = nullptr) {
  DoctorFile own_out(std::tmpfile()), err(std::tmpfile());
  int calls = 0;
  doctorIO io{.out = out != nullptr ? out : own_out.get(),
              .err = err.get(),
              .collect = [&](std::string_view v) {
                ++calls;
                return DoctorFixedReport(v);
              }};
  const int code = doctorCommandWith(io, args, "v1.2.3");
  EXPECT_LE(calls, 1);
  return {code, out != nullptr ? "" : DoctorContents(own_out.get()), DoctorContents(err.get())};
}

TEST(DoctorCommandTest, TextAndJsonForms) {
  const doctor::Report want = DoctorFixedReport("v1.2.3");
  const struct {
    ArgList args;
    bool json;
  } cases[] = {
      {{}, false},
      {{"-json"}, true},
      {{"--json"}, true},
      {{"--json=false"}, false},
      {{"--json", "ignored", "-also"}, true},
      {{"extra", "--json"}, false},  // parsing stops at the first argument
  };
  for (const auto& c : cases) {
    const DoctorRun r = Doctor(c.args);
    EXPECT_EQ(r.code, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.json ? doctor::ToJsonText(want) : doctor::RenderText(want))
        << ::testing::PrintToString(c.args);
  }
  // Two-space JSON with "<", ">" and "&" escaped, and a final newline.
  const DoctorRun json = Doctor({"--json"});
  EXPECT_THAT(json.out, StartsWith("{\n  \"version\": \"v1.2.3\",\n"));
  EXPECT_THAT(json.out, HasSubstr("\"a \\u003cwarning\\u003e \\u0026 more\""));
  EXPECT_EQ(json.out.back(), '\n');
}

TEST(DoctorCommandTest, RefusalsAndFailures) {
  DoctorRun r = Doctor({"--jsn"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -jsn\nUsage of doctor:\n"));
  EXPECT_THAT(r.err, HasSubstr("print diagnostics as JSON"));

  r = Doctor({"-h"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, StartsWith("Usage of doctor:\n"));

  for (const char* word : {"quality", "session", "redact-sessions", "capabilities", "repair"}) {
    r = Doctor({word, "--json"});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("doctor ") + word + ": not available in this build\n");
  }

  // A full device: the write fails, for either form.
  for (const ArgList& args : {ArgList{}, ArgList{"--json"}}) {
    DoctorFile full(std::fopen("/dev/full", "w"));
    ASSERT_TRUE(full);
    r = Doctor(args, full.get());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: write doctor report: No space left on device\n");
  }
}

}  // namespace
}  // namespace kestovan::cli
