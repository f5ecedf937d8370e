/*
 * Lets the user pick a path for an export and writes the page's payloads there. The page first
 * asks for a path and then hands it back with the data, so a blank path, as a cancelled dialog
 * gives, counts as success with nothing written. A single payload replaces the chosen file, while
 * several images pass through three stages: inspect the targets, stage the bytes, commit. The
 * stages must keep that order, since undoing a commit relies on the file identities recorded along
 * the way. The save functions work without the App; its methods add the dialog and the bridge
 * bindings.
 */
#include "desktop/export_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/random.h"
#include "base/release.h"
#include "base/unicode.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/workspace.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kTempPrefix = ".kestovan-export-";
// Only a name that is already taken uses up an attempt; other failures to open end the search at
// once.
constexpr int kTempAttempts = 100;

// The failed call's error, errno read before the message is built.
base::Error sysError(std::string_view call, const std::string& path) {
  const int e = errno;
  return base::ErrnoError(fmt::format("{} {}", call, path), e);
}

// The last element of a path, either separator counting (a page may hand over either).
std::string_view lastElement(std::string_view path) {
  // "a/b\c.png" gives "c.png". A path ending in a separator gives an empty name, which callers
  // have to handle.
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// lstat does not follow links, so a symbolic link put at the path reports its own inode and does
// not match the file created there.
base::Result<exportFileIdentity> lstatIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(sysError("lstat", path));
  return exportFileIdentity{st.st_dev, st.st_ino};
}

// Brings both roads to one convention, 0 or an error number: the replacement returns the number
// itself, while link(2) returns -1 and sets errno.
int linkFile(const exportFileOps& ops, const std::string& from, const std::string& to) {
  if (ops.link) return ops.link(from.c_str(), to.c_str());
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The copy road of a commit: the staged bytes into an exclusively created target.
base::Result<exportFileIdentity> copyStagedFile(const std::string& tempPath,
                                                const std::string& targetPath) {
  fileutil::Fd in(::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return base::Fail(sysError("open", tempPath));
  // O_EXCL makes the open fail when anything has the name, even a dangling link. The clean-up
  // below depends on this: a file that could be opened here was created by this call.
  fileutil::Fd out(
      ::open(targetPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out) return base::Fail(sysError("open", targetPath));
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) {
    // Built before the descriptor is closed and the file unlinked, as both may change errno.
    const base::Error err = sysError("stat", targetPath);
    out.Reset();
    ::unlink(targetPath.c_str());  // just created exclusively: ours
    return base::Fail(err);
  }
  // Recorded before the first byte is written, so that later failures can remove the target by
  // identity and not just by name.
  const exportFileIdentity id{st.st_dev, st.st_ino};
  base::Error failure;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    // A signal interrupted the read before any data came; it is tried again and not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = sysError("read", tempPath);
      break;
    }
    if (n == 0) break;
    if (int e = fileutil::WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)))) {
      failure = base::ErrnoError("write " + targetPath, e);
      break;
    }
  }
  if (!failure && ::fsync(out.get()) != 0) failure = sysError("sync", targetPath);
  // The close runs after a failure as well, and its own error counts only if nothing failed
  // earlier. Some file systems report a lost write only at this point.
  if (out.Close() != 0 && !failure) failure = sysError("close", targetPath);
  if (failure) {
    // Writing may have taken a while, so the name is checked to be still the file created above.
    removeExportFileIfSame(targetPath, id);
    return base::Fail(failure);
  }
  return id;
}

// Writes, syncs and closes one staged file, giving it back the permission it was made with.
base::Error writeStagedFile(exportTempFile& tmp, std::string_view bytes) {
  base::Error failure;
  if (int e = fileutil::WriteAll(tmp.fd.get(), bytes)) {
    failure = base::ErrnoError("write " + tmp.path, e);
  } else if (::fsync(tmp.fd.get()) != 0) {
    // The order matters: the bytes are flushed while the file is still 0600, then the permissions
    // are widened, and the second sync flushes that change too.
    failure = sysError("sync", tmp.path);
  } else if (::fchmod(tmp.fd.get(), tmp.mode) != 0) {
    failure = sysError("chmod", tmp.path);
  } else if (::fsync(tmp.fd.get()) != 0) {
    failure = sysError("sync", tmp.path);
  }
  if (tmp.fd.Close() != 0 && !failure) failure = sysError("close", tmp.path);
  return failure;
}

}  // namespace

