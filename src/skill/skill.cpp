/*
 * Turns a Markdown skill file into a Skill. parseSkillFileGuarded drives the work: it reads and
 * splits the text, passes header values through small parsers that mostly replace unknown words
 * with a default, and extends the body from the folders beside a "SKILL.md". A file that cannot be
 * read, or lacks a marker where one is required, yields nothing; other defects still give a Skill.
 * The unguarded forms are the guarded ones with a null LinkGuard. adaptClaudeAgent is a separate
 * step on a Skill that already exists.
 */
#include "skill/skill.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/format.h"
#include "config/tables.h"
#include "fileutil/encoding/encoding.h"
#include "paths/paths.h"
#include "skill/walk.h"

namespace kestovan::skill {

namespace skill_detail {

// Keys whose non-blank value, or whose mere line in the raw header, marks a Markdown file of a
// ".claude" skill folder as a skill ("tools" is not one).
constexpr std::array<std::string_view, 18> kMarkerKeys = {"description",
                                                          "name",
                                                          "runas",
                                                          "context",
                                                          "agent",
                                                          "allowed-tools",
                                                          "model",
                                                          "effort",
                                                          "read-only",
                                                          "triggers",
                                                          "negative-triggers",
                                                          "auto-use",
                                                          "needs-fresh-data",
                                                          "cost",
                                                          "color",
                                                          "invocation",
                                                          "requires",
                                                          "profiles"};

// Lower-case, because parseProfilesFrontmatter lowers each item before looking it up here.
constexpr std::array<std::string_view, 3> kProfiles = {"economy", "balanced", "delivery"};

// A missing key and an empty value look the same to the caller. The view points into the map, so
// the fields must outlive it.
std::string_view fieldValue(const frontmatter::Fields& fields, std::string_view key) {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string_view() : std::string_view(it->second);
}

// The value of the first key whose value is not blank.
std::string_view firstNonEmptySkillValue(const frontmatter::Fields& fields,
                                         std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string_view v = fieldValue(fields, key);
    // The blank test trims, but the value is returned untrimmed. The first hit wins and nothing is
    // merged: with a blank "allowed-tools" and "tools: Read" the result is "Read".
    if (!base::TrimSpace(v).empty()) return v;
  }
  return {};
}

// Folds ASCII letters only. Comparing sizes first spares the two lowered copies when the lengths
// differ.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// The extension of a file name: from its last "." on; empty without one.
std::string_view fileExt(std::string_view name) {
  // "a.tar.gz" gives ".gz" and "run" gives nothing, but ".sh" gives ".sh": a leading dot counts
  // like any other, so callers must deal with hidden files themselves.
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The empty first entry admits files without an extension, such as "build". "run." has the
// extension "." and is not admitted.
bool isScriptExt(std::string_view ext) {
  static constexpr std::array<std::string_view, 9> kExts = {"",    ".js", ".pl",  ".py", ".rb",
                                                            ".sh", ".ts", ".php", ".ps1"};
  const std::string lower = base::ToLowerASCII(ext);
  return std::find(kExts.begin(), kExts.end(), lower) != kExts.end();
}

// One leading U+FEFF removed. CR LF pairs are left to the front-matter reader, which takes each as
// one line feed: taking them here as well would eat the CR of a body's own CR LF.
std::string normalizeSkillText(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

// stat follows symbolic links, so a link to a regular file passes.
bool statIsRegular(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The non-directory entries of a skill's side folder, under the guard.
std::vector<DirEntry> sideFolderFiles(const std::string& folder, const LinkGuard* guard) {
  // Most skills have no such folder: listing first makes a missing one cost one failed open
  // instead of the guard's walk of the path. Nothing listed is used before the guard allows it.
  auto entries = listDir(folder);
  // A folder that cannot be listed is treated like one without files, so the skill still loads.
  if (!entries) return {};
  if (guard != nullptr && !guard->allowsIfLink(folder)) return {};
  std::vector<DirEntry> out;
  for (DirEntry& e : *entries) {
    // Only entries the listing marks as directories are dropped here; whether the rest are regular
    // files is left to the caller.
    if (e.type == DirEntry::Type::kDirectory) continue;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace skill_detail

// A non-blank SlashPrefix wins over Plugin, and without either the plain name is used: Plugin
// "acme" and Name "lint" give "acme:lint".
std::string Skill::SlashName() const {
  std::string_view prefix = base::TrimSpace(SlashPrefix);
  if (prefix.empty()) prefix = base::TrimSpace(Plugin);
  if (prefix.empty()) return Name;
  return std::string(prefix) + ":" + Name;
}

bool IsValidName(std::string_view name) { return config::IsSkillName(name); }

std::vector<std::string> parseCSVFrontmatter(std::string_view value) {
  return frontmatter::ListItems(value);
}

// "Prefer " becomes "prefer"; an unknown word becomes empty, so it reads the same as a missing
// key.
std::string parseAutoUse(std::string_view value) {
  std::string v = base::LowerTrimmed(value);
  if (v == "off" || v == "prefer" || v == "require" || v == "suggest") return v;
  return "";
}

// Returns known profiles first and unknown ones second, each in file order. "Economy, economy,
// fast" gives {"economy"} and {"fast"}.
std::pair<std::vector<std::string>, std::vector<std::string>> parseProfilesFrontmatter(
    std::string_view value) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  std::vector<std::string> seen;
  for (const std::string& item : parseCSVFrontmatter(value)) {
    std::string p = base::LowerTrimmed(item);
    if (p.empty() || std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    // Recorded for both lists alike, so a repeated unknown profile is reported once. The copy has
    // to be made before p is moved below.
    seen.push_back(p);
    const auto& known = skill_detail::kProfiles;
    if (std::find(known.begin(), known.end(), p) != known.end()) {
      out.first.push_back(std::move(p));
    } else {
      out.second.push_back(std::move(p));
    }
  }
  return out;
}

// Everything outside these four words is false, an empty value and "y" included.
bool parseBoolFrontmatter(std::string_view value) {
  std::string v = base::LowerTrimmed(value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string parseCost(std::string_view value) {
  std::string v = base::LowerTrimmed(value);
  if (v == "low" || v == "medium" || v == "high") return v;
  return "";
}

// Yields one of two values, never an empty one: " Manual " is manual, and a missing or misspelled
// value is automatic.
std::string parseInvocation(std::string_view value) {
  return std::string(skill_detail::equalFold(base::TrimSpace(value), kInvocationManual)
                         ? kInvocationManual
                         : kInvocationAuto);
}

// Any one of the three keys is enough. "runas" is compared with its letter case and the other two
// are not, so "runAs: Subagent" stays inline while "context: Fork" makes a subagent.
RunAs parseRunAs(std::string_view runas, std::string_view context, std::string_view agent) {
  if (base::TrimSpace(runas) == kRunAsSubagent ||
      skill_detail::equalFold(base::TrimSpace(context), "fork") ||
      !base::TrimSpace(agent).empty()) {
    return RunAs(kRunAsSubagent);
  }
  return RunAs(kRunAsInline);
}

// Looks names up without letter case and keeps unknown ones as spelled. Repeats are dropped after
// the mapping, so {"Read", "read_file", "Foo"} gives {"read_file", "Foo"}.
std::vector<std::string> mapClaudeAgentTools(const std::vector<std::string>& tools) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kMap = {{
      {"read", "read_file"},
      {"write", "write_file"},
      {"edit", "edit_file"},
      {"bash", "bash"},
      {"grep", "grep"},
      {"glob", "glob"},
      {"ls", "ls"},
      {"webfetch", "web_fetch"},
      {"websearch", "web_search"},
  }};
  std::vector<std::string> out;
  for (const std::string& tool : tools) {
    std::string name = base::Trimmed(tool);
    if (name.empty()) continue;
    const std::string lower = base::ToLowerASCII(name);
    for (const auto& [claude, ours] : kMap) {
      if (lower == claude) {
        name = ours;
        break;
      }
    }
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

bool isClaudeModelAlias(std::string_view model) {
  std::string v = base::LowerTrimmed(model);
  return v == "opus" || v == "haiku" || v == "sonnet" || v == "inherit";
}

// Overrides whatever the file said about running and invocation. The model is cleared only if it
// is one of the aliases; any other model name stays.
void adaptClaudeAgent(Skill& s) {
  s.RunAs = kRunAsSubagent;
  s.Invocation = kInvocationManual;
  s.AllowedTools = mapClaudeAgentTools(s.AllowedTools);
  if (isClaudeModelAlias(s.Model)) s.Model.clear();
}

bool isSkillMarkerFrontmatterKey(std::string_view key) {
  const auto& keys = skill_detail::kMarkerKeys;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Finds marker keys by their mere presence, so a bare "name:" counts although its value is blank.
// The first line must be "---" and a second one must close the header, otherwise the answer is
// false.
bool frontmatterHasSkillMarkerKey(std::string_view text) {
  size_t pos = 0;
  auto nextLine = [&](std::string_view& line) {
    // The test is ">" and not ">=" so that the empty line after a final line feed is still
    // delivered. For "a\n" the calls give "a", then "", and then pos is 3 with a size of 2, which
    // ends the walk.
    if (pos > text.size()) return false;
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string_view line;
  if (!nextLine(line) || base::TrimSpace(line) != "---") return false;
  std::vector<std::string_view> header;
  bool closed = false;
  while (nextLine(line)) {
    if (base::TrimSpace(line) == "---") {
      closed = true;
      break;
    }
    // Lines are collected first and examined only after the closing "---" is found, since text
    // after an unclosed "---" is not a header.
    header.push_back(line);
  }
  if (!closed) return false;
  for (std::string_view l : header) {
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    if (isSkillMarkerFrontmatterKey(base::LowerTrimmed(l.substr(0, colon)))) return true;
  }
  return false;
}

// The parsed values are tried first; the raw header is scanned only if they are all blank, to
// catch keys written without a value.
bool hasSkillMarker(std::string_view text, const frontmatter::Fields& fields) {
  for (std::string_view key : skill_detail::kMarkerKeys) {
    if (!base::TrimSpace(skill_detail::fieldValue(fields, key)).empty()) return true;
  }
  return frontmatterHasSkillMarkerKey(text);
}

// The guarded forms, used by discovery under project roots.
std::string loadBodyWithReferencesGuarded(const std::string& path, std::string body,
                                          const LinkGuard* guard) {
  if (paths::Base(path) != "SKILL.md") return body;
  const std::string folder = paths::Join({paths::Dir(path), "references"});
  std::vector<std::string> names;
  for (const DirEntry& e : skill_detail::sideFolderFiles(folder, guard)) {
    if (!skill_detail::equalFold(skill_detail::fileExt(e.name), ".md")) continue;
    // Only regular files are read: a pipe or device would block or never end.
    if (e.type != DirEntry::Type::kRegular && !skill_detail::statIsRegular(folder + "/" + e.name)) {
      continue;
    }
    names.push_back(e.name);
  }
  // Adds one "## Reference" section per file, in the order of the listing. A file that is refused
  // by the guard, unreadable or blank is skipped before its heading is written, so no heading
  // stands without text.
  for (const std::string& name : names) {
    const std::string file = folder + "/" + name;
    // Allowing the folder says nothing about a link inside it, so each file is checked again
    // before it is opened.
    if (guard != nullptr && !guard->allowsIfLink(file)) continue;
    auto content = fileutil::encoding::ReadFileUTF8(file);
    if (!content) continue;
    std::string_view trimmed = base::TrimSpace(*content);
    if (trimmed.empty()) continue;
    body += "\n\n## Reference: ";
    // The filter above let only names ending in ".md" through, in either letter case, so three
    // characters can be cut: "api.md" becomes "api".
    body += std::string_view(name).substr(0, name.size() - 3);
    body += "\n\n";
    body += trimmed;
  }
  return body;
}

// Lists the scripts by path for the model to run. Their content is not read here, so the
// regular-file test of the references has no counterpart.
std::string loadBodyWithScriptsGuarded(const std::string& path, std::string body,
                                       const LinkGuard* guard) {
  if (paths::Base(path) != "SKILL.md") return body;
  const std::string folder = paths::Join({paths::Dir(path), "scripts"});
  std::vector<std::string> names;
  for (const DirEntry& e : skill_detail::sideFolderFiles(folder, guard)) {
    // The dot test is needed beside the extension test: a hidden file named ".sh" has the
    // extension ".sh" and would otherwise be listed.
    if (e.name.starts_with(".") || !skill_detail::isScriptExt(skill_detail::fileExt(e.name))) {
      continue;
    }
    names.push_back(e.name);
  }
  // Returning here keeps the heading and its instruction out of a body that has no script to list.
  if (names.empty()) return body;
  body +=
      "\n\n## Scripts\n\nRun a listed script with bash using the exact path shown below; quote "
      "the path if it contains spaces.\n\n";
  for (const std::string& name : names) {
    body += "- `";
    body += paths::Join({folder, name});
    body += "`\n";
  }
  return body;
}

std::string loadBodyWithReferences(const std::string& path, std::string body) {
  return loadBodyWithReferencesGuarded(path, std::move(body), nullptr);
}

std::string loadBodyWithScripts(const std::string& path, std::string body) {
  return loadBodyWithScriptsGuarded(path, std::move(body), nullptr);
}

std::optional<Skill> parseSkillFileGuarded(const std::string& path, std::string_view default_name,
                                           const Scope& scope, bool require_marker,
                                           const WarningWriter& warn, const LinkGuard* guard) {
  auto raw = fileutil::encoding::ReadFileUTF8(path);
  if (!raw) return std::nullopt;
  const std::string text = skill_detail::normalizeSkillText(std::move(*raw));
  frontmatter::SplitResult split = frontmatter::Split(text);
  const frontmatter::Fields& f = split.fields;
  // Comes before the Skill is filled and before the warning below, so an ordinary Markdown file
  // without a marker is passed over silently.
  if (require_marker && !hasSkillMarker(text, f)) return std::nullopt;

  using skill_detail::fieldValue;
  Skill s;
  std::string_view name = fieldValue(f, "name");
  // An invalid name, such as one with spaces, is replaced by the caller's default without a
  // warning. The value is not trimmed before the check.
  s.Name = IsValidName(name) ? std::string(name) : std::string(default_name);
  s.Description = base::Trimmed(fieldValue(f, "description"));
  // The warning quotes the name, so the name has to be settled first. The skill is still returned.
  if (s.Description.empty()) {
    writeWarning(warn, fmt::format("warning: skill {} at {} has no description: — it will load "
                                   "but won't appear in the skills index\n",
                                   base::Quote(s.Name), path));
  }
  // The inner call runs first, so references follow the body and the script list comes last.
  // Trimming applies to the file's own body, before the sections are added.
  s.Body = loadBodyWithScriptsGuarded(
      path, loadBodyWithReferencesGuarded(path, base::Trimmed(split.body), guard), guard);
  s.Scope = scope;
  s.Path = path;
  // "tools" is consulted only when "allowed-tools" is blank or missing; the two lists are not
  // joined.
  s.AllowedTools =
      parseCSVFrontmatter(skill_detail::firstNonEmptySkillValue(f, {"allowed-tools", "tools"}));
  s.RunAs = parseRunAs(fieldValue(f, "runas"), fieldValue(f, "context"), fieldValue(f, "agent"));
  s.Model = base::Trimmed(fieldValue(f, "model"));
  s.Effort = base::Trimmed(fieldValue(f, "effort"));
  s.ReadOnly = parseBoolFrontmatter(fieldValue(f, "read-only"));
  s.Color = base::Trimmed(fieldValue(f, "color"));
  s.Invocation = parseInvocation(fieldValue(f, "invocation"));
  s.Triggers = parseCSVFrontmatter(fieldValue(f, "triggers"));
  s.NegativeTriggers = parseCSVFrontmatter(fieldValue(f, "negative-triggers"));
  s.AutoUse = parseAutoUse(fieldValue(f, "auto-use"));
  s.NeedsFreshData = parseBoolFrontmatter(fieldValue(f, "needs-fresh-data"));
  s.Cost = parseCost(fieldValue(f, "cost"));
  s.Requires = parseCSVFrontmatter(fieldValue(f, "requires"));
  // Unknown profile names are kept apart in InvalidProfiles instead of being dropped, so they can
  // still be reported.
  std::tie(s.Profiles, s.InvalidProfiles) = parseProfilesFrontmatter(fieldValue(f, "profiles"));
  return s;
}

std::optional<Skill> parseSkillFile(const std::string& path, std::string_view default_name,
                                    const Scope& scope, bool require_marker,
                                    const WarningWriter& warn) {
  return parseSkillFileGuarded(path, default_name, scope, require_marker, warn, nullptr);
}

}  // namespace kestovan::skill
