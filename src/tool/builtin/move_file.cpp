/*
 * Moves one file by rename where possible and by copy and delete where the two paths are on
 * different file systems. Execute decodes and resolves the paths, checks both for write
 * permission, examines source and destination, and then picks one of three ways: a rename that
 * refuses to replace, the copy after a cross-device error, or special handling when both names
 * already mean the same file. Renames go through one process-wide function pointer, which can be
 * swapped. Failed steps are undone where possible, so that the file stays reachable under its
 * source name.
 */
#include "tool/builtin/move_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/paths.h"
#include "tool/builtin/glob_ls.h"
#include "tool/builtin/toolargs.h"

namespace kestovan::tool::builtin {

namespace move_file_detail {
namespace {

namespace jd = base::jsondecode;

// Atomic because a swap may happen while another thread is moving a file; each rename loads the
// pointer once and calls what it got.
std::atomic<moveRenameFunc> currentRename{&systemMoveRename};

// Renames through the installed function; the error reads like the system's ("rename a b: ...").
base::Error renamePath(const std::string& from, const std::string& to, bool no_replace) {
  // The installed function returns the error number itself, with 0 for success, so errno is not
  // consulted here.
  int e = currentRename.load()(from.c_str(), to.c_str(), no_replace);
  if (e == 0) return {};
  return base::ErrnoError(fmt::format("rename {} {}", from, to), e);
}

// Inode numbers are unique only within one device, so both values have to match.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the folder of path holds an entry named exactly like path's last element (a
// case-insensitive file system finds "A.txt" for "a.txt" but lists only one of them).
bool listedExactly(const std::string& path) {
  // The binary search needs readFolderNames to return sorted names. A folder that cannot be read
  // counts as "not listed".
  auto names = readFolderNames(paths::Dir(path));
  return names && std::binary_search(names->begin(), names->end(), paths::Base(path));
}

// Two names of one file that are separate folder entries (hard links), rather than one entry
// reached under two spellings.
bool separateEntries(const std::string& source, const std::string& destination) {
  if (!listedExactly(source) || !listedExactly(destination)) return false;
  struct stat a {
  }, b{};
  if (::stat(paths::Dir(source).c_str(), &a) != 0 ||
      ::stat(paths::Dir(destination).c_str(), &b) != 0) {
    return false;
  }
  // The same folder and the same last element mean one entry reached by two paths, for example
  // /a/f and /link/f where link points to /a. Answering true there would make the caller unlink
  // the file's only name.
  return !sameFile(a, b) || paths::Base(source) != paths::Base(destination);
}

bool isCrossDeviceMove(const base::Error& err) {
  if (base::ErrnoOf(err) == EXDEV) return true;
  // The error number decides first; the text is searched for errors that carry another number or
  // none. Lower-casing lets "Invalid cross-device link" match the first phrase.
  std::string text = base::ToLowerASCII(err.Message());
  for (std::string_view phrase :
       {"cross-device", "different device", "different disk", "not same device"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// A write may take fewer bytes than offered: if 60 of 100 are accepted, the loop goes on with the
// remaining 40. An interrupted call is repeated with the same data.
base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write " + path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Copies all bytes and closes both files; the source is not removed.
base::Error copyInto(fileutil::Fd& in, fileutil::Fd& out, const std::string& source,
                     const std::string& destination) {
  std::string buf(64 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + source);
    }
    if (n == 0) break;
    if (auto err = writeAll(out.get(), std::string_view(buf.data(), n), destination)) return err;
  }
  // Some file systems report a failed write only at close, so this result must be known before the
  // caller removes the source. The other error returns leave the files for the caller's Fd objects
  // to close.
  if (out.Close() != 0) return base::ErrnoError("close " + destination);
  if (in.Close() != 0) return base::ErrnoError("close " + source);
  return {};
}

base::Error copyRegularFileAndRemoveSource(const std::string& source,
                                           const std::string& destination, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return base::NewError("cross-filesystem fallback only supports regular files");
  }
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since it was examined;
  // for regular files it makes no difference.
  fileutil::Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return base::ErrnoError("open " + source);
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
  const mode_t mode = st.st_mode & 07777;
  // O_EXCL makes the open fail if the destination has appeared meanwhile. That return skips the
  // clean-up below, which must delete only a file created here.
  fileutil::Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!out) return base::ErrnoError("open " + destination);
  base::Error err;
  // The umask trims the mode given to open, so 0664 under umask 022 would end up as 0644; fchmod
  // sets the full mode.
  if (::fchmod(out.get(), mode) != 0) err = base::ErrnoError("chmod " + destination);
  if (!err) err = copyInto(in, out, source, destination);
  // The source goes last, once the copy is complete and closed. If this unlink fails, the copy is
  // deleted again below, so a failed move does not leave the file in both places.
  if (!err && ::unlink(source.c_str()) != 0) err = base::ErrnoError("remove " + source);
  if (err) {
    out.Reset();
    ::unlink(destination.c_str());
  }
  return err;
}

// The source name back after a failed step; the step's error, with the restore's when that
// fails too.
base::Error restoreAfter(const base::Error& err, const std::string& temp,
                         const std::string& source) {
  if (base::Error restore = renamePath(temp, source, false)) {
    return base::Errorf("{}; restore {}: {}", err, source, restore.Message());
  }
  return err;
}

struct moveArgs {
  std::string SourcePath;
  std::string DestinationPath;
};

// Decoding stops at the first error, so a wrongly typed source_path is reported before
// destination_path is looked at. An empty string counts as missing.
base::Result<moveArgs> decodeMoveArgs(std::string_view raw) {
  auto parsed = parseRecordJson(raw, "builtin.moveFileArgs");
  if (!parsed) return base::Fail(base::Errorf("invalid args: {}", parsed.error()));
  moveArgs a;
  base::Error err =
      jd::DecodeString(jd::Field(*parsed, "source_path"), a.SourcePath, "moveFileArgs.source_path");
  if (!err) {
    err = jd::DecodeString(jd::Field(*parsed, "destination_path"), a.DestinationPath,
                           "moveFileArgs.destination_path");
  }
  if (err) return base::Fail(base::Errorf("invalid args: {}", err));
  if (a.SourcePath.empty()) return base::Fail(base::NewError("source_path is required"));
  if (a.DestinationPath.empty()) {
    return base::Fail(base::NewError("destination_path is required"));
  }
  return a;
}

// Moves source onto destination, an existing second name of the same file.
base::Error moveOntoSameFile(const std::string& source, const std::string& destination) {
  if (separateEntries(source, destination)) {
    // Between two links of one file the system's rename succeeds and changes nothing, so the
    // source name is removed afterwards.
    if (renamePath(source, destination, false)) {
      return renameSameFileDestination(source, destination);
    }
    struct stat a {
    }, b{};
    // The source is removed only if its name still exists and is the same file that destination
    // now leads to. If destination was a symbolic link to the source, the rename has replaced the
    // link and the source name is already gone, so lstat fails and the move counts as done.
    if (::lstat(source.c_str(), &a) == 0 && ::stat(destination.c_str(), &b) == 0 &&
        sameFile(a, b) && listedExactly(source) && ::unlink(source.c_str()) != 0) {
      return base::ErrnoError("remove " + source);
    }
    return {};
  }
  // One entry under two spellings (a case-insensitive file system): the rename may succeed
  // without taking the new spelling; the temporary name then carries it over.
  if (!renamePath(source, destination, false) && listedExactly(destination)) return {};
  return renameSameFileDestination(source, destination);
}

}  // namespace
}  // namespace move_file_detail