// Trims first, then cuts: " dir/report.md " becomes "report.md". "notes/" leaves an empty name and
// gets the default, as do "." and "..", which name folders.
std::string safeExportFilename(std::string_view suggested) {
  const std::string_view name = lastElement(base::TrimUnicodeSpace(suggested));
  if (base::TrimUnicodeSpace(name).empty() || name == "." || name == "..") {
    return std::string(kDefaultExportFilename);
  }
  return std::string(name);
}

// Only the last dot counts: "archive.tar.GZ" gives ".gz". A leading dot counts too, so ".profile"
// is all extension. A dot in a folder name is ignored, because the search stays within the last
// element.
std::string exportExtension(std::string_view path) {
  const std::string_view name = lastElement(path);
  const size_t dot = name.rfind('.');
  // "name." has no extension worth a filter or an appended suffix.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "";
  return base::ToLowerASCII(name.substr(dot));
}

// A known MIME type wins over the file name. Others fall back to the extension, including a type
// with parameters such as "text/markdown; charset=utf-8", since the comparison is exact.
std::vector<FileFilter> exportFileFilters(std::string_view mime, std::string_view filename) {
  const std::string m = base::ToLowerASCII(base::TrimSpace(mime));
  if (m == "image/png") return {{"PNG image (*.png)", "*.png"}};
  if (m == "text/markdown") return {{"Markdown (*.md)", "*.md"}};
  if (m == "application/pdf") return {{"PDF (*.pdf)", "*.pdf"}};
  if (m == "application/json") return {{"JSON (*.json)", "*.json"}};
  const std::string ext = exportExtension(filename);
  if (ext.empty()) return {{"All files (*.*)", "*.*"}};
  // Drops the dot. At least one character is left, because exportExtension returns "" for a name
  // ending in a dot. For ".csv" the filter reads "CSV files (*.csv)".
  std::string upper = ext.substr(1);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return {{fmt::format("{} files (*{})", upper, ext), "*" + ext}};
}

std::string numberedExportPath(std::string_view path, size_t index, size_t count) {
  if (count < 2) return std::string(path);
  const std::string_view name = lastElement(path);
  const size_t dot = name.rfind('.');
  // Turns the dot's place in the name into a place in the path. For "/a/b.png" that is 8 - 5 + 1 =
  // 4, so the first of three becomes "/a/b-1-of-3.png". Without a dot the number goes at the end.
  const size_t cut = dot == std::string_view::npos ? path.size() : path.size() - name.size() + dot;
  return fmt::format("{}-{}-of-{}{}", path.substr(0, cut), index + 1, count, path.substr(cut));
}

base::Error exportOperationError(std::string_view operation, std::string_view path,
                                 const base::Error& cause) {
  const std::string name = paths::Base(path);
  // A failed call on a path ("open /a/b.png: ...") names the file already: only its reason.
  if (const auto* sys = base::As<base::ErrnoErrorObject>(cause);
      sys != nullptr && sys->What().find(' ') != std::string::npos) {
    // The original error stays attached as the cause, so the full path is shortened away only in
    // the text shown.
    return base::WrapError(fmt::format("{} {}: {}", operation, name, base::ErrnoText(sys->Code())),
                           {cause});
  }
  return base::WrapError(fmt::format("{} {}: {}", operation, name, cause.Message()), {cause});
}

void removeExportFileIfSame(const std::string& path,
                            const std::optional<exportFileIdentity>& identity) {
  if (!identity) return;
  auto now = lstatIdentity(path);
  // A failed lstat, for instance because the name is already gone, also leaves nothing to do.
  if (now && *now == *identity) ::unlink(path.c_str());
}

base::Result<exportTempFile> createExportTempFile(const std::string& folder) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    auto hex = base::RandomHex(12);
    if (!hex) return base::Fail(base::Errorf("generate export temp name: {}", hex.error()));
    exportTempFile tmp;
    tmp.path = paths::Join({folder, std::string(kTempPrefix) + *hex});
    tmp.fd.Reset(
        ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!tmp.fd) {
      if (errno == EEXIST) continue;
      return base::Fail(sysError("open", tmp.path));
    }
    struct stat st {};
    base::Error failure;
    // The mode has to be read before fchmod narrows it; the other way round the export would end
    // up as 0600. With a umask of 027, 0640 is recorded and later restored.
    if (::fstat(tmp.fd.get(), &st) != 0) {
      failure = sysError("stat", tmp.path);
    } else if (::fchmod(tmp.fd.get(), 0600) != 0) {
      failure = sysError("chmod", tmp.path);
    }
    if (failure) {
      tmp.fd.Reset();
      ::unlink(tmp.path.c_str());
      return base::Fail(failure);
    }
    tmp.mode = st.st_mode & 0777;
    // The open descriptor passes to the caller, and with it the duty to unlink the file.
    return tmp;
  }
  return base::Fail(base::NewError("could not reserve a unique export temp file"));
}

