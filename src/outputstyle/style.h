// Output styles: a block of instructions that is appended to the system prompt or put in its
// place. Three styles are built in; users and projects add their own as Markdown files with front
// matter in "output-styles" folders. Nothing is cached: every List and Resolve reads the folders
// again, and no operation fails (folders and files that cannot be read are skipped).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::outputstyle {

struct OutputStyle {
  std::string Name;         // compared without regard to letter case
  std::string Description;  // one line for lists; may be empty
  std::string Body;         // trimmed; never empty for a loaded style
  bool KeepCoding = true;   // append to the system prompt (else replace it)
  bool Builtin = false;
  std::string Path;  // the file a custom style was read from; empty for built-ins

  bool operator==(const OutputStyle&) const = default;
};

// "explanatory", "learning" and "concise", in that order.
const std::vector<OutputStyle>& BuiltinStyles();

// The style folders in increasing precedence: the "output-styles" folders of ".claude",
// ".agent", ".agents" and ".kestovan" in the user's home folder (only while KESTOVAN_HOME is not
// set, and when the home folder is known), then the same four of the workspace root (none for a
// blank root).
std::vector<std::string> Dirs(std::string_view workspace_root);

// The built-in styles and the style files of the folders ("*.md", lower case exactly, directly
// inside a folder), later folders and later file names replacing earlier styles of the same
// lower-cased name; sorted by Name byte by byte.
std::vector<OutputStyle> List(const std::vector<std::string>& dirs);

// The style named (trimmed, any letter case) among List(dirs); none for a blank name, "default"
// or a name no style has.
std::optional<OutputStyle> Resolve(std::string_view name, const std::vector<std::string>& dirs);

// The system prompt with the style applied: unchanged for a blank body; the body alone for a
// style that replaces the prompt or for a blank prompt; else the prompt, a blank line and the body.
std::string Apply(std::string_view system_prompt, const OutputStyle& style);

// One style file; none when it cannot be read or its body is blank. The front matter may give
// "name" (else the file name without ".md"), "description" and "keep-coding-instructions" (the
// prompt is replaced only for "false", "0", "no" or "off").
std::optional<OutputStyle> parseFile(const std::string& path);

}  // namespace kestovan::outputstyle
