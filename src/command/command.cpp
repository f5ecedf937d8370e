/*
 * Turns markdown files under a list of roots into named commands and expands argument references
 * in their bodies. Loading and inspecting share one path: a root is made absolute, walkCommands
 * visits its tree in byte order, and parseFile builds a Command whose name comes from the file's
 * path. Roots are taken in the given order and a later file replaces an earlier one of the same
 * name, so order decides which one wins. LoadRoots also merges in plugin commands under qualified
 * names and aliases, while Inspect keeps a record of each file found, including those that lost or
 * failed.
 */
#include "command/command.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "command/text.h"
#include "fileutil/encoding/encoding.h"
#include "frontmatter/frontmatter.h"
#include "paths/paths.h"

namespace kestovan::command {

namespace command_detail {

// `\$(\$|ARGUMENTS|[0-9]+)`: compiled on first use and only read afterwards.
const RE2& argumentReferencePattern() {
  // The digits are taken greedily, so "$12" is one reference to the twelfth argument, not "$1"
  // followed by a 2.
  static const RE2 pattern(R"(\$(\$|ARGUMENTS|[0-9]+))");
  return pattern;
}

// The argument a "$<digits>" reference names, counted from 1; empty for 0 and for numbers past
// the last argument, however many digits they have.
std::string_view positional(std::string_view digits, const std::vector<std::string>& args) {
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  // Leading zeros are gone by now, so "007" means 7 and "0" is empty. Eighteen digits fit a 64-bit
  // size_t, so the sum below cannot wrap, and n is at least 1, which keeps args[n - 1] in range.
  if (digits.empty() || digits.size() > 18) return {};
  size_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<size_t>(c - '0');
  if (n > args.size()) return {};
  return args[n - 1];
}

// unique_ptr skips its deleter for a null pointer, so closedir runs only for a directory that did
// open.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The entry names of dir in byte order; none when it cannot be listed.
std::optional<std::vector<std::string>> listNames(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // readdir promises no order; sorting makes the walk, and with it which duplicate comes last,
  // repeatable for the same tree.
  std::sort(names.begin(), names.end());
  return names;
}

// The real path of path (links resolved), or path itself when that fails.
std::string realPathOr(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) != nullptr) return paths::CleanPath(buf);
  return path;
}

bool hasCommandExtension(std::string_view name) {
  // The length test must come first: on a shorter name size() - 3 would wrap and substr would
  // throw.
  return name.size() >= 3 && base::ToLowerASCII(name.substr(name.size() - 3)) == ".md";
}

// A new visited set for a root: its real path, or the absolute path when it cannot be resolved.
std::set<std::string> visitedFor(const std::string& abs_root) { return {realPathOr(abs_root)}; }

void sortByName(std::vector<Command>& commands) {
  std::sort(commands.begin(), commands.end(),
            [](const Command& a, const Command& b) { return a.Name < b.Name; });
}

// Sort key among candidates of one name: the winner, then the shadowed ones, then errors.
int statusRank(std::string_view status) {
  if (status == CandidateWinner) return 0;
  if (status == CandidateShadowed) return 1;
  return 2;
}

}  // namespace command_detail

// ---- Text helpers -------------------------------------------------------------------------------

std::string_view trimSpace(std::string_view s) {
  // One pass marks the first non-space rune and the end of the last one: "  a b " gives begin 2
  // and end 5, so "a b". The result is a view into s and must not outlive it; blank input gives an
  // empty view.
  size_t begin = 0;
  size_t end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s, i, size);
    if (!base::IsUnicodeSpace(r)) {
      if (!seen) begin = i;
      seen = true;
      end = i + size;
    }
    i += size;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  // npos means no field is open. A run of spaces therefore yields no empty fields, and a field
  // that reaches the end of s is added after the loop. Quotes have no special meaning.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    const bool space = base::IsUnicodeSpace(base::DecodeRune(s, i, size));
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

// ---- Command ------------------------------------------------------------------------------------

std::string Command::Render(const std::vector<std::string>& args) const {
  const RE2& re = command_detail::argumentReferencePattern();
  std::string out;
  out.reserve(Body.size());
  const re2::StringPiece body(Body);
  size_t pos = 0;
  re2::StringPiece m[2];
  // Matching resumes in Body after each reference, never in the output, so a "$1" inside an
  // argument is inserted as it is. With the argument "x", "fix $1 for $$5" becomes "fix x for $5":
  // "$$" is consumed as a pair and the 5 is plain text.
  while (pos < body.size() && re.Match(body, pos, body.size(), RE2::UNANCHORED, m, 2)) {
    const size_t start = static_cast<size_t>(m[0].data() - body.data());
    out.append(Body, pos, start - pos);
    const std::string_view ref(m[1].data(), m[1].size());
    if (ref == "$") {
      out += '$';
    } else if (ref == "ARGUMENTS") {
      for (size_t k = 0; k < args.size(); ++k) {
        if (k > 0) out += ' ';
        out += args[k];
      }
    } else {
      out += command_detail::positional(ref, args);
    }
    pos = start + m[0].size();
  }
  out.append(Body, pos);
  return out;
}

