// "doctor quality" and "doctor session": the content-free quality summary and the support bundle
// of one saved session. Both read their arguments by hand, one at a time, so that a reference
// may sit anywhere among the options.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "cli/doctor.h"
#include "doctor/bundle.h"
#include "doctor/quality.h"

namespace kestovan::cli {

namespace {

constexpr char kQualityUsage[] = "usage: kestovan doctor quality <branch-id-or-path> [--json]\n";
constexpr char kSessionUsage[] =
    "usage: kestovan doctor session <branch-id-or-path> [--zip] [--out PATH]\n";
// Printed to standard error once the bundle exists, so standard output holds the bare path and a
// script can capture it.
constexpr char kSessionNote[] =
    "note: the bundle contains full session transcripts without redaction; share it only with a "
    "trusted support channel\n";

bool isHelpArg(std::string_view arg) { return arg == "-h" || arg == "--help"; }

}  // namespace

int doctorQualityCommand(const doctorIO& io, const ArgList& args, std::string_view version) {
  bool json = false;
  std::optional<std::string> ref;
  for (const std::string& arg : args) {
    // Help takes effect when the loop reaches it, so arguments before it are still checked: "s1
    // -h" exits 0, but "s1 s2 -h" is refused at "s2" with exit 2.
    if (isHelpArg(arg)) {
      std::fputs(kQualityUsage, io.out);
      std::fputs("Prints a public-safe, content-free coding-quality summary for one session.\n",
                 io.out);
      return 0;
    }
    if (arg == "--json") {
      json = true;
    } else if (!arg.starts_with("-") && !ref) {
      ref = arg;
    } else {
      std::fputs(kQualityUsage, io.err);
      return 2;
    }
  }
  if (!ref) {
    std::fputs(kQualityUsage, io.err);
    return 2;
  }

  // From here on a failure is about the session or the output and exits 1; exit 2 is kept for bad
  // arguments.
  auto report = doctor::CollectQuality(version, *ref);
  if (!report) {
    std::fprintf(io.err, "error: %s\n", report.error().Message().c_str());
    return 1;
  }
  const std::string text = json ? doctor::ToJsonText(*report) : doctor::RenderQualityText(*report);
  // An empty string means the write succeeded; otherwise it is the reason to show.
  if (std::string failure = writeDoctorOutput(io.out, text); !failure.empty()) {
    std::fprintf(io.err, "error: write quality report: %s\n", failure.c_str());
    return 1;
  }
  return 0;
}

int doctorSessionCommand(const doctorIO& io, const ArgList& args, std::string_view version) {
  std::string out;
  std::optional<std::string> ref;
  // Walked by index because "--out" also consumes the argument after it.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (isHelpArg(arg)) {
      std::fputs(kSessionUsage, io.out);
      std::fputs(
          "\n"
          "Bundles the session transcript, persistence sidecars, conflict diagnostics,\n"
          "and the recovery parent chain into a zip for support. Unlike `kestovan doctor`,\n"
          "bundled transcripts are NOT redacted; share only with a trusted support channel.\n",
          io.out);
      return 0;
    }
    if (arg == "--out" || arg.starts_with("--out=")) {
      // A blank path would silently mean the default location: refused like a missing one.
      std::optional<std::string> value;
      if (arg != "--out") {
        // Drops the six characters of "--out=", so "--out=b.zip" gives "b.zip" and "--out=" gives
        // an empty value, refused below.
        value = arg.substr(6);
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like: in "--out --zip", "--zip" is the
        // path.
        value = args[++i];
      }
      if (!value || value->find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
        std::fputs("error: --out requires a path\n", io.err);
        return 2;
      }
      // Stored as typed, without trimming. When the option is repeated, the last one wins.
      out = *value;
    } else if (arg == "--zip") {
      // Always a zip archive; accepted for scripts that ask for it.
    } else if (arg.starts_with("-")) {
      std::fprintf(io.err, "error: unknown doctor session flag %s\n", arg.c_str());
      return 2;
    } else if (!ref) {
      ref = arg;
    } else {
      std::fputs(kSessionUsage, io.err);
      return 2;
    }
  }
  if (!ref) {
    std::fputs(kSessionUsage, io.err);
    return 2;
  }

  // An empty out means no --out was given, which selects the default location.
  auto result = doctor::WriteSessionBundle(version, *ref, out, base::RealClock().Now());
  if (!result) {
    std::fprintf(io.err, "error: %s\n", result.error().Message().c_str());
    return 1;
  }
  // The path is printed after the bundle is written, so a failure here exits 1 and skips the note
  // although the bundle is already on disk.
  if (std::string failure = writeDoctorOutput(io.out, result->Path + "\n"); !failure.empty()) {
    std::fprintf(io.err, "error: write bundle path: %s\n", failure.c_str());
    return 1;
  }
  std::fputs(kSessionNote, io.err);
  return 0;
}

}  // namespace kestovan::cli
