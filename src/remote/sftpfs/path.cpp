/*
 * Works on remote path strings by text alone, without asking the server whether anything exists or
 * is a link. PathJoin and PathDir finish in PathClean, while PathBase only cuts its input and
 * leaves dot elements as they are.
 */
#include "remote/sftpfs/path.h"

#include <vector>

namespace kestovan::remote::sftpfs {

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the last kept name but never another "..": "a/../../b" gives "../b", while
      // "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string PathJoin(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return PathClean(b);
  if (b.empty()) return PathClean(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return PathClean(joined);
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string PathDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the slice so that "/a" gives "/" rather than "."; "a/b/" gives "a/b".
  return PathClean(path.substr(0, slash + 1));
}

}  // namespace kestovan::remote::sftpfs
