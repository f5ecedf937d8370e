// EnsureWorkbenchCLI: the program a remote workbench runs, found by its build identity on the
// host's search path or in the per-build folder, else installed there (the packaged program, the
// official release program or npm) and probed before it is accepted.
#include "remote/bootstrap/workbench.h"

#include <cstddef>
#include <nlohmann/json.hpp>  // the complete base::Json
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "fileutil/atomic.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/internal.h"
#include "remote/protocol/buildid.h"
#include "remote/sftpfs/path.h"

namespace kestovan::remote::bootstrap {
namespace {


// Empty text passes, so callers rule it out first: versionNumber tests for it, and
// versionIdentifiers has already returned on an empty identifier.
bool digitsOnly(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A number of a version core: "0" or digits not starting with "0".
bool versionNumber(std::string_view s) {
  // The empty test must come first, since front() needs a character. "0" passes by its size, "10"
  // by its first digit, and "01" fails both.
  return !s.empty() && digitsOnly(s) && (s.size() == 1 || s.front() != '0');
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without a leading zero when
// numeric_rule is set (pre-release), any digits otherwise (build metadata).
bool versionIdentifiers(std::string_view s, bool numeric_rule) {
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    // With no dot left, npos itself is the count and takes the rest of the text; "rc.1" yields
    // "rc", then "1".
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                      (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    // With the rule set, "01" is refused but "0a1" passes, because only identifiers made wholly of
    // digits count as numeric.
    if (numeric_rule && digitsOnly(id) && !versionNumber(id)) return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot start equals s.size(), which substr accepts; the next round then sees
    // an empty identifier and refuses text such as "rc.".
    start = dot + 1;
  }
}

// Pairs the caller's options with the remote host's platform. The options are held by reference,
// so an instance must not outlive them.
struct packagedProgram {
  const WorkbenchOptions& options;
  std::string os;
  std::string arch;

  // The "auto" chain asks this before trying the upload, so a mismatch there leaves no failure
  // record; under "upload" the same mismatch surfaces as the error of read().
  bool samePlatform() const { return options.LocalGOOS == os && options.LocalGOARCH == arch; }

  base::Result<std::string> read() const {
    const std::string path = base::Trimmed(options.LocalBinary);
    if (path.empty()) {
      return base::Fail(base::NewError("no packaged local Kestovan CLI is available"));
    }
    // Comes before the file is read, so a program for another platform is neither loaded nor sent.
    if (!samePlatform()) {
      return base::Fail(base::Errorf("local binary is {}/{} but remote is {}/{}", options.LocalGOOS,
                                     options.LocalGOARCH, os, arch));
    }
    return fileutil::ReadFile(path);
  }
};

void workbenchReport(const WorkbenchOptions& options, std::string_view stage,
                     std::string_view detail = {}) {
  // Calling an empty std::function throws, so an absent callback is skipped here and callers need
  // no test of their own.
  if (options.Progress) options.Progress(stage, detail);
}

}  // namespace

// Checks only the form of the line: a JSON object whose four fields decode as strings. Whether the
// values fit is left to CompareBuildID in probeWorkbenchCLI.
base::Result<protocol::BuildID> decodeWorkbenchBuildID(std::string_view line) {
  auto parsed = base::ParseJsonKeepNumbers(line);
  if (!parsed || !parsed->is_object()) return base::Fail(base::NewError("not a build ID object"));
  namespace jd = base::jsondecode;
  protocol::BuildID id;
  if (base::Error err = base::FirstError({
          jd::DecodeString(jd::Field(*parsed, "productVersion"), id.ProductVersion,
                           "BuildID.productVersion"),
          jd::DecodeString(jd::Field(*parsed, "sourceRevision"), id.SourceRevision,
                           "BuildID.sourceRevision"),
          jd::DecodeString(jd::Field(*parsed, "protocolVersion"), id.ProtocolVersion,
                           "BuildID.protocolVersion"),
          jd::DecodeString(jd::Field(*parsed, "schemaHash"), id.SchemaHash, "BuildID.schemaHash"),
      })) {
    return base::Fail(err);
  }
  return id;
}

std::string WorkbenchProbeCommand(std::string_view path) {
  // The echo is unconditional, so the path line comes first even when it is empty. The program
  // runs only for a non-empty BIN, and its error output is dropped to keep it out of the lines the
  // probe reads.
  const std::string tail =
      "echo \"$BIN\"; [ -n \"$BIN\" ] && \"$BIN\" remote workbench-build-id 2>/dev/null";
  if (path.empty()) {
    return "BIN=\"$(command -v " + std::string(kProgramName) + " 2>/dev/null)\"; " + tail;
  }
  // Quoting keeps a path with spaces or quotes one shell word. A path that is not executable
  // blanks BIN, so it reads the same as a program missing from the search path.
  return "BIN=" + base::ShellQuote(path) + "; [ -x \"$BIN\" ] || BIN=; " + tail;
}

// Works inward from the end: "v1.2.3-rc.1+b.7" has "b.7" checked and cut, then "rc.1", and the
// loop sees only "1.2.3".
bool isVPrefixedSemver(std::string_view v) {
  if (!v.starts_with('v')) return false;
  v.remove_prefix(1);
  bool suffixed = false;  // a pre-release or build part follows the numbers
  // The build part must be cut before the hyphen is looked for, because it may hold hyphens
  // itself: in "1.2.3+a-b" the hyphen starts no pre-release.
  if (const size_t plus = v.find('+'); plus != std::string_view::npos) {
    if (!versionIdentifiers(v.substr(plus + 1), false)) return false;
    v = v.substr(0, plus);
    suffixed = true;
  }
  // Only the first hyphen separates; later ones belong to the identifier, so "1.2.3-x-y" has the
  // pre-release "x-y".
  if (const size_t dash = v.find('-'); dash != std::string_view::npos) {
    if (!versionIdentifiers(v.substr(dash + 1), true)) return false;
    v = v.substr(0, dash);
    suffixed = true;
  }
  size_t parts = 0;
  for (size_t start = 0;;) {
    const size_t dot = v.find('.', start);
    if (!versionNumber(v.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The short forms "v1" and "v1.2" take no pre-release or build part.
  return parts == 3 || (parts < 3 && !suffixed);
}

// An empty explicit_path means the search path. The verdict rests on the printed text, not on the
// exit code, and the path returned is the one the host printed. Only the first and last lines are
// read, so noise between them does no harm.
base::Result<std::string> probeWorkbenchCLI(const base::Context& ctx, Conn& conn,
                                            std::string_view explicit_path,
                                            const protocol::BuildID& expected) {
  auto out = conn.Exec(ctx, inPosixShell(WorkbenchProbeCommand(explicit_path)));
  if (!out) return base::Fail(out.error());
  // Trimming the whole output first drops blank lines at both ends. When the path line is blank,
  // only the identity line remains, and the size test below reports that no command was found.
  const std::vector<std::string_view> lines = splitOutputLines(base::TrimSpace(out->Stdout));
  if (lines.size() < 2 || base::TrimSpace(lines.front()).empty()) {
    return base::Fail(base::NewError("compatible kestovan command was not found"));
  }
  auto reported = decodeWorkbenchBuildID(lines.back());
  if (!reported) {
    return base::Fail(base::NewError("remote kestovan does not expose a Workbench build ID"));
  }
  if (base::Error err = protocol::CompareBuildID(expected, *reported)) {
    return base::Fail(base::Errorf("remote kestovan is incompatible: {}", err));
  }
  std::string path = base::Trimmed(lines.front());
  // A path that is not already in clean form is refused, not corrected: "/opt//bin/../kestovan"
  // cleans to "/opt/kestovan", which differs from what was printed.
  if (!path.starts_with('/') || sftpfs::PathClean(path) != path) {
    return base::Fail(
        base::Errorf("remote kestovan resolved to non-absolute path {}", base::Quote(path)));
  }
  return path;
}

// All four identity fields feed the folder name, so different builds can sit side by side under
// one home. Changing the keys or the JSON form moves the folder, and programs installed earlier
// would no longer be found.
std::string workbenchBinPath(std::string_view home, const protocol::BuildID& build) {
  base::Json key = base::Json::object();
  key["productVersion"] = build.ProductVersion;
  key["sourceRevision"] = build.SourceRevision;
  key["protocolVersion"] = build.ProtocolVersion;
  key["schemaHash"] = build.SchemaHash;
  // The 8 counts bytes of the digest, giving a folder name of 16 hex digits.
  const std::string folder = base::Sha256Hex(base::CompactJson(key), 8);
  return sftpfs::PathJoin(home, ".kestovan/remote/workbench/" + folder + "/" +
                                    std::string(kProgramName));
}

base::Error installWorkbenchBinary(const base::Context& ctx, sftpfs::FS& fs,
                                   const std::string& path, std::string bytes) {
  // The per-build folder does not exist before the first install, so it is made before the write.
  // The execute bits in mode 0755 are what lets the probe's -x test pass afterwards.
  if (base::Error err = fs.MkdirAll(ctx, sftpfs::PathDir(path))) return err;
  return fs.WriteFileAtomic(ctx, path, std::move(bytes), 0755);
}

// A zero exit from npm is not taken as proof: the search path is probed again, and the path
// returned is whichever program the host resolves there, not the per-build one.
base::Result<std::string> installWorkbenchViaNPM(const base::Context& ctx, Conn& conn,
                                                 const protocol::BuildID& build) {
  const std::string version = base::Trimmed(build.ProductVersion);
  // substr(1) on an empty string would throw, hence the guard. The first character is dropped
  // unseen; isVPrefixedSemver then makes sure it was a "v", so "v1.2.3" becomes "1.2.3".
  const std::string bare = version.empty() ? "" : version.substr(1);
  if (!isVPrefixedSemver(version) || bare.empty() ||
      bare.find_first_of(" \t\r\n/@") != std::string::npos) {
    return base::Fail(base::Errorf("workbench bootstrap: product version {} cannot be installed "
                                   "through npm",
                                   base::Quote(build.ProductVersion)));
  }
  // By now bare holds only letters, digits, dots, hyphens and plus signs, so it can go into the
  // command text.
  auto out = conn.Exec(ctx, NpmInstallCommand(bare));
  if (!out) return base::Fail(base::Errorf("workbench bootstrap: npm install: {}", out.error()));
  if (out->ExitCode != 0) {
    return base::Fail(base::Errorf("workbench bootstrap: npm install failed: {}",
                                   tail(out->Stdout, kNpmOutputTail)));
  }
  auto found = probeWorkbenchCLI(ctx, conn, "", build);
  if (!found) {
    return base::Fail(base::Errorf(
        "workbench bootstrap: npm installed an incompatible or unreachable CLI: {}", found.error()));
  }
  return found;
}

// Looks before it installs: search path, then per-build folder, then the strategy. "never" can
// therefore still succeed through either lookup, and an unsupported strategy name is noticed only
// when both have failed.
base::Result<WorkbenchCLI> EnsureWorkbenchCLI(const base::Context& ctx, Conn& conn,
                                              const WorkbenchOptions& options) {
  const protocol::BuildID& expected = options.ExpectedBuild;
  if (base::Error err = expected.Validate()) {
    return base::Fail(base::Errorf("workbench bootstrap: invalid expected build: {}", err));
  }

  workbenchReport(options, "detect");
  auto on_path = probeWorkbenchCLI(ctx, conn, "", expected);
  if (on_path) {
    workbenchReport(options, "reuse", *on_path);
    return WorkbenchCLI{.Path = std::move(*on_path), .Installed = false};
  }
  // Kept because the later probe of the per-build path drops its own error; "never" reports this
  // one, which says what was wrong with the search path's program.
  const base::Error reason = on_path.error();

  auto fs = conn.SFTP();
  if (!fs) return base::Fail(fs.error());
  auto home = (*fs)->RealPath(ctx, "~");
  if (!home) {
    return base::Fail(base::Errorf("workbench bootstrap: resolve remote home: {}", home.error()));
  }
  // A zero byte would end the quoted word of the probe's command text; a line feed would make
  // the probe's first line (the path it reports) a prefix of the program it ran.
  if (home->find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("workbench bootstrap: remote home {} holds a zero byte",
                                   base::Quote(*home)));
  }
  if (home->find('\n') != std::string::npos) {
    return base::Fail(base::Errorf("workbench bootstrap: remote home {} holds a line feed",
                                   base::Quote(*home)));
  }
  const std::string dest = workbenchBinPath(*home, expected);
  // A failure here is the normal state before the first install, so it is neither reported nor
  // recorded.
  if (auto built = probeWorkbenchCLI(ctx, conn, dest, expected)) {
    workbenchReport(options, "reuse", *built);
    return WorkbenchCLI{.Path = std::move(*built), .Installed = false};
  }

  std::string strategy = base::LowerTrimmed(options.Install);
  if (strategy.empty()) strategy = "auto";
  if (strategy == "never") {
    return base::Fail(base::Errorf(
        "workbench bootstrap: no compatible remote Kestovan CLI and serve_install = never: {}",
        reason));
  }

  workbenchReport(options, "install", strategy);
  // Runs before the strategy is told apart, so a failed uname or an unrecognized platform ends the
  // call even for "npm".
  auto uname = conn.Exec(ctx, inPosixShell("uname -sm"));
  if (!uname) return base::Fail(base::Errorf("workbench bootstrap: uname: {}", uname.error()));
  auto platform = ParseUname(uname->Stdout);
  if (!platform) return base::Fail(platform.error());
  const packagedProgram packaged{options, platform->first, platform->second};

  // One entry per source that was tried and failed, in order; they are joined into the final
  // error.
  std::vector<base::Error> failures;
  // Writes the bytes to the per-build location and accepts them only when the probe does.
  auto install_and_verify = [&](std::string_view label,
                                std::string bytes) -> std::optional<WorkbenchCLI> {
    // Refused before the upload, so an empty result never replaces a file at dest.
    if (bytes.empty()) {
      failures.push_back(base::Errorf("{} returned an empty binary", label));
      return std::nullopt;
    }
    if (base::Error err = installWorkbenchBinary(ctx, **fs, dest, std::move(bytes))) {
      failures.push_back(base::Errorf("{} upload: {}", label, err));
      return std::nullopt;
    }
    auto verified = probeWorkbenchCLI(ctx, conn, dest, expected);
    if (!verified) {
      failures.push_back(base::Errorf("{} verification: {}", label, verified.error()));
      return std::nullopt;
    }
    return WorkbenchCLI{.Path = std::move(*verified), .Installed = true};
  };
  auto from_packaged = [&]() -> std::optional<WorkbenchCLI> {
    auto bytes = packaged.read();
    if (!bytes) {
      failures.push_back(base::Errorf("packaged CLI: {}", bytes.error()));
      return std::nullopt;
    }
    return install_and_verify("packaged CLI", std::move(*bytes));
  };
  // Skips install_and_verify because npm chooses the location itself and installWorkbenchViaNPM
  // has already probed the result.
  auto from_npm = [&]() -> std::optional<WorkbenchCLI> {
    auto installed = installWorkbenchViaNPM(ctx, conn, expected);
    if (!installed) {
      failures.push_back(installed.error());
      return std::nullopt;
    }
    return WorkbenchCLI{.Path = std::move(*installed), .Installed = true};
  };

  if (strategy == "npm") {
    if (auto done = from_npm()) return *done;
  } else if (strategy == "upload") {
    if (auto done = from_packaged()) return *done;
  } else if (strategy == "auto") {
    if (packaged.samePlatform()) {
      if (auto done = from_packaged()) return *done;
    }
    if (options.FetchBinary) {
      // The version goes out with its "v" prefix, unlike the bare number npm gets.
      auto bytes = options.FetchBinary(ctx, expected.ProductVersion, packaged.os, packaged.arch);
      if (!bytes) {
        failures.push_back(base::Errorf("official {}/{} CLI: {}", packaged.os, packaged.arch,
                                        bytes.error()));
      } else if (auto done = install_and_verify("official release CLI", std::move(*bytes))) {
        return *done;
      }
    } else {
      failures.push_back(base::NewError("official release downloader is unavailable"));
    }
    if (auto done = from_npm()) return *done;
  } else {
    return base::Fail(
        base::Errorf("workbench bootstrap: unsupported install strategy {}", base::Quote(strategy)));
  }
  return base::Fail(
      base::Errorf("workbench bootstrap could not provision a compatible remote CLI: {}",
                   base::Join(std::move(failures))));
}

}  // namespace kestovan::remote::bootstrap
