/*
 * Tests the plain doctor report and its capabilities form by calling the command entry point with
 * replaceable collectors and temporary files as its streams. The helpers return fixed reports, so
 * the output can be compared with the same report rendered directly, and they record what the
 * collector was asked for and when. The cases cover option parsing, exit codes, the order of the
 * live notice and collecting, and writes that fail. The last test leaves the collectors unset and
 * examines a real workspace under a private home.
 */
#include "cli/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/json.h"
#include "testsupport/temp_dir.h"

namespace kestovan::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

struct DoctorFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using DoctorFile = std::unique_ptr<std::FILE, DoctorFileCloser>;

// Flushing and rewinding come first so that buffered writes are seen and reading starts at the
// beginning. The stream is left at its end, and the function may be called again on the same file
// for the full text.
std::string DoctorContents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

// Fixed contents let a test build an equal report and render it for comparison. The warning holds
// "<", ">" and "&" to exercise JSON escaping.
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

// A caller may pass its own output stream, which it keeps and closes itself. In that case the
// returned out is empty, because a stream such as /dev/full cannot be checked by reading it back.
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
  // At most one collection per run; a refused command line makes none.
  EXPECT_LE(calls, 1);
  return {code, out != nullptr ? "" : DoctorContents(own_out.get()), DoctorContents(err.get())};
}

// Shows which arguments select JSON. The flag parser accepts one dash or two, and arguments after
// the first positional one have no effect.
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
    // The expected text comes from the same renderers, so this checks which form was chosen. The
    // layout itself is checked below.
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
  // The parser reports a flag with a single dash however it was typed, so "--jsn" comes back as
  // "-jsn".
  EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -jsn\nUsage of doctor:\n"));
  EXPECT_THAT(r.err, HasSubstr("print diagnostics as JSON"));

  // Help from the flag parser exits 2 here, unlike the quality and session forms, which exit 0.
  r = Doctor({"-h"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, StartsWith("Usage of doctor:\n"));


  // A full device: the write fails, for either form.
  for (const ArgList& args : {ArgList{}, ArgList{"--json"}}) {
    // /dev/full opens normally but fails writes for lack of space. As stdio buffers, the error may
    // first appear on a flush, so success cannot be judged by the write call alone.
    DoctorFile full(std::fopen("/dev/full", "w"));
    ASSERT_TRUE(full);
    r = Doctor(args, full.get());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: write doctor report: No space left on device\n");
  }
}

// ---- doctor capabilities ----------------------------------------------------------------------

capdiag::Report CapabilitiesReport(std::string_view severity) {
  capdiag::Report r;
  r.Issues = {{.Severity = std::string(severity),
               .Code = "mcp.missing_command",
               .Subsystem = "mcp",
               .Name = "a<b>",
               .Message = "stdio MCP server has empty command"}};
  r.Summary = capdiag::buildSummary(r);
  return r;
}

struct CapabilitiesRun {
  int code;
  std::string out, err;
  std::optional<capdiag::CollectOptions> opts;  // what Collect was asked for, when it was
  std::string err_at_collect;                   // standard error when Collect began
};

// Runs the capabilities form with a collector that records its options, so a test can tell whether
// collecting was reached at all: opts stays empty when the command line was refused.
CapabilitiesRun Capabilities(const ArgList& args, std::string_view severity = "warning") {
  DoctorFile out(std::tmpfile()), err(std::tmpfile());
  CapabilitiesRun run{};
  doctorIO io{.out = out.get(),
              .err = err.get(),
              .collect = nullptr,
              .collectCapabilities = [&](const capdiag::CollectOptions& opts) {
                EXPECT_FALSE(run.opts) << "collected twice";
                run.opts = opts;
                // Reading standard error in the middle of the run fixes what had been printed
                // before collecting began; a notice printed later would be missing from this copy.
                run.err_at_collect = DoctorContents(err.get());
                // Reading moved the position of a stream the command still writes to. Going back
                // to the end makes later output append, and C requires such a call between reading
                // and writing.
                std::fseek(err.get(), 0, SEEK_END);
                return CapabilitiesReport(severity);
              }};
  ArgList all = {"capabilities"};
  all.insert(all.end(), args.begin(), args.end());
  run.code = doctorCommandWith(io, all, "v1.2.3");
  run.out = DoctorContents(out.get());
  run.err = DoctorContents(err.get());
  return run;
}

