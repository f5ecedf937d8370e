/*
 * Picks a doctor form by the first argument and, when that is no known word, prints the
 * installation report. Both commands implemented here parse their flags before doing work, so a
 * bad command line ends with 2 and nothing on the output stream. They then collect a report,
 * render it to a string and pass it to writeDoctorOutput, whose non-empty answer becomes an error
 * line and exit code 1. Streams and report sources arrive in doctorIO, which lets tests replace
 * them.
 */
#include "cli/doctor.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "base/format.h"
#include "capdiag/capdiag.h"
#include "capdiag/probe.h"
#include "cli/flagset.h"
#include "paths/paths.h"

namespace kestovan::cli {

// errno is cleared first because the failure text is taken from it, and a value left by an earlier
// call would be reported instead. Empty text succeeds: fwrite returns 0, which equals the size.
std::string writeDoctorOutput(std::FILE* out, const std::string& text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // The flush stands before the check of written, so it runs even after a short fwrite. Buffered
  // output can be accepted by fwrite and fail only here, as on a full disk.
  if (std::fflush(out) == 0 && written) return "";
  return errno != 0 ? std::strerror(errno) : "short write";
}

namespace {

constexpr char kCapabilitiesUsage[] =
    "usage: kestovan doctor capabilities [--root PATH] [--json] [--live] [--timeout 5s]\n";

// The workspace root: the given one, else the working folder (else "."), made absolute (kept as
// given when that fails).
std::string capabilitiesRoot(const std::string& given) {
  std::string root = given;
  if (root.empty()) {
    // The error_code overload keeps a working folder that cannot be read, for instance a deleted
    // one, from throwing.
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    root = ec ? "." : cwd.string();
  }
  auto abs = paths::Abs(root);
  return abs ? *abs : root;
}

}  // namespace

// Returns 1 in two cases that look different to a caller: the report could not be written, or it
// was printed and holds a finding of severity "error".
int doctorCapabilitiesCommand(const doctorIO& io, const ArgList& args) {
  flagSet fs("doctor capabilities");
  fs.SetOutput(io.err);
  std::string* root = fs.String("root", "", "workspace root (default: current directory)");
  bool* json = fs.Bool("json", false, "print a single JSON object to stdout");
  // The servers run as ordinary child processes of a host of the probe's own, not confined.
  bool* live =
      fs.Bool("live", false, "start automatic MCP servers in a separate Host (may network)");
  std::string* timeout_text = fs.String(
      "timeout", "", "per-server live probe timeout (1s-60s; requires --live; default 5s)");
  if (fs.Parse(args)) return 2;
  if (!fs.Args().empty()) {
    std::fputs(kCapabilitiesUsage, io.err);
    return 2;
  }

  // Without --live the timeout stays zero, as a non-empty --timeout is refused below in that case.
  base::Duration timeout = *live ? capdiag::kDefaultProbeTimeout : base::Duration::zero();
  // Any value given counts, blanks too: it is parsed as typed, never trimmed.
  if (const std::string& text = *timeout_text; !text.empty()) {
    // Checked before parsing, so "--timeout abc" without --live complains about the missing
    // switch, not about the value.
    if (!*live) {
      std::fputs("error: --timeout requires --live\n", io.err);
      return 2;
    }
    auto parsed = base::ParseDuration(text);
    if (!parsed) {
      std::fprintf(io.err, "error: invalid --timeout: %s\n", parsed.error().Message().c_str());
      return 2;
    }
    // Both bounds are accepted: with the range named in the flag text, 1s and 60s pass and 61s is
    // refused.
    if (*parsed < capdiag::kMinProbeTimeout || *parsed > capdiag::kMaxProbeTimeout) {
      std::fprintf(io.err, "error: --timeout must be between %s and %s\n",
                   base::FormatDuration(capdiag::kMinProbeTimeout).c_str(),
                   base::FormatDuration(capdiag::kMaxProbeTimeout).c_str());
      return 2;
    }
    timeout = *parsed;
  }

  const capdiag::CollectOptions opts{
      .Root = capabilitiesRoot(*root), .Live = *live, .Timeout = timeout, .Host = nullptr};
  if (*live) {
    // Before anything starts, so the user sees it while the servers come up.
    std::fprintf(io.err, "%s\n", capdiag::LiveWarningMessage().c_str());
    std::fflush(io.err);
  }
  const capdiag::Report report =
      io.collectCapabilities ? io.collectCapabilities(opts) : capdiag::Collect(opts);
  const std::string text = *json ? capdiag::ToJsonText(report) : capdiag::RenderText(report);
  if (std::string failure = writeDoctorOutput(io.out, text); !failure.empty()) {
    std::fprintf(io.err, "error: write capabilities report: %s\n", failure.c_str());
    return 1;
  }
  return capdiag::HasErrorSeverity(report) ? 1 : 0;
}

// Exact, case-sensitive match. The list repeats the words compared in doctorCommandWith; a word
// listed here but not handled there would fall through to the installation report.
bool isDoctorSubcommand(std::string_view word) {
  static constexpr std::array<std::string_view, 5> kWords = {
      "quality", "session", "redact-sessions", "capabilities", "repair"};
  for (std::string_view w : kWords) {
    if (word == w) return true;
  }
  return false;
}

int doctorCommandWith(const doctorIO& io, const ArgList& args, std::string_view version) {
  // Only the first argument selects a form; the rest goes to it.
  if (!args.empty()) {
    // The form's word is dropped, so its flag parser starts at the first real argument.
    const ArgList rest(args.begin() + 1, args.end());
    if (args[0] == "capabilities") return doctorCapabilitiesCommand(io, rest);
    if (args[0] == "repair") return doctorRepairCommand(io, rest);
    if (args[0] == "quality") return doctorQualityCommand(io, rest, version);
    if (args[0] == "session") return doctorSessionCommand(io, rest, version);
    if (args[0] == "redact-sessions") return doctorRedactSessionsCommand(io, rest);
  }

  // Reached with no arguments, with flags first ("doctor --json") or with an unknown word, which
  // the parser leaves over and which is then ignored.
  flagSet fs("doctor");
  fs.SetOutput(io.err);
  bool* json = fs.Bool("json", false, "print diagnostics as JSON");
  if (fs.Parse(args)) return 2;  // arguments after the flags are ignored

  const doctor::Report report =
      io.collect ? io.collect(version) : doctor::Collect(version, nullptr);
  const std::string text = *json ? doctor::ToJsonText(report) : doctor::RenderText(report);
  if (std::string failure = writeDoctorOutput(io.out, text); !failure.empty()) {
    std::fprintf(io.err, "error: write doctor report: %s\n", failure.c_str());
    return 1;
  }
  // Findings in this report do not affect the exit code, unlike those of the capability report.
  return 0;
}

// A default doctorIO means the standard streams and empty functions, so the real collectors run.
int doctorCommand(const ArgList& args, std::string_view version) {
  return doctorCommandWith(doctorIO{}, args, version);
}

}  // namespace kestovan::cli