int systemMoveRename(const char* from, const char* to, bool no_replace) {
  if (!no_replace) return ::rename(from, to) == 0 ? 0 : errno;
  return fileutil::RenameNoReplace(from, to);
}

// Returns the function that was installed before, so a caller can put it back with a second swap.
moveRenameFunc swapMoveRename(moveRenameFunc fn) {
  return move_file_detail::currentRename.exchange(fn);
}

base::Error renameSameFileDestination(const std::string& source, const std::string& destination) {
  using namespace move_file_detail;
  // The temporary name lies in the source's folder, so the first rename stays on one file system.
  // mkstemp replaces the six X characters in the string itself, which is why it gets the writable
  // buffer.
  std::string temp = paths::Join({paths::Dir(source), ".kestovan-move-XXXXXX"});
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return base::ErrnoError("create temp " + temp);
  if (::close(fd) != 0) {
    base::Error err = base::ErrnoError("close " + temp);
    ::unlink(temp.c_str());
    return err;
  }
  // mkstemp serves to find an unused name; its empty file is removed before the source takes that
  // name.
  if (::unlink(temp.c_str()) != 0) return base::ErrnoError("remove " + temp);
  if (base::Error err = renamePath(source, temp, false)) return err;
  // If both names were one entry, moving the source away has already removed the destination,
  // hence ENOENT is accepted. If they were hard links, this drops the second link while the
  // content lives on under the temporary name.
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
    return restoreAfter(base::ErrnoError("remove " + destination), temp, source);
  }
  if (base::Error err = renamePath(temp, destination, false)) {
    return restoreAfter(err, temp, source);
  }
  return {};
}

