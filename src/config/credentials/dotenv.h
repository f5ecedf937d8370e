// Dotenv files: the project ".env" of a workspace (values the configuration may reference in
// "${VAR}" expansion, never exported) and the credential files (which the configuration load puts
// into the process environment).
//
// The dialect, one assignment per line:
//   # comment                      blank lines and lines starting with "#" are skipped
//   export KEY=value               an optional "export" prefix
//   KEY=value # note               unquoted: as written, up to an inline comment (a blank
//                                  followed by "#"), surrounding blanks removed
//   KEY="a \"b\"\n"                double quotes: ends at the first unescaped quote; a backslash
//                                  escapes exactly the next character ("\n" = LF, "\r" = CR);
//                                  may span lines
//   KEY='raw $text'                single quotes: taken literally up to the next single quote
// Keys are letters, digits, "_", "." and "-". A later line for a key replaces an earlier one.
// "$NAME" inside a value is never expanded: every value the credentials file writes reads back
// unchanged whatever it holds. Lines end in LF, CR LF, or a CR that is the last byte of the text.
// A malformed line rejects the whole file, except for the readers that skip bad lines (the
// credentials file is read that way, so one broken line does not hide every credential).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// One piece of dotenv text as the reader sees it: whole lines, from the start of the first to
// the end of the last one's line ending (none on a last line without one).
struct DotEnvItem {
  enum class Kind { Blank, Comment, Entry, Bad };
  Kind kind = Kind::Blank;
  size_t line = 0;   // number of the first line, from 1
  size_t begin = 0;  // byte span [begin, end) in the scanned text
  size_t end = 0;
  std::string key;    // Entry: as written, blanks trimmed
  std::string value;  // Entry: as read
  std::string error;  // Bad: why the line cannot be read (never quotes the line's text)

  std::string_view Text(std::string_view scanned) const {
    return scanned.substr(begin, end - begin);
  }
};

// Cuts dotenv text into items that cover it in order (a leading UTF-8 byte-order mark excepted).
// Never fails: a line that cannot be read is a Bad item of that one line, and reading goes on
// with the next line (also when the bad line opened a quote that runs on).
std::vector<DotEnvItem> ScanDotEnv(std::string_view text);

// Parses dotenv text (CR LF line ends and a leading UTF-8 byte-order mark are accepted); a bad
// line fails the whole text. Errors read "dotenv: line N: ...".
base::Result<StringMap> ParseDotEnv(std::string_view text);

// The keys that occur on more than one line of the text, each once, in ascending byte order.
// Every line is parsed on its own; lines that do not parse alone (parts of multi-line values,
// malformed lines) are skipped.
StringList dotEnvDuplicateKeys(std::string_view text);

// A line a reader skipped.
struct DotEnvBadLine {
  size_t line = 0;
  std::string error;
  bool operator==(const DotEnvBadLine&) const = default;
};

// A parsed dotenv file.
struct DotEnvFile {
  std::string path;
  StringMap values;
  StringList duplicate_keys;             // dotEnvDuplicateKeys of the file's text
  std::vector<DotEnvBadLine> bad_lines;  // readDotEnvFileSkippingBadLines only

  // The entries whose trimmed key is not empty and, when keep is given, passes it; keys stored
  // trimmed, values as parsed. None when nothing is left.
  std::optional<StringMap> filtered(
      const std::function<bool(std::string_view key)>& keep = nullptr) const;
};

// Reads the file in any text encoding and parses it. None when it cannot be read or parsed.
std::optional<DotEnvFile> readDotEnvFile(const std::string& path);
// The same, but a bad line is skipped and listed in bad_lines; the other lines are read. None
// only when the file cannot be read.
std::optional<DotEnvFile> readDotEnvFileSkippingBadLines(const std::string& path);

// The dotenv files one configuration load takes in (the project ".env", the credentials file, the
// ".env" of the user's home folder), each read and parsed once by the first lookup that needs it
// and kept for the cache's lifetime; duplicate_keys is not filled in. The readers that take a
// cache read through it; given none, they read the file themselves. Safe for concurrent use.
class DotEnvFiles {
 public:
  // The file as readDotEnvFileSkippingBadLines reads it, or with skip_bad_lines unset as
  // readDotEnvFile does (null also when a line is bad); null when it cannot be read.
  std::shared_ptr<const DotEnvFile> Get(const std::string& path, bool skip_bad_lines);
  // Takes the text of path, already read (the project ".env" read for expansion), unless the
  // path has been read; then Get(path, skip_bad_lines).
  std::shared_ptr<const DotEnvFile> Put(const std::string& path, std::string_view text,
                                        bool skip_bad_lines);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const DotEnvFile>, std::less<>> files_;
};

// files->Get when a cache is given, else the file read now as Get would give it.
std::shared_ptr<const DotEnvFile> readDotEnvFileThrough(DotEnvFiles* files, const std::string& path,
                                                        bool skip_bad_lines);

// The duplicate keys of the file; empty when it cannot be read.
StringList detectDotEnvDuplicateKeys(const std::string& path);

// The value of exactly key in the file, bad lines skipped; none when absent or the file cannot
// be read.
std::optional<std::string> envFileValue(const std::string& path, std::string_view key,
                                        DotEnvFiles* files = nullptr);

// Keys a project ".env" may not set, because they decide where the program looks for its own
// files: after trimming and upper-casing, empty, "KESTOVAN_..." or exactly HOME, APPDATA,
// USERPROFILE, XDG_CONFIG_HOME, XDG_CACHE_HOME or XDG_STATE_HOME.
bool isProjectDotEnvControlKey(std::string_view key);

// The ".env" of the workspace root ("" and "." mean the working folder) without control keys;
// none when the file is missing, unreadable, malformed, left empty, when its links lead outside
// the workspace, or when it is one of the user's credential files (a workspace rooted at the
// program's home folder, or a link to one). Read as load_workspace.h reads project files.
std::optional<StringMap> loadProjectDotEnvForExpansion(std::string_view root,
                                                       DotEnvFiles* files = nullptr);

// Credential files of older layouts, cleaned, without repeats and without the current credentials
// file: "credentials" in the legacy OS support folder, "credentials" and ".env" in the support
// folder, and "credentials" beside each legacy XDG configuration file.
StringList legacyCredentialsPaths();
// The user's credential files: the credentials file and those of older layouts.
StringList userCredentialFiles();

}  // namespace kestovan::config
