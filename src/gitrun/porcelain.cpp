/*
 * Cuts captured git output into string views without copying text, so results stay valid only
 * while the caller's buffer lives. The status reader walks the pieces of the NUL splitter, while
 * the patch functions scan the raw text themselves. No state is kept between calls, and nothing
 * here reports an error.
 */
#include "gitrun/porcelain.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::gitrun {

namespace {

std::string_view trimBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::vector<std::string_view> SplitNUL(std::string_view out) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  // With <=, a NUL at the end still yields a last empty piece: one letter plus NUL has size 2, and
  // the second round starts at 2.
  while (pos <= out.size()) {
    size_t nul = out.find('\0', pos);
    if (nul == std::string_view::npos) nul = out.size();
    pieces.push_back(out.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return pieces;
}

std::vector<PorcelainEntry> ParseStatusPorcelainZ(std::string_view out) {
  const std::vector<std::string_view> pieces = SplitNUL(out);
  std::vector<PorcelainEntry> entries;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    // Two letters, a blank and one path byte make 4; below 3 bytes substr(3) would throw.
    if (piece.size() < 4) continue;
    const std::string_view xy = piece.substr(0, 2);
    PorcelainEntry e{trimBlanks(xy), piece.substr(3), {}};
    if (xy.find_first_of("RC") != std::string_view::npos && i + 1 < pieces.size()) {
      // Advancing i here keeps the old path from being read as an entry of its own.
      e.OldPath = pieces[++i];
    }
    entries.push_back(e);
  }
  return entries;
}

std::pair<int64_t, int64_t> TallyUnifiedPatch(std::string_view patch) {
  int64_t added = 0, removed = 0;
  bool in_hunk = false;
  size_t pos = 0;
  while (pos <= patch.size()) {
    size_t nl = patch.find('\n', pos);
    if (nl == std::string_view::npos) nl = patch.size();
    const std::string_view line = patch.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("@@")) {
      in_hunk = true;
    } else if (line.starts_with("diff --git ")) {
      in_hunk = false;
    } else if (in_hunk && !line.empty()) {
      if (line.front() == '+') ++added;
      if (line.front() == '-') ++removed;
    }
  }
  return {added, removed};
}

bool PatchIsBinary(std::string_view patch) {
  return patch.find("Binary files ") != std::string_view::npos ||
         patch.find("GIT binary patch") != std::string_view::npos;
}

}  // namespace kestovan::gitrun
