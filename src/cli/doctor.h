// The "doctor" command: the installation report (doctor::Collect) on standard output, as text
// or, with -json, as two-space JSON and a newline. Exit codes: 0 printed, 1 the report could not
// be written or a form of the command this build lacks, 2 a flag error or a help request (the
// flag parser's message and usage on standard error).
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

#include "cli/dispatch.h"
#include "doctor/doctor.h"

namespace kestovan::cli {

// The arguments after "doctor" and the program version → exit code.
int doctorCommand(const ArgList& args, std::string_view version);

// The same over given streams and report source (tests).
struct doctorIO {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The report for a version; doctor::Collect (no configuration: it loads the working folder's).
  std::function<doctor::Report(std::string_view version)> collect;
};
int doctorCommandWith(const doctorIO& io, const ArgList& args, std::string_view version);

// The words of the doctor forms that later builds add ("quality", "session", "redact-sessions",
// "capabilities", "repair"): the first argument selects one.
bool isDoctorSubcommand(std::string_view word);

}  // namespace kestovan::cli
