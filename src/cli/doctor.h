// The "doctor" command: the installation report (doctor::Collect) on standard output, as text
// or, with -json, as two-space JSON and a newline; "doctor capabilities" prints the capability
// report of a workspace (capdiag::Collect, optionally with a live probe of its MCP servers);
// "quality", "session", "redact-sessions" and "repair" are declared below. Every JSON form writes
// "<", ">" and "&" inside strings as \u003c, \u003e and \u0026. Error lines are plain English
// ("error:", "warning:"), not catalogue texts.
// Exit codes: 0 printed, 1 the report could not be written, an operation failed, a capability
// finding of severity "error", redaction errors or a configuration file still invalid, 2 a flag
// error, a help request of a flag parser or a usage error (the flag parser's message and usage on
// standard error).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "capdiag/capdiag.h"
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
  // The capability report for the options; capdiag::Collect when empty.
  std::function<capdiag::Report(const capdiag::CollectOptions& opts)> collectCapabilities;
};
int doctorCommandWith(const doctorIO& io, const ArgList& args, std::string_view version);

// "doctor capabilities [--root PATH] [--json] [--live] [--timeout D]": the arguments after the
// word → exit code.
int doctorCapabilitiesCommand(const doctorIO& io, const ArgList& args);

// "doctor repair [--root PATH] [--apply] [--project] [--json]": inspects (and with --apply
// repairs) the user and project configuration files (src/cli/doctor_repair.cpp).
int doctorRepairCommand(const doctorIO& io, const ArgList& args);
// "doctor quality <branch-id-or-path> [--json]" and "doctor session <branch-id-or-path> [--zip]
// [--out PATH]": the content-free quality summary and the support bundle of one session
// (src/cli/doctor_session.cpp).
int doctorQualityCommand(const doctorIO& io, const ArgList& args, std::string_view version);
int doctorSessionCommand(const doctorIO& io, const ArgList& args, std::string_view version);
// "doctor redact-sessions [--dry-run] [--json] [--dir PATH]...": masks credentials in saved
// sessions (src/cli/doctor_redact.cpp).
int doctorRedactSessionsCommand(const doctorIO& io, const ArgList& args);

// Writes all of text to out and flushes it: "" or the failure's text (the forms' JSON and text
// output, whose failure they report on standard error with exit code 1).
std::string writeDoctorOutput(std::FILE* out, const std::string& text);

// The words of the doctor forms ("quality", "session", "redact-sessions", "capabilities",
// "repair"): the first argument selects one.
bool isDoctorSubcommand(std::string_view word);

}  // namespace kestovan::cli