std::string moveFile::Description() const {
  return "Move or rename a file from source_path to destination_path. Creates the destination "
         "parent directory as needed. Use instead of shell mv, Move-Item, or ren for file moves "
         "so workspace confinement and file-edit permissions apply.";
}

std::string moveFile::Schema() const {
  return R"j({"type":"object","properties":{)j"
         R"j("source_path":{"type":"string","description":"Existing file path to move"},)j"
         R"j("destination_path":{"type":"string","description":"Destination file path; must not already exist"}},)j"
         R"j("required":["source_path","destination_path"]})j";
}

base::Result<std::string> moveFile::Execute(const base::Context& ctx, std::string_view args) {
  using namespace move_file_detail;
  auto a = decodeMoveArgs(args);
  if (!a) return base::Fail(a.error());
  const std::string source = resolveIn(workDir, a->SourcePath);
  const std::string destination = resolveIn(workDir, a->DestinationPath);
  // A move deletes the source name, so the source needs write permission just like the
  // destination. Both checks come before the file system is examined or changed.
  if (auto err = confineWrite(ctx, roots, managed, duved, source)) return base::Fail(err);
  if (auto err = confineWrite(ctx, roots, managed, duved, destination)) return base::Fail(err);

  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) {
    return base::Fail(base::Errorf("stat {}: {}", source, base::ErrnoError("stat " + source)));
  }
  if (S_ISDIR(src.st_mode)) {
    return base::Fail(
        base::NewError(fmt::format("{} is a directory; move_file only moves files", source)));
  }
  // Compares the cleaned texts, so /w/a/../b.txt and /w/b.txt count as one place. Without this
  // early answer such a pair would go through the same-file handling below.
  if (paths::CleanPath(source) == paths::CleanPath(destination)) {
    return fmt::format("{} is already at {}; no changes made", source, destination);
  }
  struct stat dst {};
  bool dest_exists = false;
  if (::stat(destination.c_str(), &dst) == 0) {
    // An existing destination is accepted only when it is the source file itself, under a hard
    // link, a link or another spelling.
    if (!sameFile(src, dst)) {
      return base::Fail(base::NewError(fmt::format("destination {} already exists", destination)));
    }
    dest_exists = true;
  } else if (errno != ENOENT) {
    return base::Fail(
        base::Errorf("stat {}: {}", destination, base::ErrnoError("stat " + destination)));
  }
  std::string parent = paths::Dir(destination);
  if (!parent.empty() && parent != ".") {
    if (auto err = fileutil::MkdirAll(parent, 0755)) {
      return base::Fail(base::Errorf("mkdir {}: {}", parent, err));
    }
  }
  const std::string moved = fmt::format("moved {} to {}", source, destination);
  if (dest_exists) {
    if (auto err = moveOntoSameFile(source, destination)) {
      return base::Fail(base::Errorf("move {} to {}: {}", source, destination, err));
    }
    return moved;
  }
  // The destination did not exist a moment ago but may by now. The no-replace rename then fails
  // with EEXIST instead of overwriting it, and the user gets the same message as from the earlier
  // check.
  base::Error err = renamePath(source, destination, true);
  if (!err) return moved;
  if (base::ErrnoOf(err) == EEXIST) {
    return base::Fail(base::NewError(fmt::format("destination {} already exists", destination)));
  }
  // The copy's result replaces the rename error, so a successful copy leaves err empty and the
  // move is reported like any other.
  if (isCrossDeviceMove(err)) err = copyRegularFileAndRemoveSource(source, destination, src);
  if (!err) return moved;
  return base::Fail(base::Errorf("move {} to {}: {}", source, destination, err));
}

}  // namespace kestovan::tool::builtin
