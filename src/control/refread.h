// The text that stands for a file or folder a prompt refers to: the file's own text up to a
// cap, a listing for a folder, or a bracketed note for an image, a binary file or a PDF (whose
// text comes from pdftext.h). Every access under a root (the workspace, or a registered outside
// folder) goes through a fileutil::ConfinedRoot opened for the one read: a path that leaves the
// root by "..", by an absolute name elsewhere or by a link is never read. Without a root the path
// is read unchanged from the ordinary file system.
//
// Nothing is kept between calls; any number of readings may run at once. File bytes are handed
// on as they are (a cut may split a character): they reach JSON only through the JSON writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/confined.h"

namespace kestovan::control {

// The bytes of a file shown; one more is read to learn whether the file is longer.
inline constexpr size_t kRefFileTextLimit = 65536;
// A NUL among this many leading bytes makes a file binary.
inline constexpr size_t kRefBinaryProbeBytes = 8192;
// Bytes sniffed for an image type.
inline constexpr size_t kRefSniffBytes = 512;
// A folder listing holds at most this many entries, at most this many levels below the folder's
// own entries.
inline constexpr int kRefListMaxEntries = 100;
inline constexpr int kRefListMaxDepth = 16;

// A path that is not beneath its root.
inline const base::Error ErrFileRefNotExist = base::NewError("file does not exist");

// A reference made absolute and confined to its root.
struct absRef {
  std::string path;  // absolute (unchanged with an empty root)
  std::string root;  // absolute; empty with an empty root
  bool confined = false;
};
// With an empty root the path comes back unchanged and confined. Otherwise the root is made
// absolute, the path cleaned and, when relative, joined onto the root, and it must then lie
// beneath the root (the root itself included).
absRef resolveAbsRef(std::string_view path, std::string_view root);

struct relRef {
  std::string rel;  // relative to root, "." for the root itself
  std::string path;
  std::string root;
  bool confined = false;
};
// resolveAbsRef with a non-empty root, and the path relative to the absolute root.
relRef workspaceRel(std::string_view path, std::string_view root);

// The root-relative path (forward slashes) of an existing file or folder path names beneath
// root; none when there is none.
std::optional<std::string> workspaceRefPath(std::string_view path, std::string_view root);

// Whether path names an existing entry beneath root that is not a folder; with an empty root,
// the unchanged path in the ordinary file system.
bool fileRefExists(std::string_view path, std::string_view root);

struct fileRefContent {
  std::string text;
  bool isDir = false;  // text is a folder listing
};

// The text of a file or folder reference under root (readFileRefUnscoped for an empty root).
// Fails with ErrFileRefNotExist when path is not beneath root, and with the system's error when
// it cannot be reached, opened or read (a folder anywhere in a listing included). A PDF never
// fails: its problems become notes.
base::Result<fileRefContent> readFileRef(const base::Context& ctx, std::string_view path,
                                         std::string_view root);
// The same steps on the unchanged path through the ordinary file system; notes name the file by
// that path.
base::Result<fileRefContent> readFileRefUnscoped(const base::Context& ctx, std::string_view path);

// Appends to *out the listing below folder dir (relative to root), entry paths prefixed with
// base, folders first and each group by lower-cased name, every folder's entries right after its
// own line. *count is the number of entries written so far by the whole listing; depth is 0 for
// the listed folder.
base::Error walkRootDir(const fileutil::ConfinedRoot& root, std::string_view dir,
                        std::string_view base, std::string* out, int* count, int depth);

// The note for an image file: scoped (read under a root) or not.
std::string imageFileRefNote(std::string_view path, std::string_view mime, int64_t size,
                             bool scoped);

// The image type of a file from its first bytes (MIME sniffing) or else its name's extension;
// "" when it is no image.
std::string imageMime(std::string_view head, std::string_view name);

}  // namespace kestovan::control
