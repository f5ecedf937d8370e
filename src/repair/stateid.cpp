// State ids: the SHA-256 of a compact JSON record of a node (or a tree of nodes) bound to the
// target identity of the path the node stands for. Every program compares these texts with each
// other, so the records are written byte for byte in one form: keys in the documented order, absent
// values omitted, strings through the one JSON string writer of the code base.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/json.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"
#include "repair/repair.h"

namespace kestovan::repair {

namespace {

// The mode flags as every program of the system writes them.
constexpr uint32_t kModeDevice = 1u << 26;
constexpr uint32_t kModeNamedPipe = 1u << 25;
constexpr uint32_t kModeSocket = 1u << 24;
// The setuid, setgid and sticky bits stay out of kRepairModeTypeBits, so a setuid program still
// has no type bit set and is classified and hashed as a regular file.
constexpr uint32_t kModeSetuid = 1u << 23;
constexpr uint32_t kModeSetgid = 1u << 22;
constexpr uint32_t kModeCharDevice = 1u << 21;
constexpr uint32_t kModeSticky = 1u << 20;
constexpr uint32_t kModeIrregular = 1u << 19;

void appendKey(std::string& out, std::string_view key) {
  base::AppendJsonString(out, key);
  out.push_back(':');
}

// Writes its comma first, so it may only follow a field already in the object; both record
// builders put the opening field ("target" or "rel") in by hand for that reason.
void appendStringField(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  appendKey(out, key);
  base::AppendJsonString(out, value);
}

// The number is decimal and covers type flags and permissions together: a 0755 folder is
// 2147483648 + 493 = 2147484141. Zero leaves the whole field out, which is how a node whose
// attributes could not be read is recorded.
void appendModeField(std::string& out, uint32_t mode) {
  if (mode == 0) return;
  out.push_back(',');
  appendKey(out, "mode");
  out += std::to_string(mode);
}

// The text a symbolic link holds, or nothing when it cannot be read.
std::optional<std::string> readLinkText(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink neither terminates the text nor reports truncation, so a completely filled buffer
    // may hold only part of the link. A 256-byte target fills the first buffer, is read again into
    // 512 bytes, and is accepted because 256 < 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// ---- Tree walk ----

std::string treeEntryKind(const std::string& path, const struct stat& st, std::string& content) {
  // The order of the tests matters: kRepairModeTypeBits also contains the link and folder bits, so
  // both must be handled before the mask sends what is left to "other". Only a node without a type
  // bit, a regular file, reaches hashFile, which keeps pipes and devices from being opened.
  const uint32_t mode = repairModeWord(st.st_mode);
  if (mode & kRepairModeSymlink) {
    auto text = readLinkText(path);
    // content stays empty here and for "file-unreadable", so the record omits the field while the
    // kind still tells the failure apart from a node that was read.
    if (!text) return "symlink-unreadable";
    content = std::move(*text);
    return "symlink";
  }
  if (mode & kRepairModeDir) return "directory";
  if (mode & kRepairModeTypeBits) return "other";
  auto digest = hashFile(path);
  if (!digest) return "file-unreadable";
  content = std::move(*digest);
  return "file";
}

// The entry of one node reached by the walk (its attributes read again, without following it).
repairPlanTreeEntry treeEntryFor(const std::string& path, const std::string& rel) {
  repairPlanTreeEntry entry;
  entry.rel = rel;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // The mode keeps its default of 0 and so drops out of the record. This covers a node that
    // vanished between the listing of its folder and this call.
    entry.kind = "unreadable";
    return entry;
  }
  entry.mode = repairModeWord(st.st_mode);
  entry.kind = treeEntryKind(path, st, entry.content);
  return entry;
}

// What the walk needs to know of a child before visiting it; dir alone decides whether the walk
// descends.
struct listedName {
  std::string name;
  bool dir = false;
};

// The names in the folder at path, sorted, with whether each is a folder (not a link to one).
// Names read before a failure are kept, and the failure reported.
bool listFolder(const std::string& path, std::vector<listedName>& names) {
  // O_NOFOLLOW makes the open fail if the folder has been replaced by a link since it was
  // examined, so the walk does not continue in the link's target.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns the descriptor and closedir releases it; only when fdopendir fails
  // must it be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing errno before each call is what lets the null case tell the two apart.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    listedName listed{std::string(name), ent->d_type == DT_DIR};
    // Some file systems do not report a type with the name, so the node itself is examined,
    // relative to the open folder and without following a link. If that fails, dir stays false:
    // the name is still recorded but not descended into.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      listed.dir = ::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    names.push_back(std::move(listed));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(),
            [](const listedName& a, const listedName& b) { return a.name < b.name; });
  return ok;
}

// Records the node before its children and recurses once per folder level. path is what the system
// calls use, rel is what goes into the record: below root "/t", the file "/t/a/b" has rel "a/b",
// built from "" to "a" to "a/b" without a leading slash.
void walkTree(const std::string& path, const std::string& rel, bool is_dir,
              std::vector<repairPlanTreeEntry>& out) {
  out.push_back(treeEntryFor(path, rel));
  if (!is_dir) return;
  std::vector<listedName> names;
  if (!listFolder(path, names)) out.push_back({.rel = path, .kind = "unreadable"});
  // Runs after a failed listing too, so children named before the failure still get their entries.
  for (const listedName& child : names) {
    walkTree(paths::Join({path, child.name}), rel.empty() ? child.name : rel + "/" + child.name,
             child.dir, out);
  }
}

// The field order (target, kind, mode, linkTarget, content) is part of the hashed text; reordering
// the calls would change every id and break comparison with ids computed earlier.
std::string fileStateID(const std::string& identity_path, uint32_t mode, std::string_view kind,
                        std::string_view link_target, std::string_view content_digest) {
  std::string out = "{";
  appendKey(out, "target");
  base::AppendJsonString(out, repairPlanTargetIdentity(identity_path));
  appendStringField(out, "kind", kind);
  appendModeField(out, mode);
  if (!link_target.empty()) appendStringField(out, "linkTarget", link_target);
  if (!content_digest.empty()) appendStringField(out, "content", content_digest);
  out.push_back('}');
  return base::Sha256Hex(out);
}

// A failed lstat counts as "not a folder", which sends a missing or unreadable node to the file
// snapshot, where it gets its own kind.
bool isFolderNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns an empty error when the texts are equal. expected is only a view, so it is copied into
// the mismatch, which can outlive the caller's string.
base::Error verifyStateID(std::string_view expected, std::string got) {
  if (got == expected) return base::Error();
  return base::MakeError<repairPlanStateMismatch>(std::string(expected), std::move(got));
}

}  // namespace

