// Finding the program on the host and installing it there: by uploading a local or downloaded
// binary to the bootstrap's own location, or from npm (pinned to the running release).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "fileutil/atomic.h"
#include "releaseasset/releaseasset.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/internal.h"

namespace kestovan::remote::bootstrap {

std::vector<std::string_view> splitOutputLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

namespace {

base::Error uploadPlatformMismatch(const InstallTarget& t) {
  return base::Errorf(
      "bootstrap: cannot upload: local binary is {}/{} but remote is {}/{}; use serve_install = "
      "npm",
      t.options.LocalGOOS, t.options.LocalGOARCH, t.os, t.arch);
}

bool installSamePlatform(const InstallTarget& t) {
  return t.options.LocalGOOS == t.os && t.options.LocalGOARCH == t.arch;
}

}  // namespace

std::optional<Located> locate(const base::Context& ctx, Conn& conn,
                              std::string_view explicit_path) {
  auto out = conn.Exec(ctx, LocateCommand(explicit_path));
  if (!out) return std::nullopt;
  std::string_view text = out->Stdout;
  while (text.ends_with('\n')) text.remove_suffix(1);
  const std::vector<std::string_view> lines = splitOutputLines(text);
  Located found{.Path = base::Trimmed(lines[0])};
  // Only an absolute path: a relative one would be run from the workspace, a file the workspace
  // controls, and one starting with "-" would be taken for an option.
  if (!found.Path.starts_with('/')) return std::nullopt;
  bool port_file = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = base::TrimSpace(lines[i]);
    if (line == "portfile:yes") {
      port_file = true;
    } else if (line == "portfile:no") {
      port_file = false;
    } else if (auto version = ParseVersion(line)) {
      found.Version = std::move(*version);
    }
  }
  if (!port_file) return std::nullopt;
  return found;
}

base::Result<Located> installViaNPM(const base::Context& ctx, const InstallTarget& t) {
  // Only the release this program is: an unpinned install would run whatever the registry
  // calls latest.
  if (!releaseasset::isReleaseTag(t.tag)) {
    return base::Fail(base::Errorf("bootstrap: npm install needs a released version, got {}",
                                   base::Quote(t.options.ProductVersion)));
  }
  auto out = t.conn.Exec(ctx, NpmInstallCommand(std::string_view(t.tag).substr(1)));
  if (!out) return base::Fail(base::Errorf("bootstrap: npm install: {}", out.error()));
  if (out->ExitCode != 0) {
    return base::Fail(
        base::Errorf("bootstrap: npm install failed: {}", tail(out->Stdout, kNpmOutputTail)));
  }
  auto found = locate(ctx, t.conn, "");
  if (!found) {
    return base::Fail(base::NewError(
        "bootstrap: kestovan not found after npm install (check remote PATH / npm prefix)"));
  }
  // The program found may still be another one (an older one earlier on the search path, or
  // what the registry served): only this release is taken.
  const std::string_view want = std::string_view(t.tag).substr(1);
  if (found->Version != want) {
    return base::Fail(
        base::Errorf("bootstrap: kestovan at {} after npm install is version {}, not {}",
                     found->Path, base::Quote(found->Version), base::Quote(want)));
  }
  return *found;
}

base::Result<Located> installViaUpload(const base::Context& ctx, const InstallTarget& t) {
  if (t.options.LocalBinary.empty()) {
    return base::Fail(
        base::NewError("bootstrap: upload strategy needs the local kestovan binary path"));
  }
  if (!installSamePlatform(t)) return base::Fail(uploadPlatformMismatch(t));
  auto bytes = fileutil::ReadFile(t.options.LocalBinary);
  if (!bytes) return base::Fail(base::Errorf("bootstrap: read local binary: {}", bytes.error()));
  return installBinaryBytes(ctx, t, std::move(*bytes), uploadedBinPath(t.home));
}

base::Result<Located> installBinaryBytes(const base::Context& ctx, const InstallTarget& t,
                                         std::string bytes, const std::string& dest) {
  if (bytes.empty()) return base::Fail(base::NewError("bootstrap: downloaded binary is empty"));
  const size_t slash = dest.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : dest.substr(0, slash);
  if (base::Error err = t.fs.MkdirAll(ctx, dir.empty() ? "/" : dir)) return base::Fail(err);
  if (base::Error err = t.fs.WriteFileAtomic(ctx, dest, std::move(bytes), 0755)) {
    return base::Fail(base::Errorf("bootstrap: upload binary: {}", err));
  }
  auto found = locate(ctx, t.conn, dest);
  if (!found)
    return base::Fail(base::NewError("bootstrap: uploaded binary not runnable on remote"));
  return *found;
}

base::Result<Located> ensureBinary(const base::Context& ctx, const InstallTarget& t) {
  if (auto found = locate(ctx, t.conn, uploadedBinPath(t.home))) return *found;
  const Options& o = t.options;
  const std::string strategy =
      o.Install == "npm" || o.Install == "upload" || o.Install == "never" ? o.Install : "auto";
  report(o, "install", o.Install.empty() ? "auto" : o.Install);
  if (strategy == "never") {
    return base::Fail(
        base::NewError("bootstrap: kestovan not found on remote and serve_install = never"));
  }
  if (strategy == "upload") return installViaUpload(ctx, t);
  if (strategy == "npm") return installViaNPM(ctx, t);

  // The program this caller ships or the verified release download first: npm's registry is
  // the last resort.
  std::vector<base::Error> failures;
  if (o.LocalBinary.empty()) {
    failures.push_back(base::NewError("bootstrap: no local Kestovan CLI is available for upload"));
  } else if (!installSamePlatform(t)) {
    failures.push_back(base::Errorf("bootstrap: local binary is {}/{} but remote is {}/{}",
                                    o.LocalGOOS, o.LocalGOARCH, t.os, t.arch));
  } else {
    auto uploaded = installViaUpload(ctx, t);
    if (uploaded) return uploaded;
    failures.push_back(uploaded.error());
  }
  if (o.FetchBinary) {
    auto bytes = o.FetchBinary(ctx, t.tag, t.os, t.arch);
    if (!bytes) {
      failures.push_back(
          base::Errorf("bootstrap: fetch official {}/{} CLI: {}", t.os, t.arch, bytes.error()));
    } else {
      auto installed = installBinaryBytes(ctx, t, std::move(*bytes), uploadedBinPath(t.home));
      if (installed) return installed;
      failures.push_back(installed.error());
    }
  }
  auto npm = installViaNPM(ctx, t);
  if (npm) return npm;
  failures.push_back(npm.error());
  return base::Fail(base::Errorf("bootstrap: automatic install failed: {}", base::Join(failures)));
}

}  // namespace kestovan::remote::bootstrap