// ---- Naming and reading -------------------------------------------------------------------------

std::string guessName(const std::string& root, const std::string& path) {
  // Subdirectories become name parts: root "/r" and path "/r/git/commit.md" give "git:commit".
  // Without a relative path only the file's base name is used.
  auto rel = paths::Rel(root, path);
  std::string name = rel ? *rel : paths::Base(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.ends_with(".md")) name.resize(name.size() - 3);
  std::replace(name.begin(), name.end(), '/', ':');
  return name;
}

base::Result<Command> parseFile(const std::string& root, const std::string& path) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return base::Fail(text.error());
  std::string normalized;
  normalized.reserve(text->size());
  for (size_t i = 0; i < text->size(); ++i) {
    // Drops the CR of a CRLF pair only; a lone CR stays in the text.
    if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
    normalized += (*text)[i];
  }
  std::string_view content = normalized;
  // The mark has to go before the split, or it would stand in front of the frontmatter's opening
  // line. content is a view, so normalized must stay alive and unchanged until the fields are
  // copied.
  if (content.starts_with(fileutil::encoding::kUTF8BOM)) {
    content.remove_prefix(fileutil::encoding::kUTF8BOM.size());
  }
  frontmatter::SplitResult split = frontmatter::Split(content);
  Command c;
  c.Name = guessName(root, path);
  if (auto it = split.fields.find("description"); it != split.fields.end()) {
    c.Description = it->second;
  }
  if (auto it = split.fields.find("argument-hint"); it != split.fields.end()) {
    c.ArgHint = it->second;
  }
  c.Body = std::string(trimSpace(split.body));
  c.Source = path;
  return c;
}

// ---- Walking ------------------------------------------------------------------------------------

void walkCommands(const std::string& dir, std::set<std::string>& visited,
                  const std::function<void(const std::string& path)>& fn) {
  auto names = command_detail::listNames(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = paths::Join({dir, name});
    struct stat st {};
    // lstat first: a link is judged by its target, and one whose target is gone is skipped.
    if (lstat(path.c_str(), &st) != 0) continue;
    // stat overwrites st with the link's target, so the tests below see a linked directory or file
    // as a plain one.
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The real path is recorded before descending, so a link back to a parent ends there instead
      // of recursing forever, and a directory reachable by two routes is walked once. Files are
      // not tracked this way.
      if (visited.insert(command_detail::realPathOr(path)).second) walkCommands(path, visited, fn);
    } else if (S_ISREG(st.st_mode) && command_detail::hasCommandExtension(name)) {
      fn(path);
    }
  }
}

// ---- Loading ------------------------------------------------------------------------------------

LoadResult Load(const std::vector<std::string>& dirs) {
  std::vector<Root> roots;
  roots.reserve(dirs.size());
  // An empty plugin name makes each root an ordinary one, so no qualified names or aliases arise
  // from this route.
  for (const std::string& d : dirs) roots.push_back(Root{d, ""});
  return LoadRoots(roots);
}

