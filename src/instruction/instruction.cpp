// Rendering of resolved documents, host checks, and the context value that carries the checks.
#include "instruction/instruction.h"

#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"
#include "instruction/resolve_internal.h"
#include "paths/paths.h"

namespace kestovan::instruction {
namespace {

// WithChecks stores and FromContext looks up under this one key, and both must name the same value
// type, a vector of VerifyCheck.
inline const base::ContextKey kVerifyChecksKey{"instruction.verify-checks"};

constexpr std::string_view kPreamble =
    "Standing guidance resolved for this workspace and target path. Later entries are more "
    "specific and take precedence when rules conflict; the current user request still has "
    "highest priority.";
// Must stay in lower case: ExtractHostChecks lowers a heading's title before comparing it with
// this.
constexpr std::string_view kHostChecksTitle = "kestovan host checks";

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The workspace root the documents were resolved against: the folder of the first project-side
// document, shortened by its depth; "" when there is none.
std::string providerWorkspaceRoot(const std::vector<Document>& docs) {
  // Depth counts the folder levels below the root, so /w/a/b at depth 2 goes up twice, through
  // /w/a to /w. User documents lie outside the workspace and say nothing about its root.
  for (const Document& doc : docs) {
    if (doc.Scope == kScopeUser || doc.Depth < 0 || blank(doc.Directory)) continue;
    std::string root = absolutePath(doc.Directory);
    for (int i = 0; i < doc.Depth; ++i) root = paths::Dir(root);
    return root;
  }
  return "";
}

std::optional<std::string> localRelTo(const std::string& root, const std::string& path) {
  if (root.empty()) return std::nullopt;
  return localRel(root, path);
}

// The last fallback keeps an absolute path out of the prompt: /elsewhere/X.md with scope
// "ancestor" and root /w becomes "ancestor/X.md".
std::string providerDocumentPath(const Document& doc, const std::string& root) {
  if (doc.Scope == kScopeUser) return "user/" + paths::Base(doc.Path);
  if (auto rel = localRelTo(root, doc.Path)) return "workspace/" + *rel;
  return (doc.Scope.empty() ? std::string("workspace") : doc.Scope) + "/" + paths::Base(doc.Path);
}

// The root itself comes back from localRel as ".", which would read as "workspace/.", so it shares
// the plain "workspace" form with folders outside the root.
std::string providerDirectoryPath(const std::string& dir, const std::string& root) {
  if (auto rel = localRelTo(root, dir); rel && *rel != ".") return "workspace/" + *rel;
  return "workspace";
}

// The title of a Markdown heading line ("#"s, one space, the title; closing "#"s dropped).
std::optional<std::string> markdownHeading(std::string_view line) {
  line = base::TrimSpace(line);
  const size_t hashes = line.find_first_not_of('#');
  // No leading "#", a line of "#"s alone, and "#title" without a space are all plain text.
  if (hashes == 0 || hashes == std::string_view::npos || line[hashes] != ' ') return std::nullopt;
  std::string_view title = base::TrimSpace(line.substr(hashes + 1));
  while (!title.empty() && title.back() == '#') title.remove_suffix(1);
  // Dropping the closing "#"s uncovers the space before them: "### Checks ###" is "Checks " at
  // this point.
  title = base::TrimSpace(title);
  if (title.empty()) return std::nullopt;
  return std::string(title);
}

// The command of a "- verify: <command>" or "* verify: <command>" bullet.
std::optional<std::string> verifyBullet(std::string_view line) {
  line = base::TrimSpace(line);
  if (!line.starts_with("- ") && !line.starts_with("* ")) return std::nullopt;
  const std::string_view rest = base::TrimSpace(line.substr(2));
  constexpr std::string_view kPrefix = "verify:";
  // The length is tested first so that the prefix comparison sees a full-length slice. Letter case
  // is ignored for the prefix, while the command keeps its own.
  if (rest.size() < kPrefix.size() ||
      base::ToLowerASCII(rest.substr(0, kPrefix.size())) != kPrefix) {
    return std::nullopt;
  }
  const std::string_view command = base::TrimSpace(rest.substr(kPrefix.size()));
  if (command.empty()) return std::nullopt;
  return std::string(command);
}

}  // namespace

std::string Block(const std::vector<Document>& docs) {
  if (docs.empty()) return "";
  std::string out = fmt::format("# Instructions\n\n{}\n", kPreamble);
  const std::string root = providerWorkspaceRoot(docs);
  for (const Document& doc : docs) {
    out += fmt::format("\n## {} ({}", providerDocumentPath(doc, root), doc.Scope);
    if (doc.Scope != kScopeUser && !blank(doc.Directory)) {
      out += ", applies to " + providerDirectoryPath(doc.Directory, root);
    }
    out += fmt::format(")\n\n{}\n", base::TrimSpace(doc.Body));
  }
  return base::Trimmed(out);
}

std::vector<VerifyCheck> ExtractHostChecks(const std::vector<Document>& docs) {
  std::vector<VerifyCheck> checks;
  // Shared by all the documents, so a command repeated in a later document is dropped and the
  // first source and line are kept.
  std::set<std::string, std::less<>> taken;
  for (const Document& doc : docs) {
    // Starts afresh for each document: a section left open at the end of one body does not run on
    // into the next.
    bool inside = false;
    forEachLine(doc.Body, [&](std::string_view line, int64_t number) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto title = markdownHeading(line)) {
        // Every heading decides anew, whatever its level, so even a deeper subheading within the
        // section closes it unless it bears the title too.
        inside = base::ToLowerASCII(*title) == kHostChecksTitle;
      } else if (inside) {
        if (auto command = verifyBullet(line); command && taken.insert(*command).second) {
          checks.push_back(
              {.Command = std::move(*command), .SourcePath = doc.Path, .Line = number});
        }
      }
    });
  }
  return checks;
}

base::Context WithChecks(const base::Context& ctx, std::vector<VerifyCheck> checks) {
  // Since an empty list stores nothing, it cannot hide or clear a list that ctx already carries
  // from further out.
  if (checks.empty()) return ctx;
  return base::WithValue(ctx, kVerifyChecksKey,
                         std::make_shared<const std::vector<VerifyCheck>>(std::move(checks)));
}

std::vector<VerifyCheck> FromContext(const base::Context& ctx) {
  auto v = base::ContextValueAs<std::vector<VerifyCheck>>(ctx, kVerifyChecksKey);
  if (!v) return {};
  // Copies the vector, because the stored one is const and shared by every context derived from
  // the one that holds it.
  return *v;
}

}  // namespace kestovan::instruction
