// Reading what git prints for the views of a working tree: NUL-separated output, the short
// status in its "-z" form and the line counts of a unified patch. Paths come back exactly as git
// wrote them; what a caller accepts as a workspace path is its own rule.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::gitrun {

// The pieces of out between NUL bytes, the (possibly empty) piece after the last one included.
std::vector<std::string_view> SplitNUL(std::string_view out);

// One entry of `status --porcelain=v1 -z` output, as views into that output.
struct PorcelainEntry {
  std::string_view Status;   // the two letters, blanks trimmed ("M", "MM", "R", "??", ...)
  std::string_view Path;     // the path (the new one of a rename or copy)
  std::string_view OldPath;  // the source of a rename or copy, else empty
};

// The entries in git's order. A piece shorter than 4 bytes is skipped (the empty one after the
// last NUL among them); a rename or copy ("R" or "C" in either column) consumes the next piece as
// its old path, since this form writes the new path first.
std::vector<PorcelainEntry> ParseStatusPorcelainZ(std::string_view out);

// Added and removed lines of a unified patch: counted only inside hunks ("@@" enters one,
// "diff --git " leaves it), so the "---" and "+++" file headers are not counted.
std::pair<int64_t, int64_t> TallyUnifiedPatch(std::string_view patch);

// Whether git marked the patch as binary ("Binary files " or "GIT binary patch").
bool PatchIsBinary(std::string_view patch);

}  // namespace kestovan::gitrun
