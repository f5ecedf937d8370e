#include "remote/workbench/mirror/mirror.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/digest.h"
#include "base/format.h"
#include "base/random.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::remote::workbench::mirror {

namespace {

constexpr int kSessionIDLimit = 200;

bool equalFold(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// Writes a new file (never an existing one, never through a link) with mode, flushed to disk.
base::Error writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  fileutil::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return base::ErrnoError("open " + path);
  if (::fchmod(fd.get(), mode) != 0) return base::ErrnoError("chmod " + path);
  if (int e = fileutil::WriteAll(fd.get(), data)) return base::ErrnoError("write " + path, e);
  if (::fsync(fd.get()) != 0) return base::ErrnoError("fsync " + path);
  if (fd.Close() != 0) return base::ErrnoError("close " + path);
  return {};
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow links
}

// Removes a folder on every way out of the scope that made it.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { removeTree(path_); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

int systemExchange(const char* a, const char* b) {
  return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

base::Error renameError(const std::string& from, const std::string& to, int e) {
  return base::ErrnoError(fmt::format("rename {} {}", from, to), e);
}

}  // namespace

base::Json ToJson(const Manifest& m) {
  base::Json j = base::Json::object();
  j["sessionId"] = m.SessionID;
  j["revision"] = m.Revision;
  j["digest"] = m.Digest;
  if (!m.ModelRef.empty()) j["modelRef"] = m.ModelRef;
  if (!m.Label.empty()) j["label"] = m.Label;
  if (!m.CreatedAt.empty()) j["createdAt"] = m.CreatedAt;
  if (!m.ArtifactSHA.empty()) {
    base::Json shas = base::Json::object();
    for (const auto& [name, sha] : m.ArtifactSHA) shas[name] = sha;
    j["artifactSha"] = std::move(shas);
  }
  return j;
}

std::string Root() {
  const std::string state = paths::userSupportDir();
  if (state.empty()) return "";
  return paths::Join({state, kRootName});
}

std::string shortHash(std::string_view s) { return base::Sha256Hex(s, 8); }

std::string DigestArtifacts(const Artifacts& artifacts) {
  if (artifacts.empty()) return "";
  base::Sha256Hasher h;
  // std::map keeps its names in byte order.
  for (const auto& [name, content] : artifacts) {
    h.Write(name);
    h.Write('\0');
    h.Write(base::Sha256(content));
  }
  const auto sum = h.Sum();
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

Store::Store(std::string base, base::Clock* clock)
    : base_(std::move(base)), clock_(clock != nullptr ? clock : &base::RealClock()) {}

std::string Store::root() const {
  if (!base::TrimSpace(base_).empty()) return base_;
  return Root();
}

std::string Store::SessionDir(std::string_view peerKey, std::string_view workspace,
                              std::string_view sessionID) const {
  const std::string root = this->root();
  if (root.empty()) return "";
  const std::string id = paths::BoundFilenameComponent(sessionID, kSessionIDLimit);
  // One plain folder name: nothing that climbs out, descends or ends the path early.
  if (id.empty() || id == "." || id == ".." ||
      id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return "";
  }
  return paths::Join({root, shortHash(peerKey), shortHash(workspace), "sessions", id});
}

base::Error Store::ApplyCheckpoint(std::string_view peerKey, std::string_view workspace,
                                   const Artifacts& artifacts, Manifest manifest) const {
  const std::string sessionID = base::Trimmed(manifest.SessionID);
  if (sessionID.empty()) return base::NewError("checkpoint missing sessionId");

  const std::string digest = DigestArtifacts(artifacts);
  if (!manifest.Digest.empty() && !equalFold(manifest.Digest, digest)) {
    return base::NewError("checkpoint digest mismatch");
  }
  manifest.Digest = digest;

  for (const auto& [name, declared] : manifest.ArtifactSHA) {
    auto it = artifacts.find(name);
    if (it == artifacts.end()) {
      return base::NewError(fmt::format("missing artifact {}", base::Quote(name)));
    }
    if (!equalFold(declared, base::Sha256Hex(it->second)) && !equalFold(declared, digest)) {
      return base::NewError(fmt::format("artifact sha mismatch for {}", base::Quote(name)));
    }
  }
  if (!artifacts.contains(std::string(kTranscriptName))) {
    return base::NewError("checkpoint missing session.jsonl");
  }

  const std::string dest = SessionDir(peerKey, workspace, sessionID);
  if (dest.empty()) return base::NewError("mirror path unavailable");
  const std::string parent = paths::Dir(dest);
  if (auto err = fileutil::MkdirAll(parent, 0700)) return err;

  auto suffix = base::RandomHex(8);
  if (!suffix) return suffix.error();
  // The folder's own (bounded) name keeps the temporary name within the file-name limit.
  const std::string staged = paths::Join({parent, ".mirror-" + paths::Base(dest) + "-" + *suffix});
  if (::mkdir(staged.c_str(), 0700) != 0) return base::ErrnoError("mkdir " + staged);
  RemoveOnExit cleanup(staged);
  if (::chmod(staged.c_str(), 0700) != 0) return base::ErrnoError("chmod " + staged);

  manifest.CreatedAt = base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(clock_->Now()));
  if (auto err = writeNewFile(paths::Join({staged, kManifestName}),
                              base::IndentJson(ToJson(manifest)), 0600)) {
    return err;
  }

  for (const auto& [name, content] : artifacts) {
    const std::string clean = paths::CleanPath(name);
    // The manifest's own name is taken; a NUL byte would end the path early.
    if (clean == "." || clean.starts_with("..") || paths::IsAbs(clean) || clean == kManifestName ||
        clean.find('\0') != std::string::npos) {
      return base::NewError(fmt::format("invalid artifact path {}", base::Quote(clean)));
    }
    const std::string path = paths::Join({staged, clean});
    if (auto err = fileutil::MkdirAll(paths::Dir(path), 0700)) return err;
    if (auto err = writeNewFile(path, content, 0600)) return err;
  }

  // After the swap `staged` holds the previous mirror, which cleanup removes.
  return detail::swapInto(staged, dest);
}

namespace detail {

base::Error swapInto(const std::string& staged, const std::string& dest, ExchangeFn exchange) {
  if (exchange == nullptr) exchange = systemExchange;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::ErrnoError("lstat " + dest);
    if (::rename(staged.c_str(), dest.c_str()) != 0) return renameError(staged, dest, errno);
    return {};
  }
  const int e = exchange(staged.c_str(), dest.c_str());
  if (e == 0) return {};
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return renameError(staged, dest, e);
  // No exchange on this file system: the old folder steps aside, and back when the new one
  // cannot take its place.
  const std::string aside = staged + ".old";
  if (int r = fileutil::RenameNoReplace(dest.c_str(), aside.c_str())) {
    return renameError(dest, aside, r);
  }
  if (::rename(staged.c_str(), dest.c_str()) != 0) {
    const int r = errno;
    // Put the previous mirror back; when that fails too (another apply took the place), it is
    // removed rather than left beside the mirrors for good.
    if (fileutil::RenameNoReplace(aside.c_str(), dest.c_str()) != 0) removeTree(aside);
    return renameError(staged, dest, r);
  }
  // The caller removes `staged`; move the previous mirror there so it goes too.
  if (::rename(aside.c_str(), staged.c_str()) != 0) removeTree(aside);
  return {};
}

}  // namespace detail

}  // namespace kestovan::remote::workbench::mirror
