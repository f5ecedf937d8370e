/*
 * Lexical path operations whose rules are chosen by a Platform argument rather than by the host,
 * so either set can be used anywhere. POSIX calls go to the paths library, directly or through
 * cleanWith. The Windows side splits off the volume first and handles the rest by itself;
 * cleanWith is the common base, and joining, relating and the local check all pass through it, so
 * they work on backslash-separated text without redundant elements. Nothing is kept between calls.
 */
#include "tool/builtin/pathrules.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "paths/paths.h"

namespace kestovan::tool::builtin {
namespace {

bool isWinSep(char c) { return c == '\\' || c == '/'; }

std::vector<std::string_view> splitElems(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    // Empty elements are dropped, so a leading separator adds nothing: "\w\a" gives "w" and "a".
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

}  // namespace

Platform HostPlatform() {
#ifdef _WIN32
  return Platform::kWindows;
#else
  return Platform::kPosix;
#endif
}

char separatorOf(Platform p) { return p == Platform::kWindows ? '\\' : '/'; }

std::string windowsVolumeName(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return std::string(path.substr(0, 2));
  }
  // UNC: two separators, a host, a separator, a share.
  if (path.size() >= 5 && isWinSep(path[0]) && isWinSep(path[1]) && !isWinSep(path[2])) {
    size_t host_end = 2;
    while (host_end < path.size() && !isWinSep(path[host_end])) ++host_end;
    // The host must be followed by a separator and at least one more character; "\\host" and
    // "\\host\" have no volume.
    if (host_end >= path.size() - 1) return "";
    size_t share_end = host_end + 1;
    if (isWinSep(path[share_end])) return "";
    while (share_end < path.size() && !isWinSep(path[share_end])) ++share_end;
    std::string vol(path.substr(0, share_end));
    // Changes characters but not the length, so callers can cut vol.size() characters off their
    // own path. For "//host/share/dir" the volume is the first 12 characters, as "\\host\share".
    std::replace(vol.begin(), vol.end(), '/', '\\');
    return vol;
  }
  return "";
}

bool windowsReservedName(std::string_view name) {
  // Only the part before the first dot counts: "nul.txt" is as reserved as "nul".
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string up = base::ToUpperASCII(stem);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" ||
      up == "CONOUT$") {
    return true;
  }
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
      up[3] <= '9') {
    return true;
  }
  return false;
}

std::string cleanWith(Platform p, std::string_view path) {
  if (p == Platform::kPosix) return paths::CleanPath(path);
  std::string vol = windowsVolumeName(path);
  std::string rest(path.substr(vol.size()));
  // CleanPath is given "/" form and the result is turned back below: "c:/w//x/" splits into "c:"
  // and "/w//x/", which cleans to "/w/x" and ends as "c:\w\x".
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::string cleaned;
  if (rest.empty()) {
    cleaned = vol.empty() ? "." : "";
  } else {
    cleaned = paths::CleanPath(rest);
    // A rooted UNC share keeps its root separator.
    if (!vol.empty() && vol.size() > 2 && cleaned == ".") cleaned = "";
  }
  std::replace(cleaned.begin(), cleaned.end(), '/', '\\');
  return vol + cleaned;
}

std::string joinWith(Platform p, std::string_view a, std::string_view b) {
  // Joining an empty a as usual would put a separator in front of b and turn a relative path into
  // a rooted one.
  if (a.empty()) return b.empty() ? "" : cleanWith(p, b);
  if (b.empty()) return cleanWith(p, a);
  std::string joined(a);
  joined += separatorOf(p);
  joined += b;
  return cleanWith(p, joined);
}

bool isAbsWith(Platform p, std::string_view path) {
  if (p == Platform::kPosix) return paths::IsAbs(path);
  std::string vol = windowsVolumeName(path);
  if (vol.size() > 2) return true;  // UNC
  std::string_view rest = path.substr(vol.size());
  // Both a drive and a separator are needed: "C:x" depends on the drive's current folder, and "\x"
  // on the current drive.
  return !vol.empty() && !rest.empty() && isWinSep(rest[0]);
}

base::Result<std::string> relWith(Platform p, std::string_view base_path, std::string_view target) {
  if (p == Platform::kPosix) return paths::Rel(base_path, target);
  std::string b = cleanWith(p, base_path);
  std::string t = cleanWith(p, target);
  std::string bv = windowsVolumeName(b);
  std::string tv = windowsVolumeName(t);
  auto fail = [&] {
    return tl::unexpected(base::Errorf("Rel: can't make {} relative to {}", std::string(target),
                                       std::string(base_path)));
  };
  if (!equalFold(bv, tv)) return fail();
  std::string_view br = std::string_view(b).substr(bv.size());
  std::string_view tr = std::string_view(t).substr(tv.size());
  // A UNC share is rooted even when nothing follows it.
  if (bv.size() > 2 && br.empty()) br = "\\";
  if (tv.size() > 2 && tr.empty()) tr = "\\";
  bool b_rooted = !br.empty() && br[0] == '\\';
  bool t_rooted = !tr.empty() && tr[0] == '\\';
  // "C:w" and "C:\w" share a volume, but only one of them starts at its root, so no relation
  // follows from the text.
  if (b_rooted != t_rooted) return fail();
  // "." stands for no elements; left in, it would count as a folder and add a ".." to the result.
  if (br == ".") br = "";
  if (tr == ".") tr = "";
  auto be = splitElems(br, '\\');
  auto te = splitElems(tr, '\\');
  size_t i = 0;
  while (i < be.size() && i < te.size() && equalFold(be[i], te[i])) ++i;
  for (size_t k = i; k < be.size(); ++k) {
    // A ".." left in the base stands for a folder of unknown name, so there is no way to write the
    // step back into it.
    if (be[k] == "..") return fail();
  }
  std::string out;
  // One ".." for each base element past the common start, then the rest of the target: from
  // "C:\w\a" to "C:\w\b" the common part is "w", giving "..\b".
  for (size_t k = i; k < be.size(); ++k) {
    if (!out.empty()) out += '\\';
    out += "..";
  }
  for (size_t k = i; k < te.size(); ++k) {
    if (!out.empty()) out += '\\';
    out += te[k];
  }
  return out.empty() ? std::string(".") : out;
}

bool isLocalWith(Platform p, std::string_view path) {
  if (path.empty()) return false;
  if (p == Platform::kWindows) {
    if (!windowsVolumeName(path).empty() || isWinSep(path[0])) return false;
    // On Windows a colon can also name a stream within a file, so it is refused anywhere in the
    // path, not just after a drive letter.
    if (path.find(':') != std::string_view::npos) return false;
  } else if (path[0] == '/') {
    return false;
  }
  std::string cleaned = cleanWith(p, path);
  char sep = separatorOf(p);
  // Tested on the cleaned form, where a climb out can only stand at the front. Including the
  // separator lets a name such as "..x" pass.
  if (cleaned == ".." || cleaned.starts_with(std::string("..") + sep)) return false;
  if (p == Platform::kWindows) {
    // Each element is checked, since a device name is reserved in any folder: "dir\nul.txt" is
    // refused.
    for (std::string_view elem : splitElems(cleaned, '\\')) {
      if (windowsReservedName(elem)) return false;
    }
  }
  return true;
}

}  // namespace kestovan::tool::builtin
