#include "cli/doctor.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "cli/flagset.h"

namespace kestovan::cli {

namespace {

// Writes all of text and flushes; the failure's text when that fails.
std::string writeAll(std::FILE* out, const std::string& text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fflush(out) == 0 && written) return "";
  return errno != 0 ? std::strerror(errno) : "short write";
}

}  // namespace

bool isDoctorSubcommand(std::string_view word) {
  static constexpr std::array<std::string_view, 5> kWords = {
      "quality", "session", "redact-sessions", "capabilities", "repair"};
  for (std::string_view w : kWords) {
    if (word == w) return true;
  }
  return false;
}

int doctorCommandWith(const doctorIO& io, const ArgList& args, std::string_view version) {
  // Each later form reads its own arguments; until it exists the report must not stand in for
  // it (a repair asked for is not a report printed).
  if (!args.empty() && isDoctorSubcommand(args[0])) {
    std::fprintf(io.err, "doctor %s: not available in this build\n", args[0].c_str());
    return 1;
  }

  flagSet fs("doctor");
  fs.SetOutput(io.err);
  bool* json = fs.Bool("json", false, "print diagnostics as JSON");
  if (fs.Parse(args)) return 2;  // arguments after the flags are ignored

  const doctor::Report report =
      io.collect ? io.collect(version) : doctor::Collect(version, nullptr);
  const std::string text = *json ? doctor::ToJsonText(report) : doctor::RenderText(report);
  if (std::string failure = writeAll(io.out, text); !failure.empty()) {
    std::fprintf(io.err, "error: write doctor report: %s\n", failure.c_str());
    return 1;
  }
  return 0;
}

int doctorCommand(const ArgList& args, std::string_view version) {
  return doctorCommandWith(doctorIO{}, args, version);
}

}  // namespace kestovan::cli
