// Export files: the page renders a conversation or a view as Markdown, JSON, PDF or PNG images;
// the desktop asks where to save it and writes the bytes.
//
// One payload goes straight to the chosen path (the user chose it in the save dialog, so an
// existing file is replaced). Several images are all-or-nothing and never overwrite: every target
// is checked first (without following links), each image is staged in an exclusively created
// ".kestovan-export-<24 hex>" file beside its target and flushed to disk, and only then are the
// targets created, each as a hard link to its staged file (a copy into an exclusively created
// target where links cannot be made). A failure removes the targets created so far, but only
// while each is still the file this call created (device and inode recorded): a file someone put
// in its place is left alone. Staged files never outlive the call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/shell.h"
#include "fileutil/fd.h"

namespace kestovan::desktop {

// The name offered when the page suggests none.
inline constexpr std::string_view kDefaultExportFilename = "kestovan-session.md";

// The trimmed suggestion's last path element; kDefaultExportFilename for a blank one.
std::string safeExportFilename(std::string_view suggested);

// The one filter of the save dialog for a MIME type and a file name's extension.
std::vector<FileFilter> exportFileFilters(std::string_view mime, std::string_view filename);

// The extension of a path's last element from its last ".", lower-cased, with the dot; "" when
// it has none.
std::string exportExtension(std::string_view path);

// path with "-<index+1>-of-<count>" before its extension; path itself for a count below 2.
std::string numberedExportPath(std::string_view path, size_t index, size_t count);

// What identifies one created file: device and inode.
struct exportFileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;

  bool operator==(const exportFileIdentity&) const = default;
};

struct stagedExportFile {
  std::string targetPath;
  std::string tempPath;
};

struct committedExportFile {
  std::string path;
  std::optional<exportFileIdentity> info;
};

// The bytes of payload i, or why they cannot be had.
using exportPayloadProducer = std::function<base::Result<std::string>(size_t index)>;

// The system calls of a batch that tests replace.
struct exportFileOps {
  // link(2): 0 or the errno.
  std::function<int(const char* from, const char* to)> link;
};

// The all-or-nothing batch over targets (count must be expected and a producer given: else
// "invalid export image batch").
base::Error saveExclusiveExportPayloads(const std::vector<std::string>& targets, size_t expected,
                                        const exportPayloadProducer& produce,
                                        const exportFileOps& ops = {});

// An exclusively created ".kestovan-export-<24 hex>" file in folder, narrowed to 0600, with the
// permission bits it was created with.
struct exportTempFile {
  fileutil::Fd fd;
  std::string path;
  mode_t mode = 0;
};
base::Result<exportTempFile> createExportTempFile(const std::string& folder);

// Creates target from the staged file: a hard link (checked to be that file afterwards), else a
// copy into an exclusively created target. The created target's identity.
base::Result<exportFileIdentity> commitStagedExportFile(const std::string& tempPath,
                                                        const std::string& targetPath,
                                                        const exportFileOps& ops = {});

// Removes path only while it is the file of identity; nothing without an identity.
void removeExportFileIfSame(const std::string& path,
                            const std::optional<exportFileIdentity>& identity);

// "<operation> <base name>: <cause>", a system call's error given by its own text only (the full
// path is not repeated).
base::Error exportOperationError(std::string_view operation, std::string_view path,
                                 const base::Error& cause);

// One payload (Base64 when base64) written to path, created or truncated, 0644. Nothing for a
// blank path.
base::Error saveExportFile(std::string_view path, std::string_view payload, bool base64);

// Image payloads (Base64): one to path itself, several as an all-or-nothing batch of numbered
// targets. Nothing for a blank path; "no image payloads to export" for none.
base::Error saveExportImageFiles(std::string_view path, const std::vector<std::string>& payloads,
                                 const exportFileOps& ops = {});

}  // namespace kestovan::desktop
