// The host's platform and the program's version as the host prints them, and small text helpers.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/random.h"
#include "base/unicode.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/internal.h"
#include "remote/sftpfs/path.h"

namespace kestovan::remote::bootstrap {

base::Result<std::pair<std::string, std::string>> ParseUname(std::string_view output) {
  const std::vector<std::string> fields = base::UnicodeFields(output);
  if (fields.size() < 2) {
    return base::Fail(
        base::Errorf("bootstrap: cannot parse `uname -sm` output {}", base::Quote(output)));
  }
  const std::string os = base::ToLowerASCII(fields[0]);
  if (os != "linux" && os != "darwin") {
    return base::Fail(
        base::Errorf("bootstrap: unsupported remote OS {} (V1 supports Linux and macOS)",
                     base::Quote(fields[0])));
  }
  const std::string machine = base::ToLowerASCII(fields[1]);
  std::string arch;
  if (machine == "x86_64" || machine == "amd64") {
    arch = "amd64";
  } else if (machine == "aarch64" || machine == "arm64") {
    arch = "arm64";
  } else if (machine == "armv6l" || machine == "armv7l" || machine == "arm") {
    arch = "arm";
  } else {
    return base::Fail(
        base::Errorf("bootstrap: unsupported remote architecture {}", base::Quote(fields[1])));
  }
  return std::pair{os, arch};
}

bool looksLikeSemver(std::string_view text) {
  const std::string_view core = text.substr(0, text.find('-'));
  size_t parts = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = core.find('.', start);
    const std::string_view part =
        core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 2;
}

base::Result<std::string> ParseVersion(std::string_view text) {
  for (const std::string& field : base::UnicodeFields(text)) {
    std::string_view v = field;
    if (v.starts_with('v')) v.remove_prefix(1);
    if (looksLikeSemver(v)) return std::string(v);
  }
  return base::Fail(base::Errorf("bootstrap: no version found in {}", base::Quote(text)));
}

std::string tail(std::string_view output, size_t n) {
  const std::string_view t = base::TrimSpace(output);
  if (t.size() <= n) return std::string(t);
  return "..." + std::string(t.substr(t.size() - n));
}

std::string uploadedBinPath(std::string_view home) {
  return sftpfs::PathJoin(home, std::string(".kestovan/remote/bin/") + std::string(kProgramName));
}

void report(const Options& options, std::string_view stage, std::string_view detail) {
  if (options.Progress) options.Progress(stage, detail);
}

base::Result<std::string> generateToken() {
  auto hex = base::RandomHex(32);
  if (!hex) return base::Fail(base::Errorf("bootstrap: generate token: {}", hex.error()));
  return hex;
}

}  // namespace kestovan::remote::bootstrap
