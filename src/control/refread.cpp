/*
 * Turns a path into the text that stands for it. A reference under a root is first judged by its
 * path text (resolveAbsRef, then workspaceRel) and only then opened through a ConfinedRoot, while
 * an empty root leads straight to the ordinary system calls. Both routes then branch in the same
 * order: folder, PDF by extension, and the rest through refFileText. The two folder listings share
 * refWalk and differ in how a folder is opened and sorted. Failures are described from errno, so
 * no other call may come between a failing call and refErrno.
 */
#include "control/refread.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "control/pdftext.h"
#include "control/sniff.h"
#include "paths/paths.h"

namespace kestovan::control {
namespace {

// Skipped by name wherever they are and whatever they are.
constexpr std::array<std::string_view, 2> kRefListSkippedNames = {".DS_Store", "Thumbs.db"};
// Folders skipped with everything they hold; a file of such a name is listed.
constexpr std::array<std::string_view, 10> kRefListSkippedFolders = {
    ".git",   ".npm",    "dist",        ".idea",       "build",
    ".codex", ".vscode", ".pnpm-store", "__pycache__", "node_modules"};

// The flags of every file opened for reading: a FIFO must not block the read, and a terminal
// must not become the controlling one.
constexpr int kRefReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The first list is tested without looking at is_dir, so a folder called "Thumbs.db" is skipped
// with its contents. The second needs is_dir: a folder "build" goes, a file "build" stays.
bool refListSkipped(const fileutil::DirEntry& e) {
  // Generic because the two arrays differ in length and so in type.
  const auto in = [&](const auto& names) {
    return std::find(names.begin(), names.end(), e.name) != names.end();
  };
  return in(kRefListSkippedNames) || (e.is_dir && in(kRefListSkippedFolders));
}

// The text from the last "." after the last "/" or "\", lower-cased; "" when there is none.
std::string refLowerExt(std::string_view name) {
  const size_t sep = name.find_last_of("/\\");
  // In "a.b/scan.TIFF" the dot at 8 lies after the separator at 3, giving ".tiff". In
  // "a.png/notes" the dot at 1 lies before the separator at 5, so the folder's dot is not taken
  // for an extension.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return base::ToLowerASCII(name.substr(dot));
}

// The failed call's error, errno read before the text is built (building it may change errno).
base::Error refErrno(std::string_view op, std::string_view name) {
  const int err = errno;
  return base::ErrnoError(fmt::format("{} {}", op, name), err);
}

bool refIsDir(const struct stat& st) { return S_ISDIR(st.st_mode); }

// Looks at the start of the path only, so rel has to be in cleaned form: "a/../../b" would pass.
// "." (the root itself) and a name such as "..foo" are accepted.
bool refLocal(std::string_view rel) {
  return !rel.empty() && !paths::IsAbs(rel) && rel != ".." && !rel.starts_with("../");
}

using refDirReader =
    std::function<base::Result<std::vector<fileutil::DirEntry>>(const std::string&)>;

// Dropping "." keeps the paths below a listed root in the plain form "src" instead of "./src".
std::string refJoinDir(std::string_view dir, std::string_view name) {
  return dir == "." ? std::string(name) : fmt::format("{}/{}", dir, name);
}

// The depth-first listing both forms share: read(dir) gives a folder's entries, order sorts them.
base::Error refWalk(const refDirReader& read,
                    const std::function<void(std::vector<fileutil::DirEntry>&)>& order,
                    const std::string& dir, const std::string& base, std::string* out, int* count,
                    int depth) {
  // Both limits end the branch without an error. Depth 16 is still read; a call with 17 returns
  // before read, so a folder at the limit is shown but not opened. The same holds for a folder
  // that is itself the hundredth entry.
  if (depth > kRefListMaxDepth || *count >= kRefListMaxEntries) return {};
  auto entries = read(dir);
  if (!entries) return entries.error();
  // Sorting comes before the cap is applied, so a cut listing keeps the first names in order and
  // not whichever the system returned first.
  order(*entries);
  for (const fileutil::DirEntry& e : *entries) {
    if (*count >= kRefListMaxEntries) break;
    // Tested before the count rises: skipped entries use up none of the cap, and a skipped folder
    // is not opened.
    if (refListSkipped(e)) continue;
    // base builds the printed path and dir the path to open. When "proj" is listed, the line reads
    // "b/x.txt" while the folder opened is "proj/b".
    const std::string line = base + e.name;
    out->append(line);
    if (e.is_dir) out->push_back('/');
    out->push_back('\n');
    ++*count;
    if (e.is_dir) {
      if (base::Error err =
              refWalk(read, order, refJoinDir(dir, e.name), line + "/", out, count, depth + 1)) {
        return err;
      }
    }
  }
  return {};
}

// The listing of a folder: the note, a blank line, the entries, and the truncation note once the
// cap is reached (also when exactly that many entries exist).
base::Result<fileRefContent> refListing(
    const std::function<base::Error(std::string*, int*)>& walk) {
  std::string out = fmt::format(
      "[directory listing only; file contents are not inlined. Mention a listed file path to read "
      "its content. Common generated/vendor folders are skipped. Listing is capped at {} entries "
      "and {} nested levels.]\n\n",
      kRefListMaxEntries, kRefListMaxDepth);
  int count = 0;
  // On failure the lines gathered so far are dropped with out; no partial listing is returned.
  if (base::Error err = walk(&out, &count)) return base::Fail(err);
  if (count >= kRefListMaxEntries) out += "\n…[truncated; directory has more entries]…";
  return fileRefContent{std::move(out), true};
}

// Up to kRefFileTextLimit + 1 bytes of fd; an early end is no error.
base::Result<std::string> refReadHead(int fd, std::string_view name) {
  // The extra byte lets refFileText tell a file of exactly 65536 bytes from a longer one by what
  // was read, without relying on the reported size.
  std::string buf(kRefFileTextLimit + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n == 0) break;
    // An interrupted read is repeated at the same offset, since got has not moved. Other errors
    // fail the whole read, EAGAIN included, which a non-blocking FIFO gives while a writer has it
    // open but has sent nothing.
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(refErrno("read", name));
    }
    got += static_cast<size_t>(n);
  }
  // Cuts off the unread zero filler. Left in place, it would make a short text look binary to the
  // NUL probe.
  buf.resize(got);
  return buf;
}