LoadResult LoadRoots(const std::vector<Root>& roots) {
  std::map<std::string, Command> table;
  // Per plugin, its commands by their name inside the plugin's roots.
  std::map<std::string, std::map<std::string, Command>> plugin_tables;
  std::vector<std::string> problems;
  for (const Root& root : roots) {
    auto abs = paths::Abs(root.Path);
    if (!abs) continue;
    const std::string plugin(trimSpace(root.Plugin));
    std::set<std::string> visited = command_detail::visitedFor(*abs);
    walkCommands(*abs, visited, [&](const std::string& path) {
      auto c = parseFile(*abs, path);
      if (!c) {
        // A file that fails to parse is noted and the walk goes on; it does not displace an
        // earlier command of the same name.
        problems.push_back(c.error().Message());
        return;
      }
      c->Plugin = plugin;
      // Plugins get separate tables so that equal names from two plugins, or from a plugin and an
      // ordinary root, do not overwrite each other here.
      auto& dest = plugin.empty() ? table : plugin_tables[plugin];
      dest.insert_or_assign(c->Name, std::move(*c));
    });
  }

  // Plugin commands take "<plugin>:<name>" unless an ordinary command holds it already.
  std::map<std::string, std::vector<const Command*>> by_short;
  for (auto& [plugin, commands] : plugin_tables) {
    for (auto& [name, c] : commands) {
      c.ShortName = name;
      // The pointer stays valid because plugin_tables is not changed after this loop starts, apart
      // from ShortName, and map nodes do not move.
      by_short[name].push_back(&c);
      Command qualified = c;
      qualified.Name = plugin + ":" + name;
      // try_emplace leaves an existing entry alone: an ordinary file "a/lint.md" is already
      // "a:lint" and keeps that name over plugin a's "lint".
      table.try_emplace(qualified.Name, std::move(qualified));
    }
  }
  // A short name that only one plugin command has, and that nothing else holds, gets a hidden
  // bare alias.
  for (const auto& [name, list] : by_short) {
    // If plugins a and b both have "lint", only "a:lint" and "b:lint" exist. If just a has it and
    // the table holds no "lint", the alias "lint" is added. This must run after all qualified
    // names are in, since they count as holders too.
    if (list.size() != 1 || table.contains(name)) continue;
    Command alias = *list.front();
    alias.Hidden = true;
    table.emplace(name, std::move(alias));
  }

  LoadResult out;
  out.commands.reserve(table.size());
  for (auto& [name, c] : table) out.commands.push_back(std::move(c));
  command_detail::sortByName(out.commands);
  if (!problems.empty()) {
    // The error comes along with the commands that did load, so a caller can use both.
    out.err = base::NewError(fmt::format("command load: {}", fmt::join(problems, "; ")));
  }
  return out;
}

// ---- Diagnostics --------------------------------------------------------------------------------

std::string rootStatus(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return errno == ENOENT ? "missing" : "unreadable";
  if (!S_ISDIR(st.st_mode)) return "not-directory";
  // stat succeeds without read permission on the directory itself, so only opening it shows
  // whether it can be listed.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  close(fd);
  return "ok";
}

InspectResult Inspect(const std::vector<std::string>& dirs) {
  InspectResult out;
  std::map<std::string, Command> winners;
  for (const std::string& dir : dirs) {
    auto abs = paths::Abs(dir);
    if (!abs) {
      // With no absolute path to show, the root is reported as it was given.
      out.roots.push_back(RootInfo{dir, "unreadable"});
      continue;
    }
    RootInfo info{*abs, rootStatus(*abs)};
    out.roots.push_back(info);
    if (info.Status != "ok") continue;
    std::set<std::string> visited = command_detail::visitedFor(*abs);
    walkCommands(*abs, visited, [&](const std::string& path) {
      auto c = parseFile(*abs, path);
      Candidate cand;
      cand.Path = path;
      cand.Root = *abs;
      if (!c) {
        cand.Name = guessName(*abs, path);
        cand.Status = CandidateError;
        cand.Error = c.error().Message();
      } else {
        cand.Name = c->Name;
        cand.Description = c->Description;
        // Provisional: each readable file starts as a winner, and the pass after the walk demotes
        // those that a later one replaced.
        cand.Status = CandidateWinner;
        winners.insert_or_assign(c->Name, std::move(*c));
      }
      out.candidates.push_back(std::move(cand));
    });
  }

  // The winner of a name is its last readable candidate; the others it shadows.
  std::map<std::string, size_t> winner_of;
  for (size_t i = 0; i < out.candidates.size(); ++i) {
    // Later indexes overwrite earlier ones, matching insert_or_assign on winners. If "lint" is at
    // 0 and 1, winner_of holds 1, and candidate 0 becomes shadowed with the path of candidate 1.
    if (out.candidates[i].Status != CandidateError) winner_of[out.candidates[i].Name] = i;
  }
  for (size_t i = 0; i < out.candidates.size(); ++i) {
    Candidate& c = out.candidates[i];
    if (c.Status == CandidateError || winner_of[c.Name] == i) continue;
    c.Status = CandidateShadowed;
    c.WinnerPath = out.candidates[winner_of[c.Name]].Path;
  }
  // Sorting has to wait until here because winner_of holds positions in the unsorted list. Being
  // stable, it keeps shadowed entries of one name in walk order.
  std::stable_sort(
      out.candidates.begin(), out.candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.Name != b.Name) return a.Name < b.Name;
        return command_detail::statusRank(a.Status) < command_detail::statusRank(b.Status);
      });
  for (auto& [name, c] : winners) out.winners.push_back(std::move(c));
  command_detail::sortByName(out.winners);
  return out;
}

}  // namespace kestovan::command