// The cases also fix the order of checks. A stray argument gives the usage line, then --timeout
// without --live is refused before its value is parsed, then the syntax is checked, then the
// bounds. So a blank timeout without --live complains about --live.
TEST(DoctorCapabilitiesTest, OptionAndUsageErrors) {
  const std::string usage =
      "usage: kestovan doctor capabilities [--root PATH] [--json] [--live] [--timeout 5s]\n";
  // 999ms falls just under the lower bound, 90s is over the upper one, and -5s parses as a
  // duration before it is refused by the same message.
  const std::string bounds = "error: --timeout must be between 1s and 1m0s\n";
  const struct {
    ArgList args;
    std::string err;
  } cases[] = {
      {{"extra"}, usage},
      {{"--json", "extra", "--live"}, usage},
      {{"--timeout", "2s"}, "error: --timeout requires --live\n"},
      // A value is given even when it is blank, and it is parsed as typed.
      {{"--timeout", " "}, "error: --timeout requires --live\n"},
      {{"--timeout=\t"}, "error: --timeout requires --live\n"},
      {{"--live", "--timeout", " "}, "error: invalid --timeout: time: invalid duration \" \"\n"},
      {{"--live", "--timeout", " 5s"},
       "error: invalid --timeout: time: invalid duration \" 5s\"\n"},
      {{"--timeout=abc", "--live"}, "error: invalid --timeout: time: invalid duration \"abc\"\n"},
      {{"--live", "--timeout", "5"},
       "error: invalid --timeout: time: missing unit in duration \"5\"\n"},
      {{"--live", "--timeout", "90s"}, bounds},
      {{"--live", "--timeout", "999ms"}, bounds},
      {{"--live", "--timeout", "-5s"}, bounds},
  };
  for (const auto& c : cases) {
    const CapabilitiesRun r = Capabilities(c.args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    // Bad options must be refused before any collecting starts.
    EXPECT_FALSE(r.opts) << "collected for " << ::testing::PrintToString(c.args);
  }

  // The flag parser's own errors and help name the form and list its options.
  CapabilitiesRun r = Capabilities({"--bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -bogus\n"
                                "Usage of doctor capabilities:\n"));
  EXPECT_THAT(r.err, HasSubstr("start automatic MCP servers in a separate Host (may network)"));
  r = Capabilities({"-h"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, StartsWith("Usage of doctor capabilities:\n"));
  EXPECT_FALSE(r.opts);
}

// Checks the defaults and conversions: the timeout is 0 without --live and 5s with it, and both
// bounds are accepted, 1s as well as 1m. The root defaults to the current directory.
TEST(DoctorCapabilitiesTest, OptionsHandedToCollect) {
  // A relative root is joined to this directory and normalised: "sub/../ws" becomes "ws" directly
  // under it, and "/abs/ws/" loses its final slash.
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    ArgList args;
    std::string root;
    bool live;
    base::Duration timeout;
  } cases[] = {
      {{}, cwd, false, 0s},
      {{"--live"}, cwd, true, 5s},
      {{"-live", "-timeout=1m"}, cwd, true, 60s},
      {{"--live", "--timeout", "1500ms"}, cwd, true, 1500ms},
      {{"--live", "--timeout", "1s"}, cwd, true, 1s},
      {{"--root", "sub/../ws"}, cwd + "/ws", false, 0s},
      {{"--root=/abs/ws/"}, "/abs/ws", false, 0s},
  };
  for (const auto& c : cases) {
    const CapabilitiesRun r = Capabilities(c.args);
    ASSERT_TRUE(r.opts) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.opts->Root, c.root) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.opts->Live, c.live);
    EXPECT_EQ(r.opts->Timeout, c.timeout) << ::testing::PrintToString(c.args);
    // The command leaves these fields unset; no option fills them.
    EXPECT_FALSE(r.opts->Host);
    EXPECT_EQ(r.opts->HomeDir, "");
    EXPECT_EQ(r.opts->KestovanHomeDir, "");
    // The live notice is on standard error before collecting begins, and nothing else is.
    const std::string notice = c.live ? capdiag::LiveWarningMessage() + "\n" : "";
    EXPECT_EQ(r.err_at_collect, notice);
    // Equal to the copy taken when collecting began, so nothing was added to standard error
    // afterwards.
    EXPECT_EQ(r.err, notice);
  }
}