// The text of a file (not a folder, not a PDF) opened as fd; name is how notes call it.
base::Result<fileRefContent> refFileText(const fileutil::Fd& fd, std::string_view name,
                                         int64_t size, bool scoped) {
  auto head = refReadHead(fd.get(), name);
  if (!head) return base::Fail(head.error());
  std::string& bytes = *head;
  // Must precede the NUL probe, because image data commonly holds NUL bytes and would be reported
  // as a plain binary file.
  if (std::string mime = imageMime(bytes, name); !mime.empty()) {
    return fileRefContent{imageFileRefNote(name, mime, size, scoped)};
  }
  // substr stops at the end of a shorter file. A NUL at offset 8191 counts, one at 8192 does not.
  if (std::string_view(bytes).substr(0, kRefBinaryProbeBytes).find('\0') !=
      std::string_view::npos) {
    return fileRefContent{fmt::format("[binary file {}, {} bytes — not shown]", name, size)};
  }
  // Decided by the bytes read; size, taken by the caller's earlier stat, only appears in the
  // notes.
  if (bytes.size() <= kRefFileTextLimit) return fileRefContent{std::move(bytes)};
  bytes.resize(kRefFileTextLimit);
  bytes += fmt::format("\n…[truncated; file is {} bytes]…", size);
  return fileRefContent{std::move(bytes)};
}

