// The install-source error record and its hints.
#include "installsource/errors.h"

#include <array>
#include <utility>

namespace kestovan::installsource {

// The cause's text is not added here; a caller that wants it shown has to put it into the detail.
std::string errKind::Message() const { return sentinel_.Message() + ": " + detail_; }

// The kind comes before the cause, and empty members are left out, so an error made without a
// cause wraps just its kind.
std::vector<base::Error> errKind::Causes() const {
  std::vector<base::Error> out;
  if (sentinel_) out.push_back(sentinel_);
  if (cause_) out.push_back(cause_);
  return out;
}

// Looks at the kind alone, never at the cause. For an errSourceUnreadable caused by
// errAuthRequired this gives the source hint, while nextForError on the whole error gives the
// authentication hint.
std::string errKind::hint() const { return nextForError(sentinel_); }

base::Error MakeKindError(const base::Error& sentinel, std::string detail, base::Error cause) {
  return base::MakeError<errKind>(sentinel, std::move(detail), std::move(cause));
}

std::string nextForError(const base::Error& err) {
  struct KindHint {
    // Points at the namespace-level sentinel, which outlives this local table.
    const base::Error* kind;
    std::string_view hint;
  };
  // errPluginIncompatible and errKindMismatch have no hint of their own.
  const std::array<KindHint, 8> hints{{
      {&errAuthRequired,
       "Authentication is required. Add the needed token as an environment variable or header "
       "placeholder, then retry."},
      {&errRuntimeNotFound,
       "Install the missing local runtime or use an absolute command path, then retry."},
      {&errTargetExists,
       "Choose another name, remove the existing entry, or retry MCP installs with replace=true."},
      {&errLinkEscapesRoots,
       "The link target escapes the project/home root. Pick a source path inside the workspace or "
       "home directory."},
      {&errHostDenied,
       "Host denied the install. Re-run without apply=true to revise the plan, or ask the user to "
       "confirm."},
      {&errNoInstallableManifest,
       "No installable manifest was found at the source. Provide a direct SKILL.md, .mcp.json, "
       "executable, or package name."},
      {&errManifestInvalid,
       "The manifest was found but did not validate. Check required fields (command/url/tier)."},
      {&errSourceUnreadable, "The source could not be read. Check the URL/path and try again."},
  }};
  // base::Is also looks through wrapped causes, so one error can match several rows. The row order
  // decides which hint wins, and moving a row changes the answer for such errors.
  for (const KindHint& h : hints) {
    if (base::Is(err, *h.kind)) return std::string(h.hint);
  }
  return std::string(kGeneralErrorHint);
}

}  // namespace kestovan::installsource
