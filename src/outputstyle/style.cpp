/*
 * Gathers output styles from a fixed table and from Markdown files, finds one by name and merges
 * it into a system prompt. Dirs lists the folders from weakest to strongest, and List relies on
 * that order: it puts the built-in styles into a map keyed by lower-cased name, then lets each
 * parsed file overwrite what is there. Resolve searches the result of List, and Apply combines the
 * chosen body with the prompt. The built-in table is the only data kept between calls.
 */
#include "outputstyle/style.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "fileutil/encoding/encoding.h"
#include "frontmatter/frontmatter.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::outputstyle {

namespace {

// Used both to select files and to cut the ending off a file name, so the two uses stay in step.
constexpr std::string_view kStyleExt = ".md";

// The tool folders that hold an "output-styles" folder, weakest first.
constexpr std::string_view kToolFolders[] = {".claude", ".agent", ".agents", ".kestovan"};

// The two true values are KeepCoding and Builtin; the empty string is the path.
OutputStyle builtin(std::string name, std::string description, std::string body) {
  return OutputStyle{std::move(name), std::move(description), std::move(body), true, true, ""};
}

// Storing and looking up must build the key in the same way, or Resolve would miss styles that
// List returns.
std::string styleKey(std::string_view name) { return base::ToLowerUnicode(name); }

// Trimmed and lower-cased before comparing, so " FALSE " counts. Other values, such as "maybe" or
// an empty one, do not.
bool isFalse(std::string_view value) {
  const std::string v = base::ToLowerUnicode(base::TrimUnicodeSpace(value));
  return v == "false" || v == "0" || v == "no" || v == "off";
}

void appendStyleDirs(std::vector<std::string>& out, std::string_view base) {
  for (std::string_view folder : kToolFolders) {
    out.push_back(paths::Join({base, folder, "output-styles"}));
  }
}

// The names of the folder's entries that may be style files, sorted; none when it cannot be
// listed.
std::vector<std::string> styleFileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A folder that cannot be opened sets ec at once and the loop body does not run; a failing
  // increment ends the loop in the same way.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Kept apart from ec, so that an entry whose type cannot be found does not end the listing.
    // Such an entry stays in, and parseFile decides about it.
    std::error_code type_ec;
    if (it->is_directory(type_ec) || !name.ends_with(kStyleExt)) continue;
    names.push_back(std::move(name));
  }
  // An error part-way drops the names already collected, so the result is the full listing or
  // nothing.
  if (ec) return {};
  // Directory order is unspecified. Sorting settles which of two files with the same style name
  // wins: "b.md" is read after "a.md" and replaces it.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

const std::vector<OutputStyle>& BuiltinStyles() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<OutputStyle> styles = {
      builtin("explanatory", "Explain non-obvious implementation choices as you go",
              "Communication style — Explanatory: as you work, surface the reasoning behind "
              "non-obvious choices. After a substantive change, add a short \"## Insight\" note "
              "covering the key trade-off or why an alternative was rejected. Teach the why, not "
              "just the what; keep it brief."),
      builtin("learning", "Collaborate and leave TODO(human) stubs for the user to complete",
              "Communication style — Learning: work collaboratively rather than doing everything. "
              "When a meaningful implementation decision comes up, pause and ask the user to make "
              "the call. For the most instructive pieces, write the surrounding code but leave a "
              "small, clearly-marked `TODO(human)` stub with a one-line description for the user "
              "to implement themselves."),
      builtin("concise", "Terse replies: minimal prose, code and bullets only",
              "Communication style — Concise: keep replies terse. No preamble or postamble, no "
              "restating the request. Prefer code and short bullet points over paragraphs; answer "
              "in the fewest words that are still clear."),
  };
  return styles;
}

std::vector<std::string> Dirs(std::string_view workspace_root) {
  std::vector<std::string> out;
  if (paths::IsolatedHomeDir().empty()) {
    if (const std::string home = paths::userHomeDir(); !home.empty()) appendStyleDirs(out, home);
  }
  // Joining a blank root would give relative paths, which would pick up styles from the process's
  // current folder.
  if (!base::TrimSpace(workspace_root).empty()) appendStyleDirs(out, workspace_root);
  return out;
}

std::optional<OutputStyle> parseFile(const std::string& path) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return std::nullopt;
  frontmatter::SplitResult split = frontmatter::Split(*text);
  OutputStyle style;
  style.Body = std::string(base::TrimUnicodeSpace(split.body));
  // Tested after the front matter has been split off, so a file with only a header is not a style.
  if (style.Body.empty()) return std::nullopt;
  // A missing key and an empty value both come back as an empty string, so "name:" without a value
  // also falls back to the file name.
  const auto field = [&](const char* key) -> std::string {
    auto it = split.fields.find(key);
    return it == split.fields.end() ? std::string() : it->second;
  };
  style.Name = field("name");
  if (style.Name.empty()) {
    const std::string file = std::filesystem::path(path).filename().string();
    // "Terse.md" has 8 characters and the ending 3, which leaves "Terse". The ending is not
    // checked here; List passes only names that have it.
    style.Name = file.substr(0, file.size() - kStyleExt.size());
  }
  style.Description = field("description");
  // Without this key, KeepCoding keeps its default of true.
  if (auto keep = split.fields.find("keep-coding-instructions"); keep != split.fields.end()) {
    style.KeepCoding = !isFalse(keep->second);
  }
  style.Path = path;
  return style;
}

std::vector<OutputStyle> List(const std::vector<std::string>& dirs) {
  std::map<std::string, OutputStyle> by_key;
  for (const OutputStyle& s : BuiltinStyles()) by_key[styleKey(s.Name)] = s;
  for (const std::string& dir : dirs) {
    for (const std::string& name : styleFileNames(dir)) {
      if (auto style = parseFile(paths::Join({dir, name}))) {
        std::string key = styleKey(style->Name);
        // Replaces the whole entry without merging fields: a file named "concise" that gives no
        // description ends up with an empty one, not the built-in text.
        by_key[std::move(key)] = std::move(*style);
      }
    }
  }
  std::vector<OutputStyle> out;
  out.reserve(by_key.size());
  for (auto& [key, style] : by_key) out.push_back(std::move(style));
  // The map is ordered by lower-cased key, but the result is ordered by the bytes of Name, which
  // puts "Terse" ahead of "concise".
  std::stable_sort(out.begin(), out.end(),
                   [](const OutputStyle& a, const OutputStyle& b) { return a.Name < b.Name; });
  return out;
}

std::optional<OutputStyle> Resolve(std::string_view name, const std::vector<std::string>& dirs) {
  const std::string want = styleKey(base::TrimUnicodeSpace(name));
  // Tested on the lower-cased key, so "Default" is refused as well, even when a file defines a
  // style of that name.
  if (want.empty() || want == "default") return std::nullopt;
  for (OutputStyle& style : List(dirs)) {
    // List returned a temporary that lives as long as the loop, so the match can be moved out of
    // it.
    if (styleKey(style.Name) == want) return std::move(style);
  }
  return std::nullopt;
}

std::string Apply(std::string_view system_prompt, const OutputStyle& style) {
  const std::string_view body = base::TrimUnicodeSpace(style.Body);
  if (body.empty()) return std::string(system_prompt);
  if (!style.KeepCoding || base::TrimUnicodeSpace(system_prompt).empty()) {
    // The trimmed view serves only the test for blankness; the body is returned as stored. A blank
    // prompt is dropped, so no empty lines precede the body.
    return std::string(style.Body);
  }
  return std::string(system_prompt) + "\n\n" + style.Body;
}

}  // namespace kestovan::outputstyle