// The entries of the folder dir of the ordinary file system in byte order of their names; a
// folder below the listed one is opened without following a link.
base::Result<std::vector<fileutil::DirEntry>> refReadPlainDir(const std::string& dir, bool top) {
  // The listed folder may itself be a link, as the stat before it follows links too. Below it, a
  // folder replaced by a link since its parent was read makes the open fail.
  fileutil::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW)));
  if (!fd) return base::Fail(refErrno("open", dir));
  return fileutil::ReadDirEntries(std::move(fd), dir);
}

}  // namespace

absRef resolveAbsRef(std::string_view path, std::string_view root) {
  // Confined here means only that there is no root to leave. A caller that needs real confinement
  // has to check the root first, as workspaceRel does.
  if (root.empty()) return {std::string(path), "", true};
  auto abs_root = paths::Abs(root);
  if (!abs_root) return {};
  std::string abs = paths::CleanPath(path);
  if (!paths::IsAbs(abs)) abs = paths::Join({*abs_root, abs});
  // Working on the relative path avoids the trap of a prefix test, which would accept "/w2/a"
  // beneath "/w". Links are not considered here; the ConfinedRoot deals with them when the path is
  // used.
  auto rel = paths::Rel(*abs_root, abs);
  if (!rel || !refLocal(*rel)) return {};
  return {std::move(abs), std::move(*abs_root), true};
}

relRef workspaceRel(std::string_view path, std::string_view root) {
  if (root.empty()) return {};
  absRef a = resolveAbsRef(path, root);
  if (!a.confined) return {};
  auto rel = paths::Rel(a.root, a.path);
  if (!rel || !refLocal(*rel)) return {};
  return {std::move(*rel), std::move(a.path), std::move(a.root), true};
}

// The name is returned as given, relative to the root, and not as a link's target. Every failure,
// a link leading outside included, becomes nullopt, so the cause is lost.
std::optional<std::string> workspaceRefPath(std::string_view path, std::string_view root) {
  relRef r = workspaceRel(path, root);
  if (!r.confined) return std::nullopt;
  auto handle = fileutil::ConfinedRoot::Open(r.root);
  struct stat st {};
  if (!handle || !handle->Stat(r.rel, &st)) return std::nullopt;
  return std::move(r.rel);
}

bool fileRefExists(std::string_view path, std::string_view root) {
  struct stat st {};
  if (root.empty()) {
    // A string_view need not end in NUL, which stat requires.
    const std::string p(path);
    return ::stat(p.c_str(), &st) == 0 && !refIsDir(st);
  }
  relRef r = workspaceRel(path, root);
  if (!r.confined) return false;
  auto handle = fileutil::ConfinedRoot::Open(r.root);
  return handle && handle->Stat(r.rel, &st) && !refIsDir(st);
}

base::Result<fileRefContent> readFileRef(const base::Context& ctx, std::string_view path,
                                         std::string_view root) {
  if (root.empty()) return readFileRefUnscoped(ctx, path);
  relRef r = workspaceRel(path, root);
  // Refused before anything is opened. A link that leads outside passes this test and fails at
  // Stat below with the system's error instead.
  if (!r.confined) return base::Fail(ErrFileRefNotExist);
  auto handle = fileutil::ConfinedRoot::Open(r.root);
  if (!handle) return base::Fail(refErrno("open", r.root));
  struct stat st {};
  if (!handle->Stat(r.rel, &st)) return base::Fail(refErrno("stat", r.rel));
  if (refIsDir(st)) {
    return refListing([&](std::string* out, int* count) {
      return walkRootDir(*handle, r.rel, "", out, count, 0);
    });
  }
  // Comes after the folder test, so a folder named "x.pdf" is listed. The choice rests on the name
  // alone.
  if (refLowerExt(r.rel) == ".pdf") return fileRefContent{readPDFRef(ctx, r.path, st.st_size)};
  const fileutil::Fd fd = handle->OpenFile(r.rel);
  if (!fd) return base::Fail(refErrno("open", r.rel));
  return refFileText(fd, r.rel, st.st_size, true);
}

