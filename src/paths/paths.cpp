/*
 * Treats paths as "/"-separated text and brings them to one normal form. CleanPath defines that
 * form and the other functions lean on it: Join and Dir clean what they build, while Rel and
 * EvalSymlinksAllowMissing clean their input before walking it. Functions that can fail return a
 * base::Result, the others always give a string.
 */
#include "paths/paths.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace kestovan::paths {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  // The "." branch takes a dot that ends the path, so the ".." test after it can read path[r + 1]
  // without running past the end.
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element with its separator: for "a/b/../c", out goes from "a/b" to "a". The
      // root slash lies below dotdot and survives.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A kept ".." must not be removed by a later one, or "../.." would clean to ".".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

base::Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return CleanPath(path);
  std::string buf(4096, '\0');
  // ERANGE means the buffer is too small, so it doubles and tries again. Other errors are final.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail(base::ErrnoError("getwd"));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return Join({buf, path});
}

base::Result<std::string> EvalSymlinksAllowMissing(std::string_view path) {
  const std::string cleaned = CleanPath(path);
  std::string current = cleaned;
  std::vector<std::string> missing;
  for (;;) {
    struct stat st;
    if (::lstat(current.c_str(), &st) == 0) break;
    // Only ENOENT counts as missing. lstat doesn't follow a final link, so a dangling link counts
    // as existing and realpath then fails on it.
    if (const int err = errno; err != ENOENT) {
      return base::Fail(base::ErrnoError("lstat " + current, err));
    }
    std::string parent = Dir(current);
    // "/" and "." are their own parents, so the climb ends here.
    if (parent == current) return cleaned;
    missing.push_back(Base(current));
    current = std::move(parent);
  }
  char* real = ::realpath(current.c_str(), nullptr);
  if (real == nullptr) {
    const int err = errno;
    return base::Fail(base::ErrnoError("evalsymlinks " + current, err));
  }
  std::string resolved(real);
  std::free(real);
  // Names were collected from the last one upwards, so they are joined in reverse: with only "/a"
  // present, "/a/b/c" stored "c", "b".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    resolved = Join({resolved, *it});
  }
  return CleanPath(resolved);
}

base::Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = CleanPath(base_path);
  std::string targ = CleanPath(target_path);
  if (targ == base) return std::string(".");
  // An empty base lets a relative target come back unchanged.
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return base::Fail(
        base::NewError(fmt::format("rel: can't make {} relative to {}", target_path, base_path)));
  };
  if (base_slashed != targ_slashed) return cannot();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  // Each base element left over needs one "..": "b" has no slash and gives "..", "b/c" has one and
  // gives "../..".
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i) seps += base[i] == '/';
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out += std::string_view(targ).substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return CleanPath("");
  // Keeps the slash, so the parent of "/a" is "/" and not ".".
  return CleanPath(path.substr(0, i + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path = path.substr(i + 1);
  return std::string(path);
}

}  // namespace kestovan::paths
