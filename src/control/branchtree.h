// Text functions around the branches of a session folder: the "/tree" text (an indented tree with
// short ids, titles, turn counts and the current branch marked), finding a branch from what a
// user typed, a branch's display name, and the arguments of "/branch" and "/rewind". They hold no
// state; front ends use them as the controller does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "checkpoint/checkpoint.h"
#include "control/submit.h"
#include "session/meta.h"

namespace kestovan::control {

inline constexpr std::string_view kBranchUsage = "usage: /branch [turn] [name]";

// "/branch" arguments: no field gives no name and no turn; a first field that is not a plain
// decimal number makes the whole text the name; a number of 0 or less is the usage error.
base::Result<branchTarget> ParseBranchTarget(std::string_view arg);

// "/rewind" arguments against the checkpoint list (ordered by turn): none gives the latest turn
// with scope both; a turn, optionally followed by "code", "conversation" or "both" (any case).
base::Result<rewindTarget> parseRewind(std::string_view arg,
                                       const std::vector<checkpoint::Meta>& list);

// The "/tree" text of the branches (in listing order) with currentID marked; "branches: none"
// for none. Branches whose parent is not listed are roots; a parent loop prints each branch once.
std::string FormatBranchTree(std::span<const session::BranchInfo> branches,
                             std::string_view currentID);

// The branch a reference names (trimmed first): an exact id (any case) or path wins; else the one
// whose whole name (any case) matches or whose id or short id starts with it. Fails with
// "branch %q not found" or "branch %q is ambiguous".
base::Result<session::BranchInfo> ResolveBranchRef(std::span<const session::BranchInfo> branches,
                                                   std::string_view ref);
base::Result<session::BranchInfo> resolveBranch(std::span<const session::BranchInfo> branches,
                                                std::string_view ref);

// "name (id)", or the id for a branch without a name.
std::string branchDisplayName(const session::BranchInfo& b);
// The branch's name (else its preview) as a title at a depth of the tree: a structured label, or
// one line of at most max(18, 32 - 4 x depth) characters; "(untitled)" when empty.
std::string branchTitle(int depth, const session::BranchInfo& b);
// "JSON array", "JSON response: success", "JSON object" or "JSON payload: error" for a text that
// looks like JSON; none otherwise.
std::optional<std::string> structuredBranchLabel(std::string_view text);
// "MMDD-HHMMSS.mmm" for an id made by NewSessionPath; else the id as one line of at most 18.
std::string shortBranchID(std::string_view id);
// White space collapsed and trimmed; longer than max code points (max > 0): the first max - 1
// followed by "..." (max 1 or less: the first character only).
std::string oneLineBranch(std::string_view text, int max);

}  // namespace kestovan::control
