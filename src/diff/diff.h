// File changes as line counts and unified diffs, for edit previews, tool results and checkpoint
// details.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::diff {

// One file edit: what kind it is, how many lines it adds and removes, and its unified diff.
struct Change {
  std::string Path;  // as given
  std::string Kind;  // "create", "modify" or "delete", as given
  std::string OldText;
  std::string NewText;
  int64_t Added = 0;
  int64_t Removed = 0;
  // The unified diff, or an explanation when none was rendered; empty when nothing changed.
  std::string Diff;
  bool Binary = false;  // either text holds a NUL byte
  std::string Mode;     // the build mode when it is not "patch"
  int64_t Hunks = 0;    // number of hunks in Diff

  bool operator==(const Change&) const = default;
};

// Keys "path", "kind", "old_text", "new_text", "added", "removed", "diff", "binary", then "mode"
// and "hunks" only when set.
base::Json ToJson(const Change& c);
base::Result<Change> ChangeFromJson(const base::Json& j);

struct BuildOptions {
  int Context = -1;  // context lines around each change; negative: 3
  // Labels of the "---" and "+++" lines; empty: "a/<path>" and "b/<path>", or "before/<path>" and
  // "after/<path>" in mode "preview".
  std::string OldLabel;
  std::string NewLabel;
  std::string Mode;  // empty: "patch"
};

// Builds the change of one edit. Never fails: changes too large to diff get approximate counts
// and an explanation in place of the diff.
Change BuildWithOptions(std::string_view path, std::string_view old_text, std::string_view new_text,
                        std::string_view kind, const BuildOptions& opts);
// BuildWithOptions with the default options (3 context lines, mode "patch").
Change Build(std::string_view path, std::string_view old_text, std::string_view new_text,
             std::string_view kind);

// The unified diff of two texts, in the shape of `diff -u`: a "---"/"+++" header, then hunks with
// `context` lines of context, and "\ No newline at end of file" after a last line without one.
// Empty when the texts are equal. added/removed, when given, receive the changed line counts.
// The cost grows with the product of the sizes of the changed region; callers bound it.
std::string Unified(std::string_view old_text, std::string_view new_text,
                    std::string_view old_label, std::string_view new_label, int context,
                    int64_t* added = nullptr, int64_t* removed = nullptr);

}  // namespace kestovan::diff
