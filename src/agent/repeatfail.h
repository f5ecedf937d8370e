// The repeat-failure guard: a write that failed twice with the same intent and the same kind of
// failure is refused on the third attempt, until a successful write touches its files or (for
// edits that failed on their anchor text) the edit would now apply. Pure pieces here; the agent's
// Seams members (repeatfail.cpp) keep the records in the agent's fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/writeclaim.h"  // pathWithinFold
#include "provider/types.h"
#include "tool/tool.h"

namespace kestovan::agent {

// Failure classes of an edit whose anchor text no longer matches.
inline constexpr std::string_view kOldStringNotFound = "old_string_not_found";
inline constexpr std::string_view kOldStringNotUnique = "old_string_not_unique";

// The first line of the error text; for "edit_file" and "multi_edit" an anchor failure becomes
// one of the two classes above. Empty for no error.
std::string repeatFailureErrorClass(std::string_view tool, std::string_view err);

// Whether a record of this tool and class is re-validated by a preview rather than cleared by
// other writes.
bool repeatFailureNeedsRecheck(std::string_view tool, std::string_view err_class);

// Each path trimmed, made absolute against root (or the working folder when root is empty; kept
// relative when that fails) and cleaned; empty paths skipped, duplicates dropped. Letter case is
// kept: Linux paths differ by case.
std::vector<std::string> normalizeRepeatFailurePaths(const std::vector<std::string>& paths,
                                                     std::string_view root);

// The write intent of a call and the normalised paths it names.
struct repeatFailureIntent {
  std::string sig;
  std::vector<std::string> paths;
};

// "edit_file" and "multi_edit" by path and anchors (not by replacement text), other writers by
// their write-like signature; none for a read-only tool, unreadable arguments or other calls.
std::optional<repeatFailureIntent> repeatFailureSignature(const tool::Tool* t,
                                                          const provider::ToolCall& call,
                                                          std::string_view root);

// Some path of one list lies within, or equals, some path of the other.
bool repeatFailurePathsOverlap(const std::vector<std::string>& a,
                               const std::vector<std::string>& b);

// The refusal after `count` failures; state_recheck for an anchor failure.
std::string repeatedFailureText(std::string_view name, int count, bool state_recheck);

}  // namespace kestovan::agent