base::Result<fileRefContent> readFileRefUnscoped(const base::Context& ctx, std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return base::Fail(refErrno("stat", p));
  if (refIsDir(st)) {
    return refListing([&](std::string* out, int* count) {
      const std::string top = p.empty() ? "." : p;
      // The walk does not tell the reader its depth, so the listed folder is recognised by its
      // path. Deeper ones read "top/name", or just "name" when top is ".".
      return refWalk([&](const std::string& dir) { return refReadPlainDir(dir, dir == top); },
                     [](std::vector<fileutil::DirEntry>& entries) {
                       std::sort(entries.begin(), entries.end(),
                                 [](const auto& a, const auto& b) { return a.name < b.name; });
                     },
                     top, "", out, count, 0);
    });
  }
  if (refLowerExt(p) == ".pdf") return fileRefContent{readPDFRef(ctx, p, st.st_size)};
  const fileutil::Fd fd(::open(p.c_str(), kRefReadFlags));
  if (!fd) return base::Fail(refErrno("open", p));
  return refFileText(fd, p, st.st_size, false);
}

base::Error walkRootDir(const fileutil::ConfinedRoot& root, std::string_view dir,
                        std::string_view base, std::string* out, int* count, int depth) {
  const auto read = [&](const std::string& d) -> base::Result<std::vector<fileutil::DirEntry>> {
    // Each folder is opened by its path relative to the root and through the root, so the
    // confinement covers the whole walk and not just its start.
    fileutil::Fd fd = root.OpenDir(d);
    if (!fd) return base::Fail(refErrno("open", d));
    return fileutil::ReadDirEntries(std::move(fd), d);
  };
  // Folders first, each group by lower-cased name in byte order (the name itself breaks ties).
  const auto order = [](std::vector<fileutil::DirEntry>& entries) {
    std::vector<std::pair<std::string, fileutil::DirEntry>> keyed;
    keyed.reserve(entries.size());
    // std::move is only a cast here; e is moved from when the pair is built, after ToLowerASCII
    // has made its key, so the name is still intact when read.
    for (fileutil::DirEntry& e : entries)
      keyed.emplace_back(base::ToLowerASCII(e.name), std::move(e));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      // "b/" and "Zed/" come before the file "A.txt", and "b" before "Zed" because the keys are
      // "b" and "zed". For "A" and "a" the keys are equal and the original names put "A" first.
      if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
      return a.first != b.first ? a.first < b.first : a.second.name < b.second.name;
    });
    entries.clear();
    for (auto& [key, e] : keyed) entries.push_back(std::move(e));
  };
  return refWalk(read, order, std::string(dir), std::string(base), out, count, depth);
}

std::string imageFileRefNote(std::string_view path, std::string_view mime, int64_t size,
                             bool scoped) {
  if (scoped) {
    return fmt::format(
        "[image file {}, mime={}, {} bytes — sent as direct model image input only when the "
        "selected model supports vision. Text-only models can still use an available "
        "OCR/image/vision tool with this local path; image bytes are not inlined into prompt "
        "text.]",
        path, mime, size);
  }
  return fmt::format(
      "[image file {}, mime={}, {} bytes — not sent as direct model image input because no "
      "workspace root is available. Use a workspace-scoped file reference, image attachment, or "
      "an available OCR/image/vision tool with a readable local path.]",
      path, mime, size);
}

std::string imageMime(std::string_view head, std::string_view name) {
  // Bytes outrank the name: GIF data called "x.txt" is image/gif. The extension decides only when
  // sniffing finds nothing, so an empty "x.jpg" is still an image, while ".svg" is not in the list
  // and is shown as text.
  if (std::string sniffed = SniffImageMime(head); !sniffed.empty()) return sniffed;
  const std::string ext = refLowerExt(name);
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".webp") return "image/webp";
  return "";
}

}  // namespace kestovan::control
