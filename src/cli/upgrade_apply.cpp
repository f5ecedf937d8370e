// The "upgrade" command's download, verification and replacement: sized downloads, the checksum
// list and its signature, the executable taken out of its archive, and the swap beside the
// running executable. Everything before the swap happens in memory.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/format.h"
#include "base/unicode.h"
#include "cli/console.h"
#include "cli/upgrade_internal.h"
#include "control/submit.h"
#include "fileutil/fd.h"
#include "i18n/i18n.h"
#include "releaseasset/archive_reader.h"

namespace kestovan::cli {

namespace {

using releaseasset::archiveReadError;

// The current entry's data, read whole but never more than the executable limit.
base::Result<std::string> upgradeReadEntry(archive* a, archive_entry* entry,
                                           std::string_view executable) {
  constexpr size_t kLimit = static_cast<size_t>(kCLIUpgradeMaxAssetSize);
  std::string data;
  if (archive_entry_size_is_set(entry)) {
    const int64_t declared = archive_entry_size(entry);
    if (declared > kCLIUpgradeMaxAssetSize) {
      return base::Fail(base::NewError(
          fmt::format("{} exceeds the {}-byte limit", base::Quote(executable), kLimit)));
    }
    if (declared > 0) data.reserve(static_cast<size_t>(declared));
  }
  std::string chunk(size_t{256} << 10, '\0');
  while (true) {
    const la_ssize_t n = archive_read_data(a, chunk.data(), chunk.size());
    if (n < 0) return base::Fail(archiveReadError(a));
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > kLimit) {
      return base::Fail(base::NewError(
          fmt::format("{} exceeds the {}-byte limit", base::Quote(executable), kLimit)));
    }
    data.append(chunk.data(), static_cast<size_t>(n));
  }
}

const char* upgradeEntryName(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name ? name : archive_entry_pathname_utf8(entry);
}

bool upgradeRegularFile(archive_entry* entry) {
  return archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry);
}

base::Error upgradeErrno(std::string_view op, const std::string& a, const std::string& b = "") {
  const int code = errno;
  std::string what = std::string(op) + " " + a;
  if (!b.empty()) what += " " + b;
  return base::ErrnoError(what, code);
}

// Writes data to path as a new file with mode 0755 whatever the umask (a leftover removed
// first; no link followed and nothing planted after the removal reused), synced.
base::Error upgradeWriteNew(const std::string& path, std::string_view data) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return upgradeErrno("remove", path);
  fileutil::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd) return upgradeErrno("open", path);
  if (::fchmod(fd.get(), 0755) != 0) return upgradeErrno("chmod", path);
  if (const int code = fileutil::WriteAll(fd.get(), data); code != 0) {
    errno = code;
    return upgradeErrno("write", path);
  }
  if (::fsync(fd.get()) != 0) return upgradeErrno("sync", path);
  if (fd.Close() != 0) return upgradeErrno("close", path);
  return {};
}

// The folder's entries made durable after the swap; a failure changes nothing already done.
void upgradeSyncDir(const std::string& dir) {
  const fileutil::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

base::Result<std::string> fetchBytesSized(const netclient::HTTPClient& client,
                                          const std::string& address, int64_t expected,
                                          int64_t limit) {
  if (expected < 1 || expected > std::min(limit, kCLIUpgradeMaxAssetSize)) {
    return base::Fail(
        base::NewError(fmt::format("GET {}: invalid expected asset size {}", address, expected)));
  }
  auto resp = client.Do(base::Background(), netclient::Request{.url = address});
  if (!resp) return base::Fail(resp.error());
  std::shared_ptr<netclient::ResponseBody> body = resp->body;
  std::unique_ptr<netclient::ResponseBody, void (*)(netclient::ResponseBody*)> closer(
      body.get(), [](netclient::ResponseBody* b) { b->Close(); });
  if (resp->status != 200) {
    return base::Fail(base::NewError(fmt::format("GET {}: {}", address, resp->status_text)));
  }
  const size_t room = static_cast<size_t>(expected) + 1;
  // Room for exactly what the release declares (at most limit + 1): no copies of a large archive
  // while it grows.
  std::string out;
  out.reserve(room);
  std::string chunk(size_t{256} << 10, '\0');
  while (out.size() < room) {
    auto n =
        body->Read(base::Background(), chunk.data(), std::min(chunk.size(), room - out.size()));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(chunk.data(), *n);
  }
  if (out.size() != static_cast<size_t>(expected)) {
    return base::Fail(base::NewError(fmt::format("GET {}: downloaded size mismatch: got {} want {}",
                                                 address, out.size(), expected)));
  }
  return out;
}

base::Error verifyChecksum(std::string_view archive, std::string_view asset_name,
                           std::string_view sums) {
  const auto texts = i18n::Current();
  const std::string digest = base::Sha256Hex(archive);
  std::string_view rest = base::TrimUnicodeSpace(sums);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::vector<std::string> fields = base::UnicodeFields(line);
    if (fields.size() < 2 || fields[1] != asset_name) continue;
    if (base::ToLowerASCII(fields[0]) == digest) return {};
    return base::NewError(
        control::fillCatalogueText(texts->UpgradeChecksumMismatchFmt, {digest, fields[0]}));
  }
  return base::NewError(
      control::fillCatalogueText(texts->UpgradeChecksumNotFoundFmt, {asset_name}));
}