base::Result<exportFileIdentity> commitStagedExportFile(const std::string& tempPath,
                                                        const std::string& targetPath,
                                                        const exportFileOps& ops) {
  // Taken before the link is made, so there is something to compare the target with afterwards.
  auto temp = lstatIdentity(tempPath);
  if (!temp) return base::Fail(temp.error());
  if (linkFile(ops, tempPath, targetPath) == 0) {
    auto target = lstatIdentity(targetPath);
    if (!target) {
      removeExportFileIfSame(targetPath, *temp);
      return base::Fail(target.error());
    }
    // The name now belongs to a different file than the one just linked. It is left in place and
    // the commit fails.
    if (*target != *temp) {
      return base::Fail(base::NewError("export target changed while it was being saved"));
    }
    // Both names share one inode, so the staged file's identity is the target's as well, and
    // unlinking the staged name later leaves the target's data intact.
    return *temp;
  }
  // No hard link (a file system without them, or the target exists): an exclusive copy, which
  // refuses an existing target all the same.
  return copyStagedFile(tempPath, targetPath);
}

base::Error saveExclusiveExportPayloads(const std::vector<std::string>& targets, size_t expected,
                                        const exportPayloadProducer& produce,
                                        const exportFileOps& ops) {
  if (targets.empty() || targets.size() != expected || !produce) {
    return base::NewError("invalid export image batch");
  }
  for (const std::string& target : targets) {
    struct stat st {};
    // Success means the name is taken, be it by a file, a folder or a dangling link. This refuses
    // early, before any payload is decoded; a target that appears later is caught by the exclusive
    // creation at commit.
    if (::lstat(target.c_str(), &st) == 0) {
      return base::NewError(fmt::format("export file already exists: {}", paths::Base(target)));
    }
    // Only ENOENT proves the name free. Another error, such as a folder that may not be searched,
    // stops the batch.
    if (errno != ENOENT) {
      return exportOperationError("inspect export target", target, sysError("lstat", target));
    }
  }
  std::vector<stagedExportFile> staged;
  // Runs on every return, success included, because a committed target no longer needs its staged
  // name. It is declared after staged so that the list still exists when it runs.
  base::Releaser cleanup([&staged] {
    for (const stagedExportFile& s : staged) ::unlink(s.tempPath.c_str());
  });
  for (size_t i = 0; i < targets.size(); ++i) {
    // Payloads are produced one at a time, so just one decoded image is held in memory.
    auto bytes = produce(i);
    if (!bytes) return bytes.error();
    // Staged in the target's own folder because a hard link cannot cross file systems.
    auto tmp = createExportTempFile(paths::Dir(targets[i]));
    if (!tmp) return exportOperationError("stage export file", targets[i], tmp.error());
    // Listed before the write, so a half-written file is cleaned up as well.
    staged.push_back({targets[i], tmp->path});
    if (base::Error err = writeStagedFile(*tmp, *bytes)) {
      return exportOperationError("stage export file", targets[i], err);
    }
  }
  std::vector<committedExportFile> committed;
  // Starts once the last image is staged, so a payload that does not decode is found while no
  // target exists yet.
  for (const stagedExportFile& s : staged) {
    auto id = commitStagedExportFile(s.tempPath, s.targetPath, ops);
    if (!id) {
      // If the third of three fails, the first two are taken back here; the failing one is dealt
      // with inside commitStagedExportFile.
      for (const committedExportFile& c : committed) removeExportFileIfSame(c.path, c.info);
      return exportOperationError("save export file", s.targetPath, id.error());
    }
    committed.push_back({s.targetPath, *id});
  }
  return {};
}

