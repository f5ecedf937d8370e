// "file/list", "file/search" and "file/preview": read-only views of the served folder. Each names
// a live session but looks at the whole workspace, which is the same for every session. Paths are
// checked by the workspace file resolver (relative, inside, through no link) and then opened
// through a root that refuses every link, so a link swapped in after the check is never followed.
// A preview opens without blocking and looks at what it opened before it reads, so a pipe or a
// device in a file's place cannot hang the request, and it never reads more than the preview limit
// whatever the file's size.
#include "remote/workbench/files/files.h"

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

#include "base/error.h"
#include "base/format.h"
#include "fileref/fileref.h"
#include "fileutil/confined.h"
#include "fileutil/fd.h"
#include "paths/paths.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_files.h"
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

namespace errcode = protocol::errcode;

namespace {

// The limits the capabilities announce: "previewBytes" (the most a preview reads and returns) and
// the default number of search results.
const protocol::ProtocolLimits& filesLimits() {
  static const protocol::ProtocolLimits limits = protocol::FrozenProtocolLimits();
  return limits;
}
size_t filesPreviewBytes() { return static_cast<size_t>(filesLimits().PreviewBytes); }

// The wire form of a workspace path refuses ":" and "\" (they mean drives and separators on other
// systems), so entries whose paths hold one cannot be sent.
bool filesSendable(std::string_view path) {
  return path.find_first_of(":\\") == std::string_view::npos;
}

// Keeps the entries whose paths can be sent; one log line names how many were left out.
void filesLeaveOutUnsendable(const Server& srv, std::string_view label,
                             std::vector<protocol::FileEntry>& entries) {
  size_t dropped = 0;
  std::string first;
  std::erase_if(entries, [&](const protocol::FileEntry& e) {
    if (filesSendable(e.Path)) return false;
    if (dropped++ == 0) first = e.Path;
    return true;
  });
  if (dropped == 0) return;
  srv.logf(label, base::NewError(fmt::format("left out {} entries whose paths hold \":\" or "
                                             "\"\\\", the first {}",
                                             dropped, base::Quote(first))));
}

// The extension after the last "." in lower case ("" when a separator follows that dot).
std::string filesLowerExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return base::ToLowerASCII(path.substr(dot));
}

// What a preview read: at most filesPreviewBytes() of a regular file, and the file's size.
struct filesPreviewContent {
  std::string data;
  int64_t size = 0;
};