std::string repairPlanStateMismatch::Message() const {
  return fmt::format(
      "repair plan preview changed since confirmation; re-preview and re-confirm (expected {}, got "
      "{})",
      expected_, got_);
}

std::string repairPlanStateID(const base::Json& value) {
  return base::Sha256Hex(base::CompactJson(value));
}

std::string repairPlanTargetIdentity(std::string_view path) {
  const std::string canonical = canonicalRepairPath(path);
  // A blank path has no identity; the records built on it still carry a "target" key, with an
  // empty string.
  if (canonical.empty()) return "";
  return base::Sha256Hex(canonical);
}

// Rebuilds the mode from separate flags because the st_mode type is a numeric field, not a set of
// independent bits. A regular file with mode 04755 becomes 8388608 + 493 = 8389101.
uint32_t repairModeWord(unsigned st_mode) {
  uint32_t mode = st_mode & 0777;
  switch (st_mode & S_IFMT) {
    // Adds no bit: a regular file is recognised elsewhere by the absence of every type bit.
    case S_IFREG:
      break;
    case S_IFDIR:
      mode |= kRepairModeDir;
      break;
    case S_IFLNK:
      mode |= kRepairModeSymlink;
      break;
    case S_IFBLK:
      mode |= kModeDevice;
      break;
    case S_IFCHR:
      mode |= kModeDevice | kModeCharDevice;
      break;
    case S_IFIFO:
      mode |= kModeNamedPipe;
      break;
    case S_IFSOCK:
      mode |= kModeSocket;
      break;
    default:
      mode |= kModeIrregular;
      break;
  }
  if (st_mode & S_ISUID) mode |= kModeSetuid;
  if (st_mode & S_ISGID) mode |= kModeSetgid;
  if (st_mode & S_ISVTX) mode |= kModeSticky;
  return mode;
}

std::string repairPlanReadStateIDFor(const std::string& identity_path, uint32_t mode,
                                     std::string_view kind, std::string_view link_target, bool read,
                                     std::string_view content) {
  // An empty file that was read still has a 64-digit digest, so its record has a content field; an
  // unread file passes an empty digest and has none.
  return fileStateID(identity_path, mode, kind, link_target,
                     read ? base::Sha256Hex(content) : std::string());
}

