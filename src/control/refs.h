// References in prompts: "@" followed by a path or a name points the agent at context (a file or
// folder of the workspace, an image attachment, a resource of a connected MCP server, a folder
// outside the workspace that a front end registered). Before such a prompt becomes a turn the
// controller detects the references, reads what they name and hands the model one
// referenced-context text of tagged blocks, plus warnings for the user.
//
// This header holds the reference grammar and its escaping, the reference record, the block
// layout and the line classifiers that make a slash-led line or a pasted path a reference rather
// than a slash command. Detection and resolution are the controller's (refs_resolve.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::control {

enum class refKind : int { refResource = 0, refFile = 1, refImage = 2 };

// One detected reference.
struct ref {
  refKind kind = refKind::refFile;
  std::string server;  // refResource: the MCP server
  std::string uri;     // refResource: everything after the token's first ":"
  // refFile, refImage: relative to the root with forward slashes, or the token without a root.
  std::string path;
  std::string baseDir;      // the outside folder that is the root; "" otherwise
  std::string displayPath;  // outside folder joined with path (forward slashes); "" otherwise
  std::string raw;          // the token as the grammar gave it

  bool operator==(const ref&) const = default;
};

// The tokens of a prompt: each "@" up to the next blank (space, tab, line feed, carriage return,
// form feed), "\ " and "\<tab>" taken as the blank itself, trailing ".,;!?)]}" removed; empty
// tokens and repeats dropped, first appearances in order.
std::vector<std::string> parseRefTokens(std::string_view text);
// The same, where names tells which readings name an existing entry: a token keeps its trailing
// punctuation when the name with it exists, and when the token read with its escapes names
// nothing, a backslash before a blank ends it where the name up to that backslash exists (the
// longest such), scanning going on at the blank. Otherwise the token is read as above.
std::vector<std::string> parseRefTokens(std::string_view text,
                                        const std::function<bool(std::string_view)>& names);

// A path as a token (a backslash before every space and tab), and back.
std::string EscapeRefPath(std::string_view path);
std::string UnescapeRefPath(std::string_view token);

// Whether the path (backslashes read as slashes) lies in ".kestovan/attachments/".
bool isAttachmentRef(std::string_view path);
// Whether the path's extension names an image (".bmp", ".gif", ".jpg", ".png", ".svg", ".tif",
// ".jpeg", ".tiff", ".webp", any case).
bool isImageAttachmentRef(std::string_view path);

// A token without a root: an existing attachment is refImage when it is an image and refFile
// otherwise; any other existing path is refFile; else none. exists asks the file system.
std::optional<ref> classifyRef(std::string_view token,
                               const std::function<bool(std::string_view)>& exists);

// Appends one block "<tag name="value">\ncontent\n</tag>", two line feeds before every block but
// the first. attr is the attribute text (name="value").
void appendRefBlock(std::string& out, std::string_view tag, std::string_view attr,
                    std::string_view content);

// The path made absolute and cleaned; cleaned as it is when it cannot be made absolute.
std::string cleanAbsPath(std::string_view path);

// ---- Line classifiers -------------------------------------------------------------------------

// "@" and the escaped path when the whole line (blanks and quotation marks trimmed) names an
// existing entry that is not a folder (asked of the file system) and holds no line feed, carriage
// return or form feed.
std::optional<std::string> FileRefLine(std::string_view line);
// The first word of the trimmed line without surrounding quotation marks, when it begins with "/"
// but not "//".
std::optional<std::string> leadingSlashPathToken(std::string_view line);
// The token without quotation marks, then (when that differs) without trailing ".,;!?)]}", then
// the same without a ":line" or ":line:col" suffix when that differs; none for what is left empty.
std::vector<std::string> pathTokenCandidates(std::string_view token);
// "@" and the first candidate of the leading slash word that names an existing file inside the
// workspace (without a root: on the file system).
std::optional<std::string> SlashPathLineRef(std::string_view line, std::string_view workspaceRoot);
// Whether a candidate of the leading slash word holds another "/" after its first character.
bool SlashPathLikeLine(std::string_view line);

}  // namespace kestovan::control