TEST(DoctorCapabilitiesTest, OutputFormsAndExitCodes) {
  // Text: the report's text; warnings alone exit 0.
  CapabilitiesRun r = Capabilities({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, capdiag::RenderText(CapabilitiesReport("warning")));

  // JSON with an error finding: one object on standard output, exit 1.
  r = Capabilities({"--json"}, "error");
  // An error finding sets the exit code although the command itself worked, so standard error
  // stays empty and the JSON is still complete.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, capdiag::ToJsonText(CapabilitiesReport("error")));
  EXPECT_THAT(r.out, HasSubstr("\"a\\u003cb\\u003e\""));
  auto parsed = base::ParseJson(r.out);
  ASSERT_TRUE(parsed) << r.out;
  EXPECT_EQ((*parsed)["schema_version"], 1);
  EXPECT_EQ((*parsed)["summary"]["errors"], 1);
  EXPECT_EQ((*parsed)["issues"][0]["severity"], "error");
  // Parsing undoes the escapes, so a reader of the JSON gets the original name back.
  EXPECT_EQ((*parsed)["issues"][0]["name"], "a<b>");

  // A write that fails: exit 1 for either form.
  for (const ArgList& args : {ArgList{"capabilities"}, ArgList{"capabilities", "--json"}}) {
    DoctorFile full(std::fopen("/dev/full", "w")), err(std::tmpfile());
    ASSERT_TRUE(full);
    doctorIO io{.out = full.get(),
                .err = err.get(),
                .collect = nullptr,
                .collectCapabilities = [](const capdiag::CollectOptions&) {
                  // "info" alone would exit 0, so the exit code 1 can come only from the failed
                  // write.
                  return CapabilitiesReport("info");
                }};
    EXPECT_EQ(doctorCommandWith(io, args, "v1"), 1);
    EXPECT_EQ(DoctorContents(err.get()),
              "error: write capabilities report: No space left on device\n");
  }
}

// The real collection over a private home and a workspace whose server has no command.
TEST(DoctorCapabilitiesTest, CollectsTheWorkspace) {
  testsupport::TempDir home("doctor-caps-home-"), ws("doctor-caps-ws-");
  std::filesystem::create_directories(home / ".kestovan");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(ws / "kestovan.toml") << "[[plugins]]\nname = \"nocmd\"\ntype = \"stdio\"\n";
  auto vars = base::env::Snapshot();
  vars["HOME"] = home.path();
  vars["KESTOVAN_HOME"] = home / ".kestovan";
  vars["KESTOVAN_STATE_HOME"] = home / ".kestovan";
  // Has to be in place before the command runs and stay alive until the end, so that the home and
  // state directories come from the temporary home and not from the user's own.
  base::env::ScopedOverride env(vars);

  DoctorFile out(std::tmpfile()), err(std::tmpfile());
  doctorIO io{.out = out.get(), .err = err.get()};
  // Exit 1 is the expected result here: the plugin without a command is reported as an error.
  EXPECT_EQ(doctorCommandWith(io, {"capabilities", "--json", "--root", ws.path()}, "v1"), 1);
  EXPECT_EQ(DoctorContents(err.get()), "");
  auto parsed = base::ParseJson(DoctorContents(out.get()));
  ASSERT_TRUE(parsed);
  // The root is shown as a placeholder, in line with the check at the end that the real path does
  // not appear.
  EXPECT_EQ((*parsed)["root"], "<workspace>");
  EXPECT_EQ((*parsed)["live"], false);
  bool found = false;
  for (const auto& issue : (*parsed)["issues"]) {
    if (issue["code"] == "mcp.missing_command" && issue["name"] == "nocmd") {
      found = true;
      EXPECT_EQ(issue["severity"], "error");
    }
  }
  // On failure the whole report is printed, since the issue may be present under another code or
  // name.
  EXPECT_TRUE(found) << parsed->dump(2);
  // Nothing of the paths leaves in full.
  EXPECT_THAT(DoctorContents(out.get()), ::testing::Not(HasSubstr(ws.path())));
}

}  // namespace
}  // namespace kestovan::cli
