// Resolving the instruction files of a workspace and target: the folders, confined reading,
// import expansion and de-duplication by content.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "base/digest.h"
#include "base/format.h"
#include "fileutil/confined.h"
#include "fileutil/encoding/encoding.h"
#include "instruction/instruction.h"
#include "instruction/resolve_internal.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::instruction {
namespace {

// The order matters: names in one folder share a priority, so when two of them hold the same text,
// the earlier name is the one Resolve keeps.
constexpr std::array<std::string_view, 3> kStandingFiles = {"KESTOVAN.md", "AGENTS.md",
                                                            "CLAUDE.md"};
constexpr std::array<std::string_view, 3> kLocalFiles = {"KESTOVAN.local.md", "AGENTS.local.md",
                                                         "CLAUDE.local.md"};
// A file reached through this many nested imports is included; its own import lines stay text.
constexpr int kMaxImportDepth = 5;

// The path with every link resolved; none when that fails (a missing file, for instance).
std::optional<std::string> evalSymlinks(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free, here on both ways out.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return paths::CleanPath(real.get());
}

// Where the opened file lies, its links resolved, as the kernel names it; "" when /proc is not
// there.
std::string openedFilePath(const fileutil::Fd& fd) {
  char buf[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", fd.get());
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no terminator and cuts a long result without an error, so a completely filled
  // buffer counts as cut. A result that does not start with "/" is no file path. In each case ""
  // makes physicalIdentity fall back to resolving the name.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The file's information, then its whole text decoded to UTF-8 and trimmed. Only a regular file
// is read: a FIFO or device beneath the boundary reads nothing.
confinedRead readOpenedDocument(const fileutil::Fd& fd) {
  confinedRead out;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return out;
  // Set before the type check and the read, so physicalIdentity can tell a file that was at least
  // inspected from one that was not opened.
  out.info = true;
  if (!S_ISREG(st.st_mode)) return out;
  // One read more than the size, to see the end (or a file that grew).
  std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    // Keeps the length asked for above zero: a read of zero bytes returns 0, which the loop would
    // take for the end of the file. A 10-byte file gets 11 bytes, so its end is seen without
    // growing the buffer.
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before any data came, so the same read is tried again. Any
      // other error drops what was read so far instead of passing on part of a document.
      if (errno == EINTR) continue;
      return out;
    }
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  out.text = base::Trimmed(fileutil::encoding::DecodeToUTF8(bytes));
  // A file that is empty or all white space counts as not read: collectFolder passes over it
  // silently, while an import of it is reported as import_unreadable.
  out.read = !out.text.empty();
  if (out.read) out.real = openedFilePath(fd);
  return out;
}

// The absolute form of path with its links resolved (taken from the opened file when known);
// when that fails, the absolute path if the file's information was obtained, else "". Two names
// of one file are one file.
std::string physicalIdentity(std::string_view path, const confinedRead& got) {
  // The descriptor's own path comes first because it belongs to the file the text was read from,
  // whereas resolving the name again could meet a link changed in the meantime.
  if (!got.real.empty()) return got.real;
  const std::string abs = absolutePath(path);
  if (abs.empty()) return "";
  if (auto real = evalSymlinks(abs)) return *real;
  return got.info ? abs : "";
}

// How an import is named inside the body: relative to its boundary, behind the boundary's base
// name when that is not the first import root.
std::string importDisplayPath(const std::string& full, const std::string& boundary,
                              const std::vector<std::string>& roots) {
  // With first root /h/.kestovan, the import /h/.claude/a.md within boundary /h/.claude is shown
  // as ".claude/a.md", while a file under the first root has no folder prefix. The result is
  // escaped because it lands inside a quoted attribute.
  auto rel = paths::Rel(boundary, full);
  std::string shown = rel ? *rel : full;
  if (!roots.empty() && absolutePath(boundary) != absolutePath(roots.front())) {
    shown = paths::Base(boundary) + "/" + shown;
  }
  return base::EscapeHTML(shown);
}

Diagnostic importDiagnostic(std::string_view code, std::string path, std::string_view file,
                            int64_t line) {
  // The message is built before the return statement, which moves path into the result.
  std::string message;
  if (code == kImportCycle) {
    message =
        fmt::format("instruction import cycle from {} to {}", base::Quote(file), base::Quote(path));
  } else if (code == kImportUnreadable) {
    message = fmt::format("instruction import {} could not be read", base::Quote(path));
  } else {
    message =
        fmt::format("rejected instruction import {} from {}", base::Quote(path), base::Quote(file));
  }
  return {.Code = std::string(code),
          .Path = std::move(path),
          .SourcePath = std::string(file),
          .Line = line,
          .Message = std::move(message)};
}

// A document before de-duplication. The priority decides which of several equal texts survives; it
// does not sort the list.
struct candidate {
  Document doc;
  int priority = 0;
};

// What one folder contributes: the files of names that exist and are not empty.
struct folderSpec {
  std::string dir;
  // The folder that reading must not leave: the workspace root for every project folder, so a link
  // from /w/a to a file in /w is allowed.
  std::string boundary;
  // This pointer and the next are borrowed; what they point to must outlive the collectFolder
  // call.
  const std::vector<std::string>* import_roots;
  boundaryRoots* boundary_roots;
  std::string_view scope;
  int depth;
  int priority;
};

template <size_t N>
void collectFolder(const folderSpec& spec, const std::array<std::string_view, N>& names,
                   std::vector<candidate>& out, std::vector<Diagnostic>& diags) {
  for (std::string_view name : names) {
    std::string path = paths::Join({spec.dir, name});
    confinedRead got =
        readConfinedDocument(path, spec.boundary, kDocumentSymlinkEscape, spec.boundary_roots);
    if (!got.escape.empty()) {
      diags.push_back(
          {.Code = std::string(kDocumentSymlinkEscape),
           .Path = path,
           .Message = fmt::format("rejected instruction document {} outside boundary {}",
                                  base::Quote(path), base::Quote(spec.boundary))});
      continue;
    }
    // A missing or blank file is the normal case and leaves no diagnostic.
    if (!got.read) continue;
    // Fresh for each document, so a file imported by two documents is expanded in both; the
    // duplicate rule works within one document.
    importState state{.diagnostics = &diags, .roots = spec.boundary_roots};
    // The document itself counts as being expanded, so an import that leads back to it is a cycle
    // even though no import line opened it.
    if (std::string self = physicalIdentity(path, got); !self.empty()) {
      state.expanding.insert(std::move(self));
    }
    std::string body = resolveDocumentImports(got.text, path, *spec.import_roots, 0, state);
    out.push_back({.doc = {.Path = std::move(path),
                           .Scope = std::string(spec.scope),
                           .Directory = spec.dir,
                           .Body = std::move(body),
                           .Imports = std::move(state.imports),
                           .Depth = spec.depth},
                   .priority = spec.priority});
  }
}

}  // namespace

std::optional<std::string> localRel(std::string_view base, std::string_view path) {
  // Compares names without following links. A path equal to base yields ".", and a name that
  // merely begins with two dots, such as "..notes", is still inside, which is why the test looks
  // for "../" with its slash.
  auto rel = paths::Rel(base, path);
  if (!rel || rel->empty() || paths::IsAbs(*rel) || *rel == ".." || rel->starts_with("../")) {
    return std::nullopt;
  }
  return *rel;
}

std::string absolutePath(std::string_view path) {
  // A blank path yields "" and not the working folder, so callers can tell "not given" apart.
  // Resolve relies on this to pick its defaults.
  if (base::TrimSpace(path).empty()) return "";
  auto abs = paths::Abs(path);
  return abs ? *abs : paths::CleanPath(path);
}

std::string realDirectory(std::string_view path) {
  if (auto real = evalSymlinks(std::string(path))) return *real;
  return absolutePath(path);
}

// A comparison of names that follows no links; where links matter, the caller passes resolved
// paths. A path is within itself, and /w2 is not within /w, since its relative form is "../w2".
bool pathWithin(std::string_view path, std::string_view root) {
  const std::string p = absolutePath(path), r = absolutePath(root);
  if (p.empty() || r.empty()) return false;
  auto rel = paths::Rel(r, p);
  return rel && *rel != ".." && !rel->starts_with("../");
}

std::string nearestGitRoot(std::string_view path) {
  std::string dir = absolutePath(path);
  if (dir.empty()) return "";
  for (;;) {
    struct stat st;
    // lstat accepts an entry of any kind, be it a folder, a plain file or a link whose target is
    // gone.
    if (::lstat(paths::Join({dir, ".git"}).c_str(), &st) == 0) return dir;
    std::string parent = paths::Dir(dir);
    // The parent of the top folder is that folder itself, which ends the climb.
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

// The index of a folder in the result is its depth, which Resolve uses directly: root /w and
// target /w/a/b give /w, /w/a, /w/a/b. A target outside the root gives the root alone.
std::vector<std::string> directoryChain(std::string_view root, std::string_view target) {
  std::vector<std::string> chain{std::string(root)};
  if (!pathWithin(target, root)) return chain;
  auto rel = paths::Rel(absolutePath(root), absolutePath(target));
  if (!rel || *rel == ".") return chain;
  std::string current(root);
  size_t start = 0;
  for (;;) {
    const size_t slash = rel->find('/', start);
    const std::string_view elem = std::string_view(*rel).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!elem.empty() && elem != ".") {
      current = paths::Join({current, elem});
      chain.push_back(current);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return chain;
}

std::vector<std::string> userInstructionImportRoots(std::string_view user_dir) {
  // The user directory must stay first: importBoundaryForPath takes the first root that matches,
  // and importDisplayPath leaves the folder name out for the first root.
  std::vector<std::string> roots{absolutePath(user_dir)};
  const std::string home = paths::userHomeDir();
  if (!base::TrimSpace(home).empty()) {
    for (std::string_view folder : {".kestovan", ".agents", ".agent", ".claude"}) {
      roots.push_back(absolutePath(paths::Join({home, folder})));
    }
  }
  std::vector<std::string> out;
  for (std::string& root : roots) {
    // The user directory is often one of the folders under home and would otherwise be listed
    // twice.
    if (root.empty() || std::find(out.begin(), out.end(), root) != out.end()) continue;
    out.push_back(std::move(root));
  }
  return out;
}

const boundaryRoots::entry& boundaryRoots::Get(std::string_view boundary) {
  auto it = entries_.find(boundary);
  // Each boundary is resolved and opened once per cache. An entry whose folder could not be opened
  // is kept as well, without a root, so the attempt is not repeated for every file name.
  if (it == entries_.end()) {
    entry e{.real = realDirectory(boundary)};
    e.root = fileutil::ConfinedRoot::Open(e.real);
    it = entries_.emplace(std::string(boundary), std::move(e)).first;
  }
  return it->second;
}

// Three outcomes are possible: text with read set, an escape code when the name leads outside, or
// neither when there is nothing usable. Callers test escape first, since read is unset in both of
// the last two.
confinedRead readConfinedDocument(std::string_view path, std::string_view boundary,
                                  std::string_view escape_code, boundaryRoots* roots) {
  // Stands in when the caller brings no cache. It is declared at function level because b refers
  // into it until the return.
  boundaryRoots own;
  const boundaryRoots::entry& b = (roots != nullptr ? roots : &own)->Get(boundary);
  if (!b.root) return {};
  const std::string abs = absolutePath(path);
  // When the boundary is itself reached through a link, this test fails for its own files: with /w
  // linking to /data/w, /w/A.md is not under /data/w by name. The second half then resolves it to
  // /data/w/A.md and opens "A.md".
  if (auto rel = localRel(b.real, abs)) {
    const fileutil::Fd fd = b.root->OpenFile(*rel);
    if (fd) return readOpenedDocument(fd);
    // Resolved beneath the boundary, a missing element: resolving the links of the same name
    // cannot succeed either. (A link leading outside fails with another error.)
    if (errno == ENOENT) return {};
  }
  // The name leads outside (or cannot be opened beneath the boundary by itself): judge it by
  // where its links lead.
  const std::optional<std::string> resolved = evalSymlinks(abs);
  // A broken or looping link has no place to be judged by, so it counts as unreadable and not as
  // an escape.
  if (!resolved) return {};
  if (pathWithin(*resolved, b.real)) {
    if (auto rel = localRel(b.real, *resolved)) {
      // Opened through the root handle once more, not by the resolved path, so that the boundary
      // also holds if the disk changed since the links were resolved.
      fileutil::Fd fd = b.root->OpenFile(*rel);
      return fd ? readOpenedDocument(fd) : confinedRead{};
    }
  }
  return {.escape = std::string(escape_code)};
}

std::optional<std::string> parseImportTarget(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.size() < 2 || line.front() != '@') return std::nullopt;
  // An import must be the whole line, so "@docs/a.md" counts and "@docs/a.md for details" stays
  // text.
  if (line.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  std::string_view target = line.substr(1);
  // Without a separator or a dot the word is taken for a mention: "@alice" stays text, "@notes.md"
  // is an import.
  if (target.find_first_of("/\\.") == std::string_view::npos) return std::nullopt;
  return std::string(target);
}

std::string importBoundaryForPath(std::string_view path, const std::vector<std::string>& roots) {
  // The first matching root wins, so the order of the roots decides the boundary when one lies
  // within another.
  for (const std::string& root : roots) {
    if (pathWithin(path, root)) return absolutePath(root);
  }
  return "";
}

confinedImport confinedImportPath(std::string_view target, std::string_view dir,
                                  const std::vector<std::string>& roots,
                                  boundaryRoots* boundaries) {
  std::string path(target);
  if (target.starts_with('~')) {
    // The home folder is meant by "~" alone or before a separator; a form such as "~name/a.md" is
    // refused, not looked up.
    if (target != "~" && !target.starts_with("~/") && !target.starts_with("~\\")) {
      return {.code = std::string(kImportOutsideSource)};
    }
    const std::string home = paths::userHomeDir();
    if (base::TrimSpace(home).empty()) return {.code = std::string(kImportOutsideSource)};
    std::string_view rest = target.substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    path = paths::Join({home, rest});
  }
  // The host's separator is "/": nothing to convert.
  path = paths::CleanPath(path);
  // Relative imports start from the folder of the importing file, not from the workspace root:
  // "../b.md" in /w/a/x.md means /w/b.md, which is still within root /w.
  if (!paths::IsAbs(path)) path = paths::Join({dir, path});
  path = absolutePath(path);
  std::string boundary = importBoundaryForPath(path, roots);
  if (boundary.empty()) return {.code = std::string(kImportOutsideSource)};
  // The name was inside a root, but its links may lead out, so the resolved path is held against
  // the resolved boundary. A file that cannot be resolved passes here and is reported as
  // import_unreadable once reading fails.
  if (auto resolved = evalSymlinks(path);
      resolved && !pathWithin(*resolved, boundaries != nullptr ? boundaries->Get(boundary).real
                                                               : realDirectory(boundary))) {
    return {.code = std::string(kImportSymlinkEscape)};
  }
  return {.path = std::move(path), .boundary = std::move(boundary)};
}

// Works depth first: an import's own imports are expanded before its text is placed in the
// importer. The state is shared by the whole recursion for one document, while depth is counted
// separately on each branch.
std::string resolveDocumentImports(std::string_view text, std::string_view file,
                                   const std::vector<std::string>& roots, int depth,
                                   importState& state) {
  // The document runs at depth 0 and its direct imports at 1, so a file at depth 5 is returned as
  // it stands, with its "@" lines unexpanded.
  if (depth >= kMaxImportDepth) return std::string(text);
  const std::string dir = paths::Dir(file);
  std::string out;
  out.reserve(text.size());
  forEachLine(text, [&](std::string_view line, int64_t line_no) {
    // Line breaks go between lines, not after them, so the result gains no newline at its end.
    if (line_no > 1) out += '\n';
    // The order of the tests below matters: a file is read only after its name was accepted, and
    // it is identified only once read. The variables declared in the conditions stay in scope down
    // the chain, and the last branch uses imp, got and id.
    std::optional<std::string> target = parseImportTarget(line);
    if (!target) {
      out += line;
    } else if (confinedImport imp = confinedImportPath(*target, dir, roots, state.roots);
               !imp.code.empty()) {
      state.diagnostics->push_back(importDiagnostic(imp.code, *target, file, line_no));
      out += fmt::format("{}  <!-- rejected: {} -->", line, imp.code);
    } else if (confinedRead got =
                   readConfinedDocument(imp.path, imp.boundary, kImportSymlinkEscape, state.roots);
               !got.escape.empty()) {
      state.diagnostics->push_back(importDiagnostic(got.escape, imp.path, file, line_no));
      out += fmt::format("{}  <!-- rejected: {} -->", line, got.escape);
    } else if (!got.read) {
      state.diagnostics->push_back(importDiagnostic(kImportUnreadable, imp.path, file, line_no));
      // Left without a marker, since a line that looks like an import may be ordinary text; the
      // diagnostic alone records the failure.
      out += line;
    } else if (std::string id = physicalIdentity(imp.path, got); state.expanding.contains(id)) {
      state.diagnostics->push_back(importDiagnostic(kImportCycle, imp.path, file, line_no));
      out += fmt::format("{}  <!-- skipped: import cycle -->", line);
    } else if (state.done.contains(id)) {
      // A repeat is harmless and gets no diagnostic. If a document imports B and C and both import
      // D, the text of D stands within B, and C carries this marker.
      out += fmt::format("{}  <!-- skipped: duplicate import -->", line);
    } else {
      // An identity is in expanding while its file is open further up the recursion, and moves to
      // done afterwards. Leaving it in expanding would report a later, harmless repeat as a cycle.
      state.expanding.insert(id);
      const std::string expanded =
          resolveDocumentImports(got.text, imp.path, roots, depth + 1, state);
      state.expanding.erase(id);
      state.done.insert(std::move(id));
      // Recorded after the recursive call, which puts the files this one imports ahead of it in
      // the list.
      state.imports.push_back({.Path = imp.path, .SourcePath = std::string(file)});
      out += fmt::format("<instruction-import path=\"{}\">\n{}\n</instruction-import>",
                         importDisplayPath(imp.path, imp.boundary, roots), expanded);
    }
  });
  return out;
}

Resolution Resolve(std::string_view workspace_root, std::string_view target_in,
                   std::string_view user_dir_in) {
  Resolution res;
  std::string target = absolutePath(target_in);
  if (target.empty()) target = absolutePath(".");
  std::string root = absolutePath(workspace_root);
  // The target has to be settled first, because the search for a root starts from it.
  if (root.empty()) root = nearestGitRoot(target);
  if (root.empty()) root = target;
  if (!pathWithin(target, root)) {
    res.Diagnostics.push_back(
        {.Code = std::string(kTargetOutsideWorkspace),
         .Path = target,
         .Message = fmt::format("instruction target {} is outside workspace {}",
                                base::Quote(target), base::Quote(root))});
    target = root;
  }

  std::vector<candidate> candidates;
  boundaryRoots boundaries;
  // The user's documents are collected before the project's, which places the most general
  // guidance at the front of the list.
  if (const std::string user_dir = absolutePath(user_dir_in); !user_dir.empty()) {
    const std::vector<std::string> user_roots = userInstructionImportRoots(user_dir);
    collectFolder({.dir = user_dir,
                   .boundary = user_dir,
                   .import_roots = &user_roots,
                   .boundary_roots = &boundaries,
                   .scope = kScopeUser,
                   .depth = -1,
                   .priority = 0},
                  kStandingFiles, candidates, res.Diagnostics);
  }
  // Project documents may import from the workspace root alone; the folders under the user's home
  // are import roots for user documents only.
  const std::vector<std::string> project_roots{root};
  const std::vector<std::string> chain = directoryChain(root, target);
  for (size_t i = 0; i < chain.size(); ++i) {
    const int depth = static_cast<int>(i);
    // Priorities rise by two per level, with local files one above the standing files beside them:
    // 10 and 11 in the root, 12 and 13 one level down. A deeper standing file thus outranks a
    // local file above it.
    folderSpec spec{.dir = chain[i],
                    .boundary = root,
                    .import_roots = &project_roots,
                    .boundary_roots = &boundaries,
                    .scope = i == 0 ? kScopeProject : kScopeAncestor,
                    .depth = depth,
                    .priority = 10 + 2 * depth};
    collectFolder(spec, kStandingFiles, candidates, res.Diagnostics);
    spec.scope = kScopeLocal;
    spec.priority = 11 + 2 * depth;
    collectFolder(spec, kLocalFiles, candidates, res.Diagnostics);
  }

  // One document per distinct text: the first of the highest priority holds it.
  std::map<std::string, size_t> holder;  // body digest -> candidate index
  std::vector<bool> holds(candidates.size(), false);
  for (size_t i = 0; i < candidates.size(); ++i) {
    // The digest covers the body after import expansion, so two files with different import lines
    // still count as equal if their expanded texts match.
    auto [it, fresh] = holder.try_emplace(base::Sha256Hex(candidates[i].doc.Body), i);
    if (fresh) {
      holds[i] = true;
    } else if (candidates[i].priority > candidates[it->second].priority) {
      // The comparison is strict, so a tie leaves the earlier candidate in place. The same text in
      // /w/AGENTS.md (10) and /w/a/AGENTS.md (12) is kept for the deeper folder, while equal
      // AGENTS.md and CLAUDE.md files in /w keep AGENTS.md.
      holds[it->second] = false;
      holds[i] = true;
      it->second = i;
    }
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!holds[i]) continue;
    // Numbered after the duplicates are gone, so Order has no gaps and equals the index in
    // Documents. Diagnostics raised by a dropped candidate remain in the result.
    candidates[i].doc.Order = static_cast<int>(res.Documents.size());
    res.Documents.push_back(std::move(candidates[i].doc));
  }
  return res;
}

}  // namespace kestovan::instruction
