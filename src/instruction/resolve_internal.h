// The steps of Resolve (internal to the package; declared here for the tests).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fileutil/confined.h"
#include "instruction/instruction.h"

namespace kestovan::instruction {

// Calls fn(line, number) for each line of text split at LF, numbered from 1.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  int64_t number = 0;
  for (size_t start = 0;;) {
    const size_t lf = text.find('\n', start);
    fn(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start),
       ++number);
    if (lf == std::string_view::npos) return;
    start = lf + 1;
  }
}

// "" for an empty or blank path; else the cleaned absolute form (the cleaned path when the
// working folder is unknown).
std::string absolutePath(std::string_view path);
// The path with its links resolved; absolutePath of it when that fails.
std::string realDirectory(std::string_view path);
// The path of path relative to base when that is local: non-empty, not absolute, not climbing out
// with "..".
std::optional<std::string> localRel(std::string_view base, std::string_view path);
// Whether path lies within root (or is root), compared textually once both are absolute.
bool pathWithin(std::string_view path, std::string_view root);
// The first folder from path upwards (to "/" inclusive) holding a ".git" entry; "" when none.
std::string nearestGitRoot(std::string_view path);
// root, then each deeper folder down to target, when target lies below root; else root alone.
std::vector<std::string> directoryChain(std::string_view root, std::string_view target);
// The user directory, then the home folder's ".kestovan", ".agents", ".agent" and ".claude"
// folders (when the home folder is known), absolute, without blanks and repeats.
std::vector<std::string> userInstructionImportRoots(std::string_view user_dir);

// The boundaries one Resolve reads beneath, each resolved (realDirectory) and opened as a
// confined root once.
class boundaryRoots {
 public:
  struct entry {
    std::string real;                            // the boundary with its links resolved
    std::optional<fileutil::ConfinedRoot> root;  // none when it cannot be opened as a folder
  };
  const entry& Get(std::string_view boundary);

 private:
  std::map<std::string, entry, std::less<>> entries_;
};

// What reading one file beneath a boundary gave.
struct confinedRead {
  std::string text;    // decoded and trimmed
  bool info = false;   // the file's information was obtained
  bool read = false;   // a non-empty text was read
  std::string escape;  // the escape code when the file leads outside the boundary
  std::string real;    // where the file read lies, links resolved; "" when unknown
};
// Reads path confined to boundary: through the boundary's confined root, by its own name when
// that lies beneath the boundary, else by its resolved name when that does. A file that resolves
// outside the boundary is not opened and gives escape_code. The boundary is resolved and opened
// through roots when given, else for this one call.
confinedRead readConfinedDocument(std::string_view path, std::string_view boundary,
                                  std::string_view escape_code, boundaryRoots* roots = nullptr);

// The target of an import line ("@" and a path alone on the line), if it is one.
std::optional<std::string> parseImportTarget(std::string_view line);

struct confinedImport {
  std::string path;      // absolute, cleaned, links not resolved
  std::string boundary;  // the import root it lies within, absolute
  std::string code;      // set when the import is refused
};
// Where an import target points, confined to the first import root it lies within; "~/" forms
// are relative to the user's home folder. Boundaries are resolved through boundaries when given.
confinedImport confinedImportPath(std::string_view target, std::string_view dir,
                                  const std::vector<std::string>& roots,
                                  boundaryRoots* boundaries = nullptr);
// The first root (absolute) that path lies within; "" when none.
std::string importBoundaryForPath(std::string_view path, const std::vector<std::string>& roots);

// The import state of one top-level file's expansion.
struct importState {
  std::vector<Import> imports;
  std::set<std::string> expanding;  // physical identities of the files being expanded
  std::set<std::string> done;       // and of those already expanded
  std::vector<Diagnostic>* diagnostics = nullptr;
  boundaryRoots* roots = nullptr;  // of the whole Resolve; may be null
};
// text (the trimmed text of file) with each import line replaced by the imported file's expanded
// text, or marked as rejected or skipped. Nesting stops at depth 5: the fifth file is included
// with its import lines left as text.
std::string resolveDocumentImports(std::string_view text, std::string_view file,
                                   const std::vector<std::string>& roots, int depth,
                                   importState& state);

}  // namespace kestovan::instruction