repairFileSnapshot repairPlanFileSnapshotFor(const std::string& read_path,
                                             const std::string& identity_path) {
  repairFileSnapshot snapshot;
  struct stat st {};
  if (::lstat(read_path.c_str(), &st) != 0) {
    // Only ENOENT means missing. A path that runs through a regular file fails with ENOTDIR and
    // becomes "unreadable".
    const char* kind = errno == ENOENT ? "missing" : "unreadable";
    snapshot.state_id = repairPlanReadStateIDFor(identity_path, 0, kind, "", false, "");
    return snapshot;
  }
  const uint32_t mode = repairModeWord(st.st_mode);
  std::string kind;
  std::string link_target;
  if (mode & kRepairModeSymlink) {
    kind = "symlink";
    // Unreadable link text is simply omitted from the record; the kind is settled further down by
    // whether content could be read through the link.
    link_target = readLinkText(read_path).value_or("");
  } else if ((mode & kRepairModeTypeBits) == 0) {
    kind = "file";
  } else if (mode & kRepairModeDir) {
    kind = "directory";
  } else {
    kind = "other";
  }
  // Only a regular file's content is read: a folder has none, and a device or a pipe could block
  // or never end.
  if (auto content = fileutil::ReadRegularFile(read_path)) {
    snapshot.content = std::move(*content);
    // Kept apart from content, since an empty file and an unread one both leave content empty.
    snapshot.read = true;
  } else if (kind == "file") {
    kind = "file-unreadable";
  } else if (kind == "symlink") {
    kind = "symlink-unreadable";
  }
  snapshot.state_id = repairPlanReadStateIDFor(identity_path, mode, kind, link_target,
                                               snapshot.read, snapshot.content);
  return snapshot;
}

std::vector<repairPlanTreeEntry> repairPlanTreeEntries(const std::string& root) {
  std::vector<repairPlanTreeEntry> entries;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    entries.push_back({.rel = root, .kind = "unreadable"});
    return entries;
  }
  walkTree(root, "", S_ISDIR(st.st_mode), entries);
  // The walk's order is not byte order of rel: it yields "a", "a/b", "a-b", while '-' (0x2d) sorts
  // before '/' (0x2f), giving "a", "a-b", "a/b". The tree id hashes the entries in this sequence.
  std::sort(entries.begin(), entries.end(),
            [](const repairPlanTreeEntry& a, const repairPlanTreeEntry& b) {
              if (a.rel != b.rel) return a.rel < b.rel;
              return a.kind < b.kind;
            });
  return entries;
}

// Entry names are relative to root and only the target depends on identity_path, so a readable
// folder moved elsewhere keeps its id as long as the same identity path is passed.
std::string repairPlanTreeStateIDFor(const std::string& root, const std::string& identity_path) {
  std::string out = "{";
  appendKey(out, "target");
  base::AppendJsonString(out, repairPlanTargetIdentity(identity_path));
  out.push_back(',');
  appendKey(out, "entries");
  out.push_back('[');
  bool first = true;
  for (const repairPlanTreeEntry& entry : repairPlanTreeEntries(root)) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('{');
    appendKey(out, "rel");
    base::AppendJsonString(out, entry.rel);
    appendStringField(out, "kind", entry.kind);
    appendModeField(out, entry.mode);
    if (!entry.content.empty()) appendStringField(out, "content", entry.content);
    out.push_back('}');
  }
  out += "]}";
  return base::Sha256Hex(out);
}

std::string repairPlanReleaseNodeStateFor(const std::string& read_path,
                                          const std::string& identity_path) {
  if (isFolderNoFollow(read_path)) return repairPlanTreeStateIDFor(read_path, identity_path);
  return repairPlanFileSnapshotFor(read_path, identity_path).state_id;
}

base::Error verifyRepairPlanStateIDFor(const std::string& read_path,
                                       const std::string& identity_path,
                                       std::string_view expected) {
  return verifyStateID(expected, repairPlanFileSnapshotFor(read_path, identity_path).state_id);
}

base::Error verifyRepairPlanReleaseNodeStateFor(const std::string& read_path,
                                                const std::string& identity_path,
                                                std::string_view expected) {
  return verifyStateID(expected, repairPlanReleaseNodeStateFor(read_path, identity_path));
}

}  // namespace kestovan::repair
