// The "review" command: a code review of local changes (the working tree's diff, the changes
// since a base, or one commit) by the review skill running as a read-only subagent on a session
// that is never saved. Exit codes: 0 (also nothing to review), 1 failure, 2 option error.
#pragma once

#include <cstddef>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/dispatch.h"
#include "config/config.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace kestovan::cli {

// Bytes of the diff a review task carries; a longer diff is cut there (by bytes) with a note.
inline constexpr size_t kReviewDiffLimit = 16000;

int reviewCommand(const ArgList& args);
// The same over given streams: the answer on out, messages on err.
int reviewCommandWith(const ArgList& args, std::FILE* out, std::FILE* err);

// The diff to review, from git in the working folder: the changes commit introduced when it is
// not empty, else those on the current branch since it left base when that is not empty, else
// the staged and unstaged changes against HEAD (the staged ones alone when that diff is empty).
// Revisions always stay revisions (never options or paths). Git's whole output is read, but only
// its first kReviewDiffLimit + 1 bytes are kept: enough to tell a diff that needs the cut. A
// failing git run (no commit yet, an unknown revision) is the error.
base::Result<std::string> getReviewDiff(std::string_view base, std::string_view commit);

// The user message of the review: the request, the instructions when given, and the diff in a
// fenced "diff" block, cut to kReviewDiffLimit bytes (possibly inside a character) with a note.
std::string buildReviewTask(std::string_view diff, std::string_view instructions);

// The review subagent's tools: the built-ins the skill allows (by exact name; other names are
// skipped, and no allowed tools means none), the readers, shell and search among them confined
// for the workspace root as the configuration says (write roots, forbidden read roots, session
// data guard, bash sandbox), narrowed for a subagent at depth 1 of 1 without MCP: read-only when
// the skill is. Search warnings go to warnings when it is not null.
std::shared_ptr<tool::Registry> buildReviewSubagentRegistry(const config::Config& cfg,
                                                            const std::string& workspace_root,
                                                            const skill::Skill& review,
                                                            std::ostream* warnings);

}  // namespace kestovan::cli
