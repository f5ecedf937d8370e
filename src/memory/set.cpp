/*
 * Builds the memory part of a prompt from a snapshot and writes instruction files back to disk.
 * Load fills a Set from the store and the instruction resolver; BackgroundBlock renders its
 * guidance and index, Block adds the documents, and Compose joins the result to a prompt. Writing
 * runs the other way: WriteDoc and AppendDoc both end in writeDocBytes, which refuses a link,
 * makes the folder and hands the bytes to the atomic writer. Neither touches the Set, so its Docs
 * and Index keep showing the state at Load, while DocPath looks at the disk on each call.
 */
#include "memory/set.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/paths.h"

namespace kestovan::memory {

namespace {

constexpr std::string_view kNotesHeading = "## Notes";
constexpr mode_t kDocMode = 0644;
constexpr mode_t kDocDirMode = 0755;

// Names are tried in order and the first that exists wins; fallback is used when none does. It
// need not be the first name: a new shared file becomes AGENTS.md, although KESTOVAN.md is
// preferred when present.
struct docCandidates {
  std::string_view names[3];
  std::string_view fallback;
};
constexpr docCandidates kSharedDocs{{"KESTOVAN.md", "AGENTS.md", "CLAUDE.md"}, "AGENTS.md"};
constexpr docCandidates kLocalDocs{{"KESTOVAN.local.md", "AGENTS.local.md", "CLAUDE.local.md"},
                                   "AGENTS.local.md"};

bool entryExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link counts as present. DocPath then picks that
  // link and the write stops at it, instead of moving on to the next candidate name.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string_view trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

bool setBlank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

base::Error ensureDestinationNotSymlink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file is fine, because the write will create it. Other lstat failures stop the
    // write, since nothing is then known about the entry.
    if (errno == ENOENT) return {};
    return base::ErrnoError("lstat " + path);
  }
  if (S_ISLNK(st.st_mode)) {
    return base::NewError(fmt::format("refusing to write {} through a symlink", base::Quote(path)));
  }
  return {};
}

// Refuses a link at path, creates its folder, and refuses a link again (the folder may have
// been a link that now leads elsewhere).
base::Error prepareDestination(const std::string& path) {
  if (base::Error err = ensureDestinationNotSymlink(path)) return err;
  const std::string dir = paths::Dir(path);
  if (!dir.empty() && dir != ".") {
    if (base::Error err = fileutil::MkdirAll(dir, kDocDirMode)) return err;
  }
  return ensureDestinationNotSymlink(path);
}

base::Error writeDocBytes(const std::string& path, std::string_view data) {
  if (base::Error err = prepareDestination(path)) return err;
  return fileutil::AtomicWriteFile(base::Background(), path, data, kDocMode);
}

// Empty content still gives a file of one newline, and "new\n\n\n" becomes "new\n".
base::Error writeDocFile(const std::string& path, std::string_view content) {
  std::string data(trimTrailingNewlines(content));
  data += '\n';
  return writeDocBytes(path, data);
}

}  // namespace

Set Load(std::string_view cwd, std::string_view user_dir) {
  Set set;
  // StoreFor and Resolve below use this value, so an empty cwd has to become "." first.
  set.CWD = cwd.empty() ? "." : std::string(cwd);
  set.UserDir = std::string(user_dir);
  // An empty user_dir gives a Store without folders, which leaves the guidance and the index
  // empty.
  set.Store = StoreFor(set.UserDir, set.CWD);
  instruction::Resolution res = instruction::Resolve("", set.CWD, set.UserDir);
  set.Docs = std::move(res.Documents);
  set.InstructionDiagnostics = std::move(res.Diagnostics);
  set.GlobalGuidance = set.Store.globalGuidanceForProject();
  set.Index = set.Store.Index();
  return set;
}

std::string Set::DocPath(std::string_view scope) const {
  std::string_view dir = CWD;
  const docCandidates* names = &kSharedDocs;
  if (scope == "user") {
    if (UserDir.empty()) return "";
    dir = UserDir;
  } else if (scope == "local") {
    names = &kLocalDocs;
  }
  for (std::string_view name : names->names) {
    std::string path = paths::Join({dir, name});
    if (entryExists(path)) return path;
  }
  return paths::Join({dir, names->fallback});
}

bool Set::Empty() const { return Docs.empty() && GlobalGuidance.empty() && setBlank(Index); }

base::Result<std::string> Set::WriteDoc(std::string_view path, std::string_view content) const {
  if (setBlank(path)) return base::Fail(base::NewError("no path given"));
  const std::string target = absOf(path);
  bool allowed = false;
  for (std::string_view scope : {"user", "project", "local"}) {
    const std::string p = DocPath(scope);
    // Both sides are compared in absolute form, so ws/./AGENTS.md matches ws/AGENTS.md. The empty
    // DocPath of a missing user folder names no file and is left out.
    if (!p.empty() && absOf(p) == target) allowed = true;
  }
  // A loaded document stays writable even when DocPath now picks another file for its scope.
  for (const auto& doc : Docs) {
    if (absOf(doc.Path) == target) allowed = true;
  }
  if (!allowed) {
    return base::Fail(base::NewError(
        fmt::format("refusing to write {}: not a recognized memory file", base::Quote(path))));
  }
  std::string written(path);
  if (base::Error err = writeDocFile(written, content)) return base::Fail(err);
  return written;
}

