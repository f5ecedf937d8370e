// Positions and result texts: the model names a place by file, 1-based line and the symbol text on
// that line; the protocol wants a file URI and a zero-based line and column in the server's
// position encoding. Answers (locations, location links, hover contents, diagnostics) become short
// line-oriented texts. Nothing here keeps state or talks to a server, and only locate fails: a
// shape that is not understood gives an empty result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestovan::lsp {

struct Position {
  int64_t Line = 0;       // zero-based
  int64_t Character = 0;  // zero-based, in the units of the position encoding
};

struct Range {
  Position Start;
  Position End;
};

struct Location {
  std::string URI;
  lsp::Range Range;
};

struct Diagnostic {
  lsp::Range Range;
  int64_t Severity = 0;
  std::string Message;
  std::string Source;
};

// The name of a diagnostic severity: 1 "error", 2 "warning", 3 "info", 4 "hint"; any other value
// (0 when the server sent none) is shown as "error".
std::string_view severityName(int64_t severity);

// The file URI of an absolute path: backslashes become "/", a drive letter gets a "/" in front,
// and every byte but ASCII letters, digits and - _ . ~ $ & + , / : ; = @ is written as %XX
// (upper-case hexadecimal).
std::string pathToURI(std::string_view path);
// The percent-decoded path of a URI (scheme and host are not looked at), without the "/" in front
// of a drive letter; the text unchanged when it does not parse as a URI.
std::string uriToPath(std::string_view uri);

// The zero-based line and column of the first occurrence of symbol on the 1-based line of text.
// The column is the byte offset when the encoding is exactly "utf-8", else it counts UTF-16 code
// units (a character above U+FFFF two, a byte that is not valid UTF-8 one). Errors: "line <n> out
// of range (file has <m> lines)", "symbol <quoted> not found on line <n>".
base::Result<std::pair<int64_t, int64_t>> locate(std::string_view text, int64_t line,
                                                 std::string_view symbol,
                                                 std::string_view encoding);

// The locations of a definition or references answer: a Location, a list of them, or a list of
// location links (their target URI and range). Empty for null and for shapes not understood.
std::vector<Location> parseLocations(std::string_view raw);
// The text of a hover answer's "contents", trimmed; empty when there is none.
std::string parseHover(std::string_view raw);
// The text of hover contents: a string, markup content or a language-tagged string (its value,
// without a fence), or a list of these (non-empty texts joined by "\n").
std::string markedToText(std::string_view raw);

// The parameters of a "textDocument/publishDiagnostics" notification. Empty when they do not
// decode.
struct publishedDiagnostics {
  std::string URI;
  std::optional<int64_t> Version;
  std::vector<Diagnostic> Diagnostics;
};
std::optional<publishedDiagnostics> parsePublishDiagnostics(std::string_view params);

// The diagnostics text for path: "no diagnostics for <path>", or a count line and one line
// "<line>:<column> <severity>[ [source]] <message>" per diagnostic, in the server's order.
std::string formatDiagnostics(std::string_view path, const std::vector<Diagnostic>& diags);

// Lines of files, each file read once: for a text that shows many locations in the same files.
class lineCache {
 public:
  // The zero-based line of the file, trimmed; empty when the file cannot be read or has no such
  // line.
  std::string readLine(const std::string& path, int64_t index);

 private:
  struct file {
    std::string text;
    std::vector<size_t> starts;  // the offset of each line
  };
  std::map<std::string, std::unique_ptr<file>, std::less<>> files_;
};

// path relative to root with "/" separators; path unchanged when it cannot be made relative to
// root or its relative form begins with "..".
std::string relPath(std::string_view root, std::string_view path);

// The text of a definition or references answer: "no <kind> found", or "<n> <kind>(s):" and one
// line per location sorted by URI and start line: the path relative to root (relPath of uriToPath
// of the URI), ":" and the 1-based line, then two blanks and that line of the file, trimmed, when
// it is not empty. Each file is read once.
std::string formatLocations(std::string_view root, std::string_view kind,
                            std::vector<Location> locs);

}  // namespace kestovan::lsp
