/*
 * Runs the credential masking over saved session files and reports the counts. The command line is
 * checked completely before doctor::RedactSessions is called, since that call may rewrite files.
 * Its result feeds three outputs: the summary or JSON on the output stream, warnings on the error
 * stream, and the exit code.
 */
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "cli/doctor.h"
#include "cli/flagset.h"
#include "doctor/redact.h"

namespace kestovan::cli {

namespace {

constexpr char kRedactSessionsUsage[] =
    "usage: kestovan doctor redact-sessions [--dry-run] [--json] [--dir PATH]\n";

// A repeatable path option: each value trimmed, a blank one refused.
class stringListFlag final : public flagValue {
 public:
  std::string String() const override { return fmt::format("{}", fmt::join(values_, ";")); }
  // Runs once per occurrence of the option and appends, so "--dir a --dir b" yields both in that
  // order. The parser puts the returned error text at the end of its own message.
  base::Error Set(std::string_view value) override {
    std::string trimmed = base::Trimmed(value);
    if (trimmed.empty()) return base::NewError("empty path");
    values_.push_back(std::move(trimmed));
    return {};
  }
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

}  // namespace

int doctorRedactSessionsCommand(const doctorIO& io, const ArgList& args) {
  flagSet fs("doctor redact-sessions");
  fs.SetOutput(io.err);
  bool* dryRun =
      fs.Bool("dry-run", false, "show how many session files would be redacted without writing");
  bool* json = fs.Bool("json", false, "print result as JSON");
  stringListFlag dirs;
  // Parse fills this very object, so dirs has to stay alive until its values are read below.
  fs.Var(dirs, "dir", "session directory to scan; repeat to scan multiple directories");
  if (fs.Parse(args)) return 2;
  if (!fs.Args().empty()) {
    std::fputs(kRedactSessionsUsage, io.err);
    return 2;
  }

  const doctor::RedactSessionsResult result = doctor::RedactSessions(dirs.values(), *dryRun);
  // Errors in single files do not suppress the report: it is still printed, and the code is 1.
  int code = result.Errors.empty() ? 0 : 1;
  std::string text;
  if (*json) {
    text = doctor::ToJsonText(result);
  } else {
    text =
        fmt::format("session secret cleanup {} {}/{} files", *dryRun ? "would redact" : "redacted",
                    result.FilesChanged, result.FilesScanned);
    if (result.FilesSkipped > 0) {
      text += fmt::format(" ({} skipped: active lease held)", result.FilesSkipped);
    }
    text += "\n";
  }
  if (std::string failure = writeDoctorOutput(io.out, text); !failure.empty()) {
    std::fprintf(io.err, "error: write redaction result: %s\n", failure.c_str());
    code = 1;
  }
  // Comes last and also runs after a failed write, so the errors still reach the user then. With
  // --json they appear both here and in the JSON.
  for (const std::string& err : result.Errors) std::fprintf(io.err, "warning: %s\n", err.c_str());
  return code;
}

}  // namespace kestovan::cli