std::string Set::BackgroundBlock() const {
  if (GlobalGuidance.empty() && setBlank(Index)) return "";
  std::string out = "# Memory\n\n";
  if (!GlobalGuidance.empty()) {
    out +=
        "## Global preferences and feedback\n\n"
        "Cross-project preferences and working feedback saved in memory. Apply them when "
        "relevant. The current user request and more specific standing instructions take "
        "precedence, and factual details may be stale.\n";
    for (const Memory& m : GlobalGuidance) {
      // An untitled fact named "tab-width" of type "Feedback" is headed "### tab width
      // (global/feedback)". The body is trimmed so that its own outer newlines don't add to the
      // spacing set here.
      out += fmt::format("\n### {} (global/{})\n\n{}\n", displayTitle(m.Title, m.Name),
                         NormalizeType(m.Type), base::TrimUnicodeSpace(m.Body));
    }
  }
  if (!setBlank(Index)) {
    out +=
        "\n## Background memory index\n\n"
        "Facts you saved in earlier sessions. They reflect what was true when written and may "
        "now be stale \u2014 treat them as background, not standing instructions. Read a "
        "relevant linked fact with the `memory` tool, and before acting on one that names a "
        "file, function, or flag, verify it still exists. Save new durable facts with the "
        "`remember` tool; archive ones that turn out wrong with `forget`.\n\n";
    out += base::TrimUnicodeSpace(Index);
  }
  return std::string(base::TrimUnicodeSpace(out));
}

std::string Set::Block() const {
  std::string out = BackgroundBlock();
  std::string instructions = instruction::Block(Docs);
  if (!instructions.empty()) {
    if (!out.empty()) out += "\n\n";
    out += instructions;
  }
  return out;
}

std::string Compose(std::string_view prompt, const Set* set) {
  std::string block = set != nullptr ? set->Block() : "";
  if (block.empty()) return std::string(prompt);
  // A blank prompt is dropped so that the result doesn't open with empty lines. Otherwise
  // "Base.\n\n\n" is cut to "Base." and gets exactly one blank line before the block.
  if (setBlank(prompt)) return block;
  std::string out(trimTrailingNewlines(prompt));
  out += "\n\n";
  out += block;
  return out;
}

base::Error AppendDoc(std::string_view path_in, std::string_view note) {
  const std::string line_text = oneLine(note);
  if (line_text.empty()) return {};
  const std::string path(path_in);
  // Checked before the read, so a link is refused without reading its target; writeDocBytes checks
  // again before the write. A blank note has already returned and leaves no folder behind.
  if (base::Error err = prepareDestination(path)) return err;
  std::string current;
  // The text arrives as UTF-8 and is written back that way, so a UTF-16 file changes its encoding
  // with the first note.
  if (auto text = fileutil::encoding::ReadFileUTF8(path)) {
    current = std::move(*text);
  } else if (base::ErrnoOf(text.error()) != ENOENT) {
    // An existing file that cannot be read is never replaced by a fresh notes file.
    return text.error();
  }
  const std::string line = "- " + line_text;
  std::string next;
  if (setBlank(current)) {
    next = "# Project memory\n\n## Notes\n\n" + line + "\n";
  } else if (current.find(kNotesHeading) == std::string::npos) {
    next = std::string(trimTrailingNewlines(current)) + "\n\n" + std::string(kNotesHeading) +
           "\n\n" + line + "\n";
  } else {
    // The search above matches any substring, so "### Notes" gets here too. The helper wants a
    // whole line equal to the heading and, finding none, puts the note at the end of the text.
    next = detail::insertUnderHeading(current, kNotesHeading, line);
  }
  return writeDocBytes(path, next);
}

namespace detail {

std::string insertUnderHeading(std::string_view text, std::string_view heading,
                               std::string_view line) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The piece after the last newline is kept even when empty; joining then restores the final
      // newline of the text.
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::TrimUnicodeSpace(lines[i]) == heading) {
      at = i;
      break;
    }
  }
  if (at == lines.size()) {
    return std::string(trimTrailingNewlines(text)) + "\n\n" + std::string(line) + "\n";
  }
  // The section ends at the next line starting with "#", whatever its heading level. Stepping back
  // stops at at + 1, so an empty section gets its note directly below the heading.
  size_t pos = at + 1;
  while (pos < lines.size() && !base::TrimUnicodeSpace(lines[pos]).starts_with('#')) ++pos;
  while (pos > at + 1 && base::TrimUnicodeSpace(lines[pos - 1]).empty()) --pos;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pos), line);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace detail

}  // namespace kestovan::memory