// Opens rel beneath root refusing every link and reads the start of the regular file it names.
// The errors are the Remote V1 answers: PATH_NOT_FOUND for a link met on the way, NOT_FILE for a
// name that is missing or not a regular file, QUERY_FAILED for a file that cannot be read.
base::Result<filesPreviewContent> filesReadPreview(const std::string& root_path,
                                                   const std::string& rel,
                                                   const protocol::RuntimeTarget& target) {
  auto root = fileutil::ConfinedRoot::Open(root_path, fileutil::ConfinedLinks::kRefuse);
  if (!root) return base::Fail(targetError(errcode::kQueryFailed, target));
  const fileutil::Fd fd = root->OpenFile(rel);
  if (!fd) {
    const int err = errno;
    // A link (or a way out) that appeared after the resolver's check.
    if (err == ELOOP || err == EXDEV)
      return base::Fail(targetError(errcode::kPathNotFound, target));
    struct stat st {};
    if (!root->Stat(rel, &st) || !S_ISREG(st.st_mode)) {
      return base::Fail(targetError(errcode::kNotFile, target));
    }
    return base::Fail(targetError(errcode::kQueryFailed, target));  // a file we may not open
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(targetError(errcode::kQueryFailed, target));
  if (!S_ISREG(st.st_mode)) return base::Fail(targetError(errcode::kNotFile, target));

  const size_t limit = filesPreviewBytes();
  filesPreviewContent out;
  out.data.resize(limit);
  size_t got = 0;
  bool at_end = false;
  while (got < limit) {
    const ssize_t n = ::read(fd.get(), out.data.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(targetError(errcode::kQueryFailed, target));
    }
    if (n == 0) {
      at_end = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  out.data.resize(got);
  // The file may have changed size since fstat: a read that met the end knows the size, and the
  // size is never below what was read.
  out.size = at_end ? static_cast<int64_t>(got) : std::max<int64_t>(st.st_size, got);
  return out;
}

}  // namespace

protocol::FileKind previewKind(std::string_view path, std::string_view content) {
  const std::string ext = filesLowerExtension(path);
  for (std::string_view image :
       {".bmp", ".gif", ".ico", ".jpg", ".jpeg", ".png", ".svg", ".webp"}) {
    if (ext == image) return protocol::FileKind("image");
  }
  if (ext == ".pdf") return protocol::FileKind("pdf");
  if (content.find('\0') != std::string_view::npos) return protocol::FileKind("binary");
  return protocol::FileKind("text");
}

base::Result<protocol::FileListResult> Server::fileList(const protocol::FileListParams& p) {
  auto sess = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!sess) return base::Fail(sess.error());
  auto listing = files::ListDir(opts.Workspace, p.Path);
  if (!listing) return base::Fail(targetError(errcode::kQueryFailed, p.Target));
  // The resolver trims the path it is given; the entries' paths start from the same text.
  const std::string_view folder = base::TrimSpace(p.Path);
  protocol::FileListResult out;
  out.Entries.reserve(listing->entries.size());
  for (auto& e : listing->entries) {
    std::string path = folder.empty() ? e.name : paths::Join({folder, e.name});
    out.Entries.push_back({.Name = std::move(e.name), .Path = std::move(path), .IsDir = e.is_dir});
  }
  filesLeaveOutUnsendable(*this, "file list", out.Entries);
  return out;
}

base::Result<protocol::FileSearchResult> Server::fileSearch(const protocol::FileSearchParams& p) {
  auto sess = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!sess) return base::Fail(sess.error());
  auto root = files::ResolveRel(opts.Workspace, "");
  if (!root) return base::Fail(targetError(errcode::kQueryFailed, p.Target));
  const int64_t limit = p.Limit > 0 ? p.Limit : filesLimits().SearchDefaultItems;
  // One more than is returned tells whether there were more.
  std::vector<fileref::SearchResult> found = fileref::Search(*root, p.Query, limit + 1);
  protocol::FileSearchResult out;
  out.Entries.reserve(found.size());
  for (auto& r : found) {
    std::string name = paths::Base(r.Path);
    out.Entries.push_back({.Name = std::move(name), .Path = std::move(r.Path), .IsDir = r.IsDir});
  }
  // Whether there were more is judged before unsendable names are left out: leaving one out
  // does not make the list complete.
  const bool more = static_cast<int64_t>(found.size()) > limit;
  filesLeaveOutUnsendable(*this, "file search", out.Entries);
  if (more) {
    if (static_cast<int64_t>(out.Entries.size()) > limit) {
      out.Entries.resize(static_cast<size_t>(limit));
    }
    out.Truncated = true;
    out.TruncationReason = protocol::SearchTruncationReason("result_limit");
  }
  out.ReturnedItems = static_cast<int64_t>(out.Entries.size());
  return out;
}

base::Result<protocol::FilePreviewResult> Server::filePreview(
    const protocol::FilePreviewParams& p) {
  auto sess = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!sess) return base::Fail(sess.error());
  auto root = files::ResolveRel(opts.Workspace, "");
  if (!root) return base::Fail(targetError(errcode::kQueryFailed, p.Target));
  auto resolved = files::ResolveRel(opts.Workspace, p.Path);
  if (!resolved) return base::Fail(targetError(errcode::kPathNotFound, p.Target));
  auto rel = paths::Rel(*root, *resolved);
  if (!rel) return base::Fail(targetError(errcode::kPathNotFound, p.Target));
  auto content = filesReadPreview(*root, *rel, p.Target);
  if (!content) return base::Fail(content.error());

  protocol::FilePreviewResult out;
  out.Name = paths::Base(p.Path);
  out.Path = p.Path;
  out.Kind = previewKind(p.Path, content->data);
  out.SizeBytes = content->size;
  out.Binary = true;
  if (out.Kind == "text") {
    std::string& body = content->data;
    const auto shorter = [&] { return static_cast<int64_t>(body.size()) < content->size; };
    // Drops a character cut by the limit: the bytes of a cut character sit at the end, so bytes
    // are dropped only while at least 262140 remain (at most five go).
    const size_t cut_floor = filesPreviewBytes() - 4;
    while (!body.empty() && !base::ValidUTF8(body) && shorter() && body.size() >= cut_floor) {
      body.pop_back();
    }
    if (base::ValidUTF8(body)) {
      out.Binary = false;
      out.ReturnedBytes = static_cast<int64_t>(body.size());
      out.Truncated = shorter();
      if (out.Truncated) out.TruncationReason = protocol::ByteTruncationReason("byte_limit");
      out.Body = std::move(body);
      return out;
    }
    out.Kind = protocol::FileKind("binary");
  }
  return out;
}

}  // namespace kestovan::remote::workbench::runtime
