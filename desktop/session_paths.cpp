/*
 * Decides whether a path from the front end may be used as a session transcript, live or in the
 * trash, and lists and examines transcripts on disk. Both validators make their root absolute and
 * hand the path to one shared check; the trash validator adds a layout rule that may read the item
 * folder's record. The trash listing sends its candidates through that same validator, so listing
 * and validation follow one rule. Nothing is cached: each call looks at the disk again, and a
 * result describes the moment of the call.
 */
#include "desktop/session_paths.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/listdir.h"
#include "paths/paths.h"
#include "session/load.h"
#include "session/session.h"
#include "session/sidefiles.h"
#include "store/naming.h"

namespace kestovan::desktop {

namespace {


// The checks every session path from the front end goes through, below root (the session folder
// or its trash folder, already absolute): a transcript name, lexically below root, the layout
// check of the caller, not an existing folder, and still below root once links are resolved.
// where names root in the messages ("session dir", "trash dir"); given is the path as passed.
struct transcriptBelow {
  std::string path;
  std::string base;
};
base::Result<transcriptBelow> checkTranscriptBelow(
    const std::string& root, std::string_view path, std::string_view where,
    const std::function<base::Error(const std::string& absPath)>& layout) {
  const std::string given(path);
  // With root /s, "sub/./x.jsonl" becomes /s/sub/x.jsonl. An absolute path is not joined to root,
  // so it has to prove below that it lies there.
  auto abs_path = paths::IsAbs(path) ? paths::Abs(path) : paths::Abs(paths::Join({root, path}));
  if (!abs_path) return base::Fail(abs_path.error());
  const std::string base_name = paths::Base(*abs_path);
  // The name is judged before the place, so "../notes.txt" is refused as no session file rather
  // than as outside.
  if (!store::IsSessionTranscriptName(base_name)) {
    return base::Fail(base::NewError("not a session file: " + given));
  }
  if (pathOutsideDir(root, *abs_path)) {
    return base::Fail(base::NewError(fmt::format("session path outside {}: {}", where, given)));
  }
  // Runs before the transcript itself is looked up on disk, so a misplaced path gets the caller's
  // message whether or not the file exists. An empty function means no layout rule.
  if (layout) {
    if (base::Error err = layout(*abs_path)) return base::Fail(err);
  }
  struct stat st {};
  // lstat looks at the last component itself, so a link is not taken for the folder it may point
  // to; links are judged by the resolution below. ENOENT passes because a transcript may still
  // have to be written.
  if (::lstat(abs_path->c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return base::Fail(base::ErrnoError("lstat " + *abs_path, err));
  } else if (S_ISDIR(st.st_mode)) {
    return base::Fail(base::NewError("not a session file: " + given));
  }
  // Also for a file that does not exist yet: a linked folder on its way would have it written
  // somewhere else. The deepest existing ancestor is resolved.
  auto real_root = paths::EvalSymlinksAllowMissing(root);
  // The root has to be resolved as well: if /s is a link to /data/s, the file resolves to
  // /data/s/a.jsonl and would look outside the unresolved /s.
  const std::string resolved_root = real_root ? *real_root : root;
  auto real_path = paths::EvalSymlinksAllowMissing(*abs_path);
  if (!real_path) return base::Fail(real_path.error());
  if (pathOutsideDir(resolved_root, *real_path)) {
    return base::Fail(base::NewError(fmt::format("session path escapes {}: {}", where, given)));
  }
  return transcriptBelow{.path = *abs_path, .base = base_name};
}

}  // namespace

bool pathOutsideDir(std::string_view folder, std::string_view target) {
  auto rel = paths::Rel(folder, target);
  if (!rel) return true;
  const std::string& r = *rel;
  // The slash in "../" matters: from /a/b, the target /a/b/..x gives "..x", an ordinary name
  // inside, while /a/bc/x gives "../bc/x" and is outside although the two paths share a prefix as
  // text.
  return r == "." || r == ".." || r.starts_with("../") || paths::IsAbs(r);
}

base::Result<validatedSessionPath> validateSessionPath(std::string_view dir,
                                                       std::string_view path) {
  // Trimming serves this test alone; the path goes on with its spaces, which may belong to a file
  // name.
  if (base::TrimSpace(path).empty()) return base::Fail(base::NewError("empty session path"));
  auto abs_dir = paths::Abs(dir);
  if (!abs_dir) return base::Fail(abs_dir.error());
  auto got = checkTranscriptBelow(*abs_dir, path, "session dir", nullptr);
  if (!got) return base::Fail(got.error());
  return validatedSessionPath{.path = std::move(got->path), .base = std::move(got->base)};
}

// An absent or null member keeps its default, but one member of the wrong type fails the whole
// record, so a bad "deletedAt" also takes away the key.
base::Result<trashedSessionMeta> readTrashedSessionMeta(std::string_view itemDir) {
  auto text = fileutil::encoding::ReadFileUTF8(paths::Join({std::string(itemDir), kTrashMetaName}));
  if (!text) return base::Fail(text.error());
  auto parsed = base::ParseJson(*text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::NewError("trash record is not an object"));
  trashedSessionMeta meta;
  if (auto it = parsed->find("key"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(base::NewError("trash record: \"key\" is no string"));
    meta.Key = it->get<std::string>();
  }
  if (auto it = parsed->find("deletedAt"); it != parsed->end() && !it->is_null()) {
    // The limit is checked before the cast: 9223372036854775807 is taken, while one more is
    // refused instead of turning negative.
    if (it->is_number_unsigned() && it->get<uint64_t>() <= INT64_MAX) {
      meta.DeletedAt = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer() && !it->is_number_unsigned()) {
      // Negative integers arrive here. The JSON library also counts unsigned numbers as integers,
      // hence the exclusion above, which sends those too large to the error.
      meta.DeletedAt = it->get<int64_t>();
    } else {
      return base::Fail(base::NewError("trash record: \"deletedAt\" is no 64-bit integer"));
    }
  }
  return meta;
}

base::Result<validatedTrashedSessionPath> validateTrashedSessionPath(std::string_view dir,
                                                                     std::string_view path) {
  if (base::TrimSpace(path).empty()) return base::Fail(base::NewError("empty session path"));
  auto trash_root = paths::Abs(paths::Join({dir, kTrashDirName}));
  if (!trash_root) return base::Fail(trash_root.error());
  const std::string given(path);
  // Exactly an item folder and a file below the trash folder; an item named otherwise than the
  // file proves through its record that it holds this file.
  auto layout = [&](const std::string& abs_path) -> base::Error {
    const base::Error invalid = base::NewError("invalid trash session path: " + given);
    auto rel = paths::Rel(*trash_root, abs_path);
    if (!rel) return invalid;
    const size_t slash = rel->find('/');
    // Exactly one slash is wanted: "direct.jsonl" has none and "x/y/z.jsonl" has two.
    if (slash == std::string::npos || rel->find('/', slash + 1) != std::string::npos) {
      return invalid;
    }
    const std::string_view item = std::string_view(*rel).substr(0, slash);
    const std::string_view file = std::string_view(*rel).substr(slash + 1);
    // Equal names settle it without reading the record, so a missing or damaged one does not
    // matter here.
    if (item == file) return {};
    auto meta = readTrashedSessionMeta(paths::Dir(abs_path));
    if (!meta || meta->Key != file) return invalid;
    return {};
  };
  auto got = checkTranscriptBelow(*trash_root, path, "trash dir", layout);
  if (!got) return base::Fail(got.error());
  // Has to be computed before got->path is moved from in the return below.
  std::string item = paths::Dir(got->path);
  return validatedTrashedSessionPath{
      .path = std::move(got->path), .base = std::move(got->base), .item = std::move(item)};
}

base::Result<std::vector<std::string>> listTrashedSessionFiles(std::string_view dir) {
  const std::string trash = paths::Join({dir, kTrashDirName});
  auto entries = fileutil::ListFolder(trash);
  if (!entries) {
    // Having no trash folder is the normal state before the first deletion; other errors are
    // passed on.
    if (base::ErrnoOf(entries.error()) == ENOENT) return std::vector<std::string>{};
    return base::Fail(entries.error());
  }
  std::vector<std::string> out;
  for (const fileutil::FolderEntry& entry : *entries) {
    // Only real folders are items: a link in the trash is no item of it.
    if (!entry.is_dir) continue;
    const std::string& name = entry.name;
    const std::string item = paths::Join({trash, name});
    // At most two names, in order of preference: the one in the record, then the item folder's
    // own.
    std::vector<std::string> candidates;
    if (auto meta = readTrashedSessionMeta(item);
        meta && store::IsSessionTranscriptName(meta->Key)) {
      candidates.push_back(meta->Key);
    }
    if (store::IsSessionTranscriptName(name)) candidates.push_back(name);
    for (const std::string& candidate : candidates) {
      auto ok = validateTrashedSessionPath(dir, paths::Join({item, candidate}));
      // A refused candidate is skipped without failing the listing, so one odd item does not hide
      // the others.
      if (!ok) continue;
      struct stat st {};
      // Validation also accepts a file that does not exist, so presence is checked here. If the
      // recorded file is gone, the loop goes on to the folder's own name.
      if (::lstat(ok->path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      out.push_back(std::move(ok->path));
      break;
    }
  }
  return out;
}

// A readable record without "deletedAt" gives 0 too, so 0 does not tell the two cases apart.
int64_t trashedSessionDeletedAt(std::string_view path) {
  auto meta = readTrashedSessionMeta(paths::Dir(path));
  return meta ? meta->DeletedAt : 0;
}

bool sessionFileHasConversationContent(std::string_view path) {
  if (base::TrimSpace(path).empty()) return false;
  const std::string file(path);
  if (session::IsCleanupPending(file)) return false;
  struct stat st {};
  // Unlike the checks above, stat follows links, so the size and type are those of the target. An
  // empty file is settled here without loading it.
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size == 0) return false;
  auto loaded = session::LoadSession(file);
  // A failed load and a null session both count as no conversation.
  return loaded && *loaded && (*loaded)->HasContent();
}

}  // namespace kestovan::desktop