base::Error saveExportFile(std::string_view path, std::string_view payload, bool base64) {
  if (base::TrimUnicodeSpace(path).empty()) return {};
  // Declared outside the block because payload is a view that will point into it until the write
  // is done.
  std::string decoded;
  if (base64) {
    auto bytes = base::Base64Decode(payload);
    if (!bytes) return base::Errorf("decode export payload: {}", bytes.error());
    decoded = std::move(*bytes);
    payload = decoded;
  }
  const std::string target(path);
  // O_TRUNC empties an existing file at once, which is why the payload is decoded first: bad
  // Base64 leaves the old file as it was.
  fileutil::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  base::Error failure;
  if (!fd) {
    failure = sysError("open", target);
  } else if (int e = fileutil::WriteAll(fd.get(), payload)) {
    failure = base::ErrnoError("write " + target, e);
  }
  if (fd && fd.Close() != 0 && !failure) failure = sysError("close", target);
  if (failure) return exportOperationError("save export file", target, failure);
  return {};
}

base::Error saveExportImageFiles(std::string_view path, const std::vector<std::string>& payloads,
                                 const exportFileOps& ops) {
  if (base::TrimUnicodeSpace(path).empty()) return {};
  if (payloads.empty()) return base::NewError("no image payloads to export");
  // A lone image follows the replacing rule of saveExportFile. Several leave the chosen path
  // itself unused and create just the numbered names, which must all be free.
  if (payloads.size() == 1) return saveExportFile(path, payloads[0], true);
  std::vector<std::string> targets;
  for (size_t i = 0; i < payloads.size(); ++i) {
    targets.push_back(numberedExportPath(path, i, payloads.size()));
  }
  return saveExclusiveExportPayloads(
      targets, payloads.size(),
      [&payloads](size_t i) -> base::Result<std::string> {
        // Called while the batch runs, so holding payloads by reference is enough. The message
        // counts from 1: index 0 is reported as part 1.
        auto bytes = base::Base64Decode(payloads[i]);
        if (!bytes) {
          return base::Fail(base::Errorf("decode export image part {}: {}", i + 1, bytes.error()));
        }
        return bytes;
      },
      ops);
}

// ---- export files ----

base::Result<std::string> App::PickExportFile(std::string_view suggested, std::string_view mime) {
  ShellContext shell = shellContext();
  // Without a shell there is no dialog to show; the empty path reads the same as a cancelled one.
  if (!shell) return std::string();
  const std::string name = safeExportFilename(suggested);
  const std::string ext = exportExtension(name);
  std::string root;
  {
    // The root is copied inside this small scope so that the lock is released before the dialog
    // opens. Held longer, it would block writers of the App's state until the user answers.
    std::shared_lock lock(mu);
    if (auto tab = activeTabLocked()) root = tab->WorkspaceRoot;
  }
  auto chosen = shell->SaveFileDialog(FileDialogOptions{
      .title = "Export session",
      .defaultDirectory = dialogDefaultDirectory(root),
      .defaultFilename = name,
      .filters = exportFileFilters(mime, name),
      .canCreateDirectories = true,
      .showHiddenFiles = false,
  });
  if (!chosen) return base::Fail(chosen.error());
  if (chosen->empty()) return std::string();
  // Adds the suggested extension only to a name without one: "report" becomes "report.md", while
  // "report.txt" stays as the user typed it.
  if (!ext.empty() && exportExtension(*chosen).empty()) return *chosen + ext;
  return std::move(*chosen);
}

base::Error App::SaveExportFile(std::string_view path, std::string_view payload, bool base64) {
  return saveExportFile(path, payload, base64);
}

base::Error App::SaveExportImageFiles(std::string_view path,
                                      const std::vector<std::string>& payloads) {
  return saveExportImageFiles(path, payloads);
}

// The handlers keep a plain pointer to this App, so it must live for as long as the bridge can
// still call them.
void App::bindExportOperations(Bridge& bridge) {
  bridge.Bind("PickExportFile", [this](const std::string& suggested, const std::string& mime) {
    return PickExportFile(suggested, mime);
  });
  bridge.Bind("SaveExportFile",
              [this](const std::string& path, const std::string& payload, bool base64) {
                return SaveExportFile(path, payload, base64);
              });
  bridge.Bind("SaveExportImageFiles",
              [this](const std::string& path, const std::vector<std::string>& payloads) {
                return SaveExportImageFiles(path, payloads);
              });
}

}  // namespace kestovan::desktop