base::Result<std::string> extractBinary(std::string_view archive, std::string_view asset_name,
                                        std::string_view executable) {
  if (asset_name.ends_with(".zip")) return extractFromZip(archive, executable);
  return extractFromTarGz(archive, executable);
}

base::Result<std::string> extractFromZip(std::string_view bytes, std::string_view executable) {
  releaseasset::ArchiveReader a(archive_read_new());
  if (!a) return base::Fail(base::NewError("out of memory"));
  // Read through the archive's directory: the memory source can seek.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return base::Fail(archiveReadError(a.get()));
  }
  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveReadError(a.get()));
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    // Only a regular file is taken: a link entry of the same name is skipped on purpose (a link
    // is never the program, and following it could name any file).
    const char* name = upgradeEntryName(entry);
    if (!name) continue;
    std::string_view n = name;
    const size_t cut = n.find_last_of("/\\");
    if (cut != std::string_view::npos) n.remove_prefix(cut + 1);
    if (n != executable || !upgradeRegularFile(entry)) continue;
    return upgradeReadEntry(a.get(), entry, executable);
  }
  return base::Fail(
      base::NewError(fmt::format("{} not found in zip archive", base::Quote(executable))));
}

base::Result<std::string> extractFromTarGz(std::string_view bytes, std::string_view executable) {
  // A release archive is gzip or nothing (libarchive would pass other input through).
  if (!bytes.starts_with("\x1f\x8b")) return base::Fail(base::NewError("gzip: invalid header"));
  releaseasset::ArchiveReader a(archive_read_new());
  if (!a) return base::Fail(base::NewError("out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK ||
      archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return base::Fail(archiveReadError(a.get()));
  }
  const std::string suffix = "/" + std::string(executable);
  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveReadError(a.get()));
    const char* name = upgradeEntryName(entry);
    if (!name || !upgradeRegularFile(entry)) continue;
    const std::string_view n = name;
    if (n != executable && !n.ends_with(suffix)) continue;
    return upgradeReadEntry(a.get(), entry, executable);
  }
  return base::Fail(
      base::NewError(fmt::format("{} not found in archive", base::Quote(executable))));
}

std::string resolveSymlinks(const std::string& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved.string();
}

base::Error replaceBinary(std::string_view data, const executableLocator& locate) {
  auto exe = locate();
  if (!exe) return base::Errorf("locate executable: {}", exe.error());
  const std::filesystem::path target = resolveSymlinks(*exe);
  const std::string dir = target.parent_path().string();
  const std::string name = target.filename().string();
  const std::string new_path = (target.parent_path() / ("." + name + ".new")).string();
  if (base::Error err = upgradeWriteNew(new_path, data)) {
    ::unlink(new_path.c_str());
    return base::Errorf("write temp: {}", err);
  }
#ifdef _WIN32
  if (base::Error err = commitWindows(target.string(), new_path, name, dir)) return err;
#else
  // One rename: the path names the old program until it names the new one, and a running
  // process keeps the image it has open. A failure leaves the program as it was.
  if (::rename(new_path.c_str(), target.c_str()) != 0) {
    base::Error err = upgradeErrno("rename", new_path, target.string());
    ::unlink(new_path.c_str());
    return base::Errorf("rename new binary: {}", err);
  }
  // An earlier upgrade's image set aside is only clutter now.
  ::unlink((target.parent_path() / ("." + name + ".old")).c_str());
#endif
  upgradeSyncDir(dir);
  return {};
}

base::Error commitWindows(const std::string& exe_path, const std::string& new_path,
                          const std::string& exe_name, const std::string& dir) {
  const std::string old_path = (std::filesystem::path(dir) / ("." + exe_name + ".old")).string();
  ::unlink(old_path.c_str());
  if (::rename(exe_path.c_str(), old_path.c_str()) != 0) {
    base::Error err = upgradeErrno("rename", exe_path, old_path);
    ::unlink(new_path.c_str());
    return base::Errorf("rename running exe aside: {}", err);
  }
  if (::rename(new_path.c_str(), exe_path.c_str()) == 0) {
    // A running image that cannot be deleted stays, hidden, until the next upgrade.
    if (::unlink(old_path.c_str()) != 0) hideFileWindows(old_path);
    return {};
  }
  base::Error failed = upgradeErrno("rename", new_path, exe_path);
  if (::rename(old_path.c_str(), exe_path.c_str()) != 0) {
    // Both files stay where the message says: either one can be put back by hand.
    base::Error rollback = upgradeErrno("rename", old_path, exe_path);
    return base::Errorf("replace failed ({}); rollback also failed: {}", failed, rollback);
  }
  ::unlink(new_path.c_str());
  return base::Errorf("rename new binary: {}", failed);
}

std::string humanSize(int64_t bytes) {
  if (bytes >= (int64_t{1} << 20)) {
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / static_cast<double>(1 << 20));
  }
  if (bytes < 1024) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
}

}  // namespace kestovan::cli
