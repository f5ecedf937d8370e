// Whether telemetry runs, and its removal when it is switched off.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/env.h"
#include "base/error.h"
#include "base/unicode.h"
#include "telemetry/internal.h"
#include "telemetry/telemetry.h"

namespace kestovan::telemetry {

namespace {

bool blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One run of decimal digits from i.
bool digits(std::string_view s, size_t& i) {
  // The caller's i is moved past the digits read; it stays put when there are none, and the result
  // is then false.
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i > start;
}

}  // namespace

std::string normalizeWord(std::string_view s) {
  return base::ToLowerUnicode(base::TrimUnicodeSpace(s));
}

// ^v?\d+\.\d+\.\d+(?:[-+][0-9A-Za-z._-]+)?$ over the trimmed text.
bool IsReleaseVersion(std::string_view version) {
  std::string_view v = base::TrimUnicodeSpace(version);
  size_t i = 0;
  // Only a single lower-case v is taken: "V1.2.3" and "vv1.2.3" fail at the first digits call.
  if (i < v.size() && v[i] == 'v') ++i;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
    if (!digits(v, i)) return false;
  }
  if (i == v.size()) return true;
  if (v[i] != '-' && v[i] != '+') return false;
  if (++i == v.size()) return false;
  for (; i < v.size(); ++i) {
    char c = v[i];
    bool ok = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool envOptOut() {
  if (!blank(base::env::Get("DO_NOT_TRACK"))) return true;
  std::string value = normalizeWord(base::env::Get("KESTOVAN_TELEMETRY"));
  return value == "0" || value == "no" || value == "off" || value == "false";
}

bool inCI() {
  for (const char* name :
       {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "CIRCLECI",
        "JENKINS_URL", "TEAMCITY_VERSION", "TF_BUILD"}) {
    if (!blank(base::env::Get(name))) return true;
  }
  return false;
}

bool Enabled(std::string_view setting, std::string_view version, bool default_on) {
  const std::string mode = normalizeWord(setting);
  if (mode == "off") return false;
  // Development builds never report.
  if (!IsReleaseVersion(version)) return false;
  if (envOptOut() || inCI()) return false;
  // Any other setting, "auto" or an unknown word included, follows default_on. An "on" gets this
  // far only with a release version and no opt-out or CI variable, so it cannot override those.
  return mode == "on" || default_on;
}

base::Error Cleanup(std::string_view home) {
  // With an empty home the path below would be relative and the removal would hit a folder of that
  // name in the working directory.
  if (blank(home)) return {};
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(home) / kPendingDir;
  std::filesystem::remove_all(dir, ec);
  // A missing folder counts as removed, so a repeated cleanup succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::ErrnoError("remove " + dir.string(), ec.value());
  }
  return {};
}

}  // namespace kestovan::telemetry
