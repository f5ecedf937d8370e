// Pasted paths and pasted images: one pasted text turned into an ordered list of normalised path
// candidates (plain, quoted, shell-escaped, "file://" URLs, "~/", and the POSIX drive forms of
// MSYS, Git Bash, Cygwin and WSL), the first candidate naming an existing file, and the image
// sources a paste is made of (data URLs, Markdown images, image paths).
//
// Every function takes the system name: "windows" selects the Windows rules, any other value the
// POSIX ones. The program passes config::HostGOOS(); tests pass "windows" to reach the Windows
// rules on any host. Everything here is text work except pastedPathExists (a stat), the look-up of
// the home folder for "~/" and the saving of an image source.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::cli {

// ---- Path candidates ---------------------------------------------------------------------------

// The ordered, distinct, normalised candidates of a pasted text (possibly none). shellDecoded: the
// text is already one word of the shell-word splitter, so it holds no quotes or escapes.
std::vector<std::string> pastedPathCandidates(std::string_view text, std::string_view goos,
                                              bool shellDecoded);
// The first candidate that exists by the test; none when no candidate passes or exists is empty.
std::optional<std::string> resolveExistingPastedPath(
    std::string_view text, std::string_view goos, bool shellDecoded,
    const std::function<bool(const std::string&)>& exists);
// True when path can be looked up (links followed) and is not a folder.
bool pastedPathExists(const std::string& path);
// The normalised candidate; none when it is rejected (empty, "http(s)://", a bad "file://" URL).
std::optional<std::string> normalizePastedPathCandidate(std::string_view candidate,
                                                        std::string_view goos);
// "/c/x", "/C:/x", "/mnt/c/x" and "/cygdrive/c/x" as "C:/x"; any other path unchanged.
std::string normalizeWindowsPOSIXPath(std::string_view path);
// Shell escapes removed where the backslash cannot be a Windows path separator.
std::string unescapeWindowsShellPath(std::string_view text);
// Every backslash escape removed.
std::string unescapeShellPath(std::string_view text);

// ---- Pasted images -----------------------------------------------------------------------------

// One image candidate of a paste: a data URL or a path text; shellDecoded as above.
struct pastedImageSource {
  std::string value;
  bool shellDecoded = false;
  bool operator==(const pastedImageSource&) const = default;
};

// The image sources of a paste made only of images (a data URL; Markdown images; lines, tokens or
// shell words that all name image files); none when the paste is anything else.
std::optional<std::vector<pastedImageSource>> pastedImageSourcesForOS(std::string_view text,
                                                                      std::string_view goos);
std::optional<std::vector<pastedImageSource>> pastedImageSources(std::string_view text);
// Tokens split at unquoted, unescaped white space; quotes and backslashes stay in them.
std::vector<std::string> splitPastePathTokens(std::string_view text);
// The trimmed, non-empty lines.
std::vector<std::string> nonEmptyPasteLines(std::string_view text);
// A data URL, or a text with a candidate that has an image extension (the file need not exist).
bool looksLikeImageSource(std::string_view value, bool shellDecoded, std::string_view goos);
// The extension (from the last "." after the last "/" or "\") is an image one, any case.
bool looksLikeImagePath(std::string_view path);
// The trimmed text begins with "data:image/", any case.
bool isDataImage(std::string_view text);
// Saves one source as an attachment under root ("": the current folder): the attachment path.
base::Result<std::string> savePastedImageSource(std::string_view root, std::string_view value,
                                                bool shellDecoded, std::string_view goos);

// "@" and the escaped path when the paste names an existing file by a path (a bare file name, or a
// folder, stays text).
std::optional<std::string> pastedFileRefForOS(std::string_view text, std::string_view goos);
std::optional<std::string> pastedFileRef(std::string_view text);

}  // namespace kestovan::cli
