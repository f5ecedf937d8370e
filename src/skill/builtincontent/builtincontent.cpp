/*
 * Turns a flat list of embedded files into parsed skills. All passes the list from EmbeddedTree to
 * AllIn, which sorts it into walk order, picks out the skill files and hands each one to
 * ParseSkillMarkdown. One failure discards the skills already parsed. Tree entries are views, so
 * the bytes behind them must stay alive until AllIn returns.
 */
#include "skill/builtincontent/builtincontent.h"

#include <algorithm>

#include "base/format.h"
#include "paths/paths.h"

namespace kestovan::skill::builtincontent {

namespace builtincontent_detail {

// Orders two tree paths as a walk visits them: part by part, so "a/b" (inside folder "a") comes
// before "a-c" although "-" sorts before "/".
bool walkOrder(std::string_view a, std::string_view b) {
  while (true) {
    size_t ia = a.find('/');
    size_t ib = b.find('/');
    std::string_view pa = a.substr(0, ia);
    std::string_view pb = b.substr(0, ib);
    // For "a/b" and "a-c" the first parts are "a" and "a-c"; the shorter one is a prefix and sorts
    // first, so "/" is never compared with "-".
    if (pa != pb) return pa < pb;
    // Two equal paths both end here and give false, as the strict ordering of std::sort requires.
    if (ia == std::string_view::npos || ib == std::string_view::npos) {
      // The same name: the file before the folder's contents (a tree never has both).
      return ia == std::string_view::npos && ib != std::string_view::npos;
    }
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

std::string lastPart(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A missing key gives the same empty string as an empty value, so callers need only one check.
std::string fieldOf(const frontmatter::Fields& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : base::Trimmed(it->second);
}

}  // namespace builtincontent_detail

std::vector<TreeFile> EmbeddedTree() {
  std::vector<TreeFile> tree;
  for (std::string_view name : detail::SkillTreeFileNames()) {
    tree.push_back({name, detail::SkillTreeFile(name)});
  }
  return tree;
}

base::Result<std::vector<SkillMarkdown>> All() { return AllIn(EmbeddedTree()); }

base::Result<std::vector<SkillMarkdown>> AllIn(std::vector<TreeFile> tree) {
  std::sort(tree.begin(), tree.end(), [](const TreeFile& a, const TreeFile& b) {
    return builtincontent_detail::walkOrder(a.Path, b.Path);
  });
  std::vector<SkillMarkdown> out;
  for (const TreeFile& file : tree) {
    if (base::ToLowerASCII(builtincontent_detail::lastPart(file.Path)) != "skill.md") continue;
    auto parsed = ParseSkillMarkdown(file.Path, file.Data);
    if (!parsed) return base::Fail(parsed.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

base::Result<SkillMarkdown> ParseSkillMarkdown(std::string_view path, std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR, or one as the last byte, stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized.push_back(text[i]);
  }
  // The mark goes before the split, so that the opening "---" is the very start of the text.
  if (normalized.starts_with("\xEF\xBB\xBF")) normalized.erase(0, 3);
  frontmatter::SplitResult split = frontmatter::Split(normalized);

  SkillMarkdown md;
  md.Path = std::string(path);
  md.Name = builtincontent_detail::fieldOf(split.fields, "name");
  if (md.Name.empty()) {
    std::string dir = paths::Dir(path);
    if (dir != "." && dir != "/") md.Name = paths::Base(dir);
  }
  if (md.Name.empty()) return base::Fail(base::Errorf("embedded skill {}: missing name", path));
  md.Description = builtincontent_detail::fieldOf(split.fields, "description");
  md.RunAs = builtincontent_detail::fieldOf(split.fields, "runas");
  md.Context = builtincontent_detail::fieldOf(split.fields, "context");
  md.Agent = builtincontent_detail::fieldOf(split.fields, "agent");
  md.Body = base::Trimmed(split.body);
  // Moved last, because the fieldOf calls above still read these fields.
  md.Frontmatter = std::move(split.fields);
  return md;
}

}  // namespace kestovan::skill::builtincontent
