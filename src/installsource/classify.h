// Source classification and naming for the install tool: what a source text is (a URL, a
// repository address on the code-hosting site, a package name, an executable), safe default names
// for what it installs, tidying of the model's tables and texts, and the request vocabularies.
//
// Everything here is pure and total: every input has a defined answer, parse failures included.
// URLs are read by parseURL with the results of Go's net/url: lenient where that parser is (a
// space in a path parses), strict where it is (control characters, bad escapes, bad ports).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installsource/records.h"

namespace kestovan::installsource {

// The code-hosting site's web host (repository addresses, file pages) and raw-file host.
inline constexpr std::string_view gitHubWebHost = "github.com";
inline constexpr std::string_view gitHubRawHost = "raw.githubusercontent.com";

// ---------------------------------------------------------------------------------------------
// URLs.

// A URL as Go's url.Parse reads it. Path and Fragment are decoded; RawPath and RawFragment keep
// the escaped form when it differs from the default escaping of the decoded one.
struct parsedURL {
  std::string Scheme;    // lower-cased
  std::string Opaque;    // "scheme:rest" without "/" after the colon
  bool HasUser = false;  // an "@" in the authority, even with empty user information
  std::string Username;
  std::string Password;
  bool HasPassword = false;
  std::string Host;  // with port and IPv6 brackets
  std::string Path;
  std::string RawPath;
  bool ForceQuery = false;  // a lone trailing "?"
  std::string RawQuery;
  std::string Fragment;
  std::string RawFragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port digits, empty when there are none.
  std::string Port() const;
  // The escaped path: RawPath when it is a valid escaping of Path, else Path escaped.
  std::string EscapedPath() const;
};

// Parses text as a URL reference (RFC 3986 with Go's leniencies); nothing when it fails.
std::optional<parsedURL> parseURL(std::string_view text);
// Go's url.PathUnescape: "%XX" decoded; nothing for a malformed escape.
std::optional<std::string> pathUnescape(std::string_view s);

// Base name and extension with both "/" and "\" as separators: the last element after trailing
// separators are removed ("." for an empty path), and the text from its last "." (or "").
std::string sourceBaseName(std::string_view path);
std::string sourceExt(std::string_view path);

// ---------------------------------------------------------------------------------------------
// Recognition.

// An http or https URL with a non-empty host.
bool isURL(std::string_view text);
// The URL's path ends in ".md" (any letter case).
bool looksLikeMarkdownURL(std::string_view text);
// The URL's path's base name is ".mcp.json" (any letter case).
bool looksLikeMCPJSONURL(std::string_view text);
// The host looks like an MCP endpoint ("mcp." or "mcp-" first, ".mcp." or "-mcp." inside), or
// the lower-cased path contains "mcp" or "sse" anywhere.
bool looksLikeRemoteMCPEndpoint(std::string_view text);
// The raw-file address of a "blob" or "raw" file page on the code-hosting site; other texts
// unchanged.
std::string rawGitHubBlobURL(std::string_view text);
// A name a package launcher takes: "name" or "@scope/name" of name-pattern characters.
bool looksLikePackage(std::string_view text);
// A regular file with an executable extension (".exe", ".bat", ".cmd", ".ps1") or an execute
// permission bit. info is the file's information as lstat read it.
bool isExecutable(std::string_view path, const struct stat& info);

// A repository address on the code-hosting site.
struct gitHubRepoRef {
  std::string Owner;
  std::string Repo;
  std::string Ref;      // branch, tag or commit; may be empty
  std::string SubPath;  // inside the repository, "/"-joined; may be empty
  bool OK = false;      // false: not a repository address, every text empty

  bool operator==(const gitHubRepoRef&) const = default;
};
// "https://<web host>/owner/repo[.git][/]" or ".../owner/repo/tree/ref[/sub/path]", without user
// information, port, query, fragment, "//", dot segments or unsafe characters.
gitHubRepoRef parseGitHubRepoSource(std::string_view text);
// Whether any character is Unicode white space or a control character (0-31, 127-159).
bool hasUnsafeGitHubSourceCharacters(std::string_view text);
// The parts without their leading and trailing "/", empty ones dropped, joined with "/".
std::string joinURLPath(const std::vector<std::string>& parts);

// ---------------------------------------------------------------------------------------------
// Naming.

// A skill's fallback name: the sanitised base name of the URL's path without its extension;
// "skill" when the text does not parse.
std::string nameFromURL(std::string_view text);
// An MCP server's default name from its address: "local[-port]" on the loopback host, else the
// telling label of the host name; "mcp" when there is none.
std::string mcpNameFromURL(std::string_view text);
// A safe name: lower case a-z, 0-9, ".", "_", "-", at most 64 characters, starting with a letter
// or digit and not ending in ".", "_" or "-"; "mcp" when nothing is left.
std::string sanitizeName(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Tidying.

// Keys trimmed, entries with a blank key dropped, values unchanged; empty when nothing is left.
StringMap cleanMap(const StringMap& m);
// The words of text joined by single spaces.
std::string collapseSpaces(std::string_view text);
// The first text that is not blank, trimmed; "" when there is none.
std::string firstNonEmpty(const std::vector<std::string>& texts);

// ---------------------------------------------------------------------------------------------
// Request vocabularies. Each trims white space and lower-cases before comparing.

// "mcp", "skill", "plugin", else "auto".
std::string normalizeKind(std::string_view kind);
// "copy", "link", "register", else "auto".
std::string normalizeMode(std::string_view mode);
// "stdio", "http" (also "streamable-http"), "sse", else "auto".
std::string normalizeTransport(std::string_view transport);

// A normalised value and whether the input was one of the accepted ones.
struct normalized {
  std::string value;
  bool accepted = false;

  bool operator==(const normalized&) const = default;
};
// "", "lazy", "background" -> "background"; "eager" stays; anything else "background", not
// accepted (callers then keep their own text).
normalized normalizeTier(std::string_view tier);
// "project" and "global" are accepted; anything else is the empty scope, not accepted.
normalized normalizeScope(std::string_view scope);

}  // namespace kestovan::installsource
