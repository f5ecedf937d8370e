/*
 * Asks an MCP registry over HTTP for servers and turns its answer into entries that say how to
 * launch or reach each server, or why that needs manual setup. Search and Resolve both go through
 * fetch, which checks the address, sends the request and passes the body to decodeAnswer. There
 * the JSON is decoded into registry records, and normalize reduces each named record to an Entry.
 * Both methods store a good answer in the cache, but only Search falls back to it when fetch
 * fails. Entry::PluginEntry is the last step, making a plugin configuration from an installable
 * entry.
 */
#include "mcpregistry/mcpregistry.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/json_scan.h"
#include "mcpregistry/cache.h"
#include "mcpregistry/text.h"
#include "netclient/guard.h"
#include "netclient/netclient.h"
#include "netclient/url.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::mcpregistry {

namespace jd = base::jsondecode;
using base::Json;

namespace {

constexpr int kDefaultLimit = 20;
// Also the limit Resolve asks for, so a server is found by name only if it is among the first 100
// matches.
constexpr int kMaxLimit = 100;
constexpr std::string_view kUserAgent = "kestovan-mcp-registry/dev";
// Counted in bytes, which equal characters here because a suggested name is pure ASCII.
constexpr size_t kMaxSuggestedName = 64;
// The reason given when no remote or package left a more specific one.
constexpr std::string_view kNoTransport = "no supported stdio, Streamable HTTP, or SSE transport";

// ---- The registry's answer (only what is read) ----

struct RegistryPackage {
  std::string RegistryType;
  std::string Identifier;
  std::string Version;
  std::string TransportType;
  // Just the number of declared items is kept, since normalize passes over a package as soon as
  // one of these is above zero.
  size_t EnvironmentVariables = 0;
  size_t PackageArguments = 0;
  size_t RuntimeArguments = 0;
};

struct RegistryRemote {
  std::string Type;
  std::string URL;
  size_t Headers = 0;
  size_t Variables = 0;
};

struct RegistryServer {
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Version;
  std::optional<std::string> RepositoryURL;  // set when a repository is given
  std::vector<RegistryPackage> Packages;
  std::vector<RegistryRemote> Remotes;
};

// Makes registry words comparable, so that " NPM " equals "npm".
std::string lowerTrim(std::string_view s) { return lowerUnicode(base::TrimSpace(s)); }

// Calls fn for each element of a list; null is an empty list.
template <typename Fn>
base::Error forEachElement(const Json* v, std::string_view path, std::string_view type, Fn fn) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return jd::TypeError(*v, path, type);
  for (const Json& elem : *v) {
    // The first error ends the walk, and the elements after it are not visited.
    if (base::Error err = fn(elem)) return err;
  }
  return {};
}

// A record member: null and absent leave the record as it is.
base::Error checkObject(const Json* v, std::string_view path, std::string_view type) {
  // Success does not prove that v is an object, as null and a missing member pass too.
  if (v == nullptr || v->is_null() || v->is_object()) return {};
  return jd::TypeError(*v, path, type);
}

// The elements themselves are not checked. For anything but an array, forEachElement decides: null
// or absent leaves out untouched, another type is an error, and the callback does not run.
base::Error countList(const Json* v, std::string_view path, size_t& out) {
  if (v != nullptr && v->is_array()) {
    out = v->size();
    return {};
  }
  return forEachElement(v, path, "[]json.RawMessage", [](const Json&) { return base::Error(); });
}

base::Error countObject(const Json* v, std::string_view path, size_t& out) {
  if (base::Error err = checkObject(v, path, "map[string]json.RawMessage")) return err;
  out = (v != nullptr && v->is_object()) ? v->size() : 0;
  return {};
}

// A null package leaves p blank and is no error; normalize later skips it for its empty
// identifier. A member of the wrong type stops the decoding, and the path in the error tells
// where.
base::Error decodePackage(const Json& v, RegistryPackage& p) {
  constexpr std::string_view kPath = "servers.server.packages";
  if (base::Error err = checkObject(&v, kPath, "registryPackage")) return err;
  if (!v.is_object()) return {};
  if (base::Error err = jd::DecodeString(jd::Field(v, "registryType"), p.RegistryType,
                                         "servers.server.packages.registryType")) {
    return err;
  }
  if (base::Error err = jd::DecodeString(jd::Field(v, "identifier"), p.Identifier,
                                         "servers.server.packages.identifier")) {
    return err;
  }
  if (base::Error err =
          jd::DecodeString(jd::Field(v, "version"), p.Version, "servers.server.packages.version")) {
    return err;
  }
  const Json* transport = jd::Field(v, "transport");
  if (base::Error err = checkObject(transport, "servers.server.packages.transport", "transport")) {
    return err;
  }
  if (transport != nullptr) {
    if (base::Error err = jd::DecodeString(jd::Field(*transport, "type"), p.TransportType,
                                           "servers.server.packages.transport.type")) {
      return err;
    }
  }
  if (base::Error err =
          countList(jd::Field(v, "environmentVariables"),
                    "servers.server.packages.environmentVariables", p.EnvironmentVariables)) {
    return err;
  }
  if (base::Error err = countList(jd::Field(v, "packageArguments"),
                                  "servers.server.packages.packageArguments", p.PackageArguments)) {
    return err;
  }
  return countList(jd::Field(v, "runtimeArguments"), "servers.server.packages.runtimeArguments",
                   p.RuntimeArguments);
}

// A null remote stays blank, and normalize skips it because its empty type matches no transport.
base::Error decodeRemote(const Json& v, RegistryRemote& r) {
  if (base::Error err = checkObject(&v, "servers.server.remotes", "registryRemote")) return err;
  if (!v.is_object()) return {};
  if (base::Error err =
          jd::DecodeString(jd::Field(v, "type"), r.Type, "servers.server.remotes.type")) {
    return err;
  }
  if (base::Error err =
          jd::DecodeString(jd::Field(v, "url"), r.URL, "servers.server.remotes.url")) {
    return err;
  }
  if (base::Error err =
          countList(jd::Field(v, "headers"), "servers.server.remotes.headers", r.Headers)) {
    return err;
  }
  return countObject(jd::Field(v, "variables"), "servers.server.remotes.variables", r.Variables);
}

// decodeAnswer has already refused other types, so a value that is no object is null here. It
// leaves the name blank, and decodeAnswer then drops the server.
base::Error decodeServer(const Json& v, RegistryServer& s) {
  if (!v.is_object()) return {};
  // One row per plain text member: its JSON key, where it goes and the path for an error. Rows are
  // decoded in order, so the first bad one decides the error.
  struct Text {
    std::string_view key;
    std::string* out;
    std::string_view path;
  };
  for (const Text& t : {Text{"name", &s.Name, "servers.server.name"},
                        Text{"title", &s.Title, "servers.server.title"},
                        Text{"description", &s.Description, "servers.server.description"},
                        Text{"version", &s.Version, "servers.server.version"}}) {
    if (base::Error err = jd::DecodeString(jd::Field(v, t.key), *t.out, t.path)) return err;
  }
  const Json* repo = jd::Field(v, "repository");
  if (base::Error err = checkObject(repo, "servers.server.repository", "registryRepository")) {
    return err;
  }
  if (repo != nullptr && repo->is_object()) {
    std::string url;
    if (base::Error err =
            jd::DecodeString(jd::Field(*repo, "url"), url, "servers.server.repository.url")) {
      return err;
    }
    // Set even when the repository has no url member; the string is then empty, and EntryToJson
    // leaves it out.
    s.RepositoryURL = std::move(url);
  }
  if (base::Error err = forEachElement(jd::Field(v, "packages"), "servers.server.packages",
                                       "[]registryPackage", [&](const Json& elem) {
                                         RegistryPackage p;
                                         base::Error err = decodePackage(elem, p);
                                         // The record is added before its error is looked at. That
                                         // does no harm, because the error travels up and
                                         // decodeAnswer gives up the whole answer before normalize
                                         // sees it.
                                         s.Packages.push_back(std::move(p));
                                         return err;
                                       })) {
    return err;
  }
  return forEachElement(jd::Field(v, "remotes"), "servers.server.remotes", "[]registryRemote",
                        [&](const Json& elem) {
                          RegistryRemote r;
                          base::Error err = decodeRemote(elem, r);
                          s.Remotes.push_back(std::move(r));
                          return err;
                        });
}

// The launcher's package argument must be one package of that registry and nothing else: a name
// starting with "-" would reach npx or uvx as an option, and one with a path, URL or range would
// install something other than the entry names.

bool npmNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// Applied to the scope and to the name apart, so "@scope/" fails for its empty second part and
// "@acme/-x" for the leading "-".
bool npmNamePart(std::string_view part) {
  if (part.empty() || part.front() == '-' || part.front() == '.' || part.front() == '_') {
    return false;
  }
  return std::ranges::all_of(part, npmNameChar);
}

// npm's rules for new packages: an optional "@scope/", lower case, URL-safe characters, no
// leading "-", "." or "_", at most 214 characters.
bool validNPMPackageName(std::string_view name) {
  if (name.empty() || name.size() > 214) return false;
  if (name.front() == '@') {
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    // For "@acme/tool" the slash is at 5, giving "acme" and "tool". Only the first slash splits; a
    // further one stays in the second part and is refused there.
    return npmNamePart(name.substr(1, slash - 1)) && npmNamePart(name.substr(slash + 1));
  }
  return npmNamePart(name);
}

// Letters and digits alone; validPyPIPackageName admits the separators itself, and not at the
// ends.
bool pypiNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// PyPI's rule: letters, digits, ".", "_" and "-", starting and ending with a letter or digit.
bool validPyPIPackageName(std::string_view name) {
  if (name.empty() || !pypiNameChar(name.front()) || !pypiNameChar(name.back())) return false;
  return std::ranges::all_of(
      name, [](char c) { return pypiNameChar(c) || c == '.' || c == '_' || c == '-'; });
}

// Semantic versioning 2.0.0.
bool validSemver(std::string_view v) {
  // Compiled once, on first use. FullMatch has to cover the whole text, so ranges and tags such as
  // "^1.2.3" or "latest" fail, as do "1.2" and "01.2.3", while "1.2.3-rc.1" passes.
  static const RE2 re(
      R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
      R"((?:-(?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))*)?)"
      R"((?:\+[0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*)?)");
  return RE2::FullMatch(v, re);
}

// A version as PEP 440 spells it (its normalising form, any letter case).
bool validPEP440Version(std::string_view v) {
  // The adjacent literals form one pattern, so the leading (?i) covers all of it. "1.0RC1" and
  // "1.0.post1.dev2" pass; ">=1.0" and "1.0.*" do not, as they could select some other release.
  static const RE2 re(R"((?i)v?(?:[0-9]+!)?[0-9]+(?:\.[0-9]+)*)"
                      R"((?:[-_.]?(?:a|b|c|rc|alpha|beta|pre|preview)[-_.]?[0-9]*)?)"
                      R"((?:-[0-9]+|[-_.]?(?:post|rev|r)[-_.]?[0-9]*)?)"
                      R"((?:[-_.]?dev[-_.]?[0-9]*)?)"
                      R"((?:\+[a-z0-9]+(?:[-_.][a-z0-9]+)*)?)");
  return RE2::FullMatch(v, re);
}

// Why a package of that type cannot be launched as named; "" when it can (other types too).
std::string_view packageSpecProblem(std::string_view type, std::string_view identifier,
                                    std::string_view version) {
  // Expects type in lower case and all three arguments trimmed, as normalize passes them. An empty
  // version is accepted because packageLauncher then names the package alone.
  if (type == "npm") {
    if (!validNPMPackageName(identifier)) return "package name is not a valid npm package name";
    if (!version.empty() && !validSemver(version)) {
      return "package version is not a valid semantic version";
    }
  } else if (type == "pypi") {
    if (!validPyPIPackageName(identifier)) return "package name is not a valid PyPI package name";
    if (!version.empty() && !validPEP440Version(version)) {
      return "package version is not a valid PEP 440 version";
    }
  }
  return "";
}

// The launcher arguments of an npm or PyPI package; none for another registry type.
std::optional<std::pair<std::string, std::vector<std::string>>> packageLauncher(
    const RegistryPackage& p, std::string_view identifier, std::string_view version) {
  const std::string type = lowerTrim(p.RegistryType);
  std::string spec(identifier);
  if (type == "npm") {
    if (!version.empty()) spec += fmt::format("@{}", version);
    // With "-y" npx installs the package without asking, as a server talking over stdio has nobody
    // to answer a prompt.
    return std::pair{std::string("npx"), std::vector<std::string>{"-y", std::move(spec)}};
  }
  if (type == "pypi") {
    if (!version.empty()) spec += fmt::format("=={}", version);
    return std::pair{std::string("uvx"), std::vector<std::string>{std::move(spec)}};
  }
  return std::nullopt;
}

// Remotes are tried before packages, and the first usable candidate in the registry's order wins,
// so a server offering both is reached by URL. Unsupported or blank candidates are skipped
// silently; others leave a reason, which counts only when nothing usable is found.
Entry normalize(const RegistryServer& s) {
  Entry e;
  e.Name = s.Name;
  e.SuggestedName = SuggestedName(s.Name);
  e.Title = s.Title;
  e.Description = s.Description;
  e.Version = s.Version;
  if (s.RepositoryURL) e.RepositoryURL = *s.RepositoryURL;

  // Views are enough because every reason is a string literal, which outlives the call.
  std::vector<std::string_view> reasons;
  for (const RegistryRemote& r : s.Remotes) {
    const std::string type = lowerTrim(r.Type);
    if (type != "streamable-http" && type != "http" && type != "sse") continue;
    if (base::TrimSpace(r.URL).empty()) continue;
    // Even an optional header rules the remote out, as only the counts were decoded. The loop goes
    // on, since a later remote or a package may still do.
    if (r.Headers > 0 || r.Variables > 0) {
      reasons.push_back("remote transport requires headers or URL variables");
      continue;
    }
    e.Installable = true;
    // "streamable-http" and "http" become one word, leaving "http" and "sse" as the two remote
    // transports PluginEntry knows.
    e.Transport = type == "sse" ? "sse" : "http";
    e.URL = r.URL;
    return e;
  }
  for (const RegistryPackage& p : s.Packages) {
    const std::string transport = lowerTrim(p.TransportType);
    // A package that names no transport is taken as stdio.
    if (!transport.empty() && transport != "stdio") continue;
    if (p.EnvironmentVariables > 0 || p.PackageArguments > 0 || p.RuntimeArguments > 0) {
      reasons.push_back("package requires environment variables or arguments");
      continue;
    }
    const std::string_view identifier = base::TrimSpace(p.Identifier);
    if (identifier.empty()) continue;
    std::string_view version = base::TrimSpace(p.Version);
    // The package's own version comes first, then the server's. The fallback is checked like any
    // other, so a server version of "1.0" rules out an npm package that has none of its own.
    if (version.empty()) version = base::TrimSpace(s.Version);
    if (const std::string_view problem =
            packageSpecProblem(lowerTrim(p.RegistryType), identifier, version);
        !problem.empty()) {
      reasons.push_back(problem);
      continue;
    }
    auto launcher = packageLauncher(p, identifier, version);
    // Other registry types end here without a reason, so a server with nothing else reports
    // kNoTransport.
    if (!launcher) continue;
    e.Installable = true;
    e.Transport = "stdio";
    e.Command = std::move(launcher->first);
    e.Args = std::move(launcher->second);
    return e;
  }
  // Takes the alphabetically first reason, so the message does not change when the registry lists
  // the same candidates in another order.
  e.UnavailableReason =
      reasons.empty() ? std::string(kNoTransport) : std::string(*std::ranges::min_element(reasons));
  return e;
}

// These may stand inside a suggested name but not at its ends.
bool isTrimmedSuggestion(char c) { return c == '-' || c == '.' || c == '_'; }

bool isKeptInSuggestion(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || isTrimmedSuggestion(c);
}

// Reads up to limit bytes, keeping what arrived before a failure.
std::string readErrorBody(const base::Context& ctx, netclient::ResponseBody& body, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    auto n = body.Read(ctx, out.data() + got, limit - got);
    // A failure and the end of the body both stop the loop; one read may bring less than asked
    // for, hence the loop.
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// Used by New, and by fetch when the client has no HTTP member set. A client supplied by the
// caller is used as it is, without kDefaultTimeout being added.
netclient::HTTPClient defaultHTTPClient() {
  // Only the proxy environment variables apply to the registry, not the configured proxy. Mode
  // "env" cannot fail.
  auto client = netclient::NewHTTPClient({}, netclient::ProxySpec{.Mode = "env"});
  if (!client) return netclient::HTTPClient();
  return client->WithTimeout(kDefaultTimeout);
}

// Zero and negative limits become 20, and 500 becomes 100.
int clampLimit(int limit) {
  if (limit <= 0) return kDefaultLimit;
  return std::min(limit, kMaxLimit);
}

}  // namespace

// ---- Entries ----

Json EntryToJson(const Entry& e, bool alwaysListArgs) {
  Json o = Json::object();
  o["name"] = e.Name;
  o["suggestedName"] = e.SuggestedName;
  auto text = [&o](const char* key, const std::string& v) {
    // Empty text is left out, so a reader cannot tell an empty member from a missing one.
    if (!v.empty()) o[key] = v;
  };
  text("title", e.Title);
  text("description", e.Description);
  text("version", e.Version);
  text("repositoryUrl", e.RepositoryURL);
  o["installable"] = e.Installable;
  text("unavailableReason", e.UnavailableReason);
  text("transport", e.Transport);
  text("command", e.Command);
  // With alwaysListArgs an empty list is written as [] instead of being left out.
  if (alwaysListArgs || !e.Args.empty()) o["args"] = e.Args;
  text("url", e.URL);
  return o;
}

// Checks types but not values: an entry may come back installable with an unknown transport, which
// PluginEntry has to catch. One member of the wrong type fails the whole entry.
base::Result<Entry> EntryFromJson(const Json& v) {
  Entry e;
  if (v.is_null()) return e;
  if (!v.is_object()) return base::Fail(jd::TypeError(v, "Entry", "Entry"));
  struct Text {
    std::string_view key;
    std::string* out;
  };
  for (const Text& t :
       {Text{"name", &e.Name}, Text{"suggestedName", &e.SuggestedName}, Text{"title", &e.Title},
        Text{"description", &e.Description}, Text{"version", &e.Version},
        Text{"repositoryUrl", &e.RepositoryURL}, Text{"unavailableReason", &e.UnavailableReason},
        Text{"transport", &e.Transport}, Text{"command", &e.Command}, Text{"url", &e.URL}}) {
    if (base::Error err =
            jd::DecodeString(jd::Field(v, t.key), *t.out, fmt::format("Entry.{}", t.key))) {
      return base::Fail(err);
    }
  }
  if (base::Error err =
          jd::DecodeBool(jd::Field(v, "installable"), e.Installable, "Entry.installable")) {
    return base::Fail(err);
  }
  if (base::Error err = jd::DecodeStringList(jd::Field(v, "args"), e.Args, "Entry.args")) {
    return base::Fail(err);
  }
  return e;
}

// Works from the entry alone, without asking the registry again. An entry that is not installable
// becomes an error carrying its UnavailableReason.
base::Result<config::PluginEntry> Entry::PluginEntry(std::string_view localName) const {
  if (!Installable) {
    const std::string_view why = UnavailableReason.empty()
                                     ? "the registry entry has no directly installable transport"
                                     : std::string_view(UnavailableReason);
    return base::Fail(base::NewError(
        fmt::format("registry server {} requires manual setup: {}", base::Quote(Name), why)));
  }
  config::PluginEntry p;
  p.name = base::Trimmed(localName);
  // The namespace is spelled out because inside Entry the plain name means the member
  // SuggestedName, which hides the function.
  if (p.name.empty()) p.name = mcpregistry::SuggestedName(Name);
  if (Transport == "stdio") {
    p.command = Command;
    p.args = Args;
  } else if (Transport == "http" || Transport == "sse") {
    p.type = Transport;
    p.url = URL;
  } else {
    // normalize produces no such entry, but one read back from JSON can get here.
    return base::Fail(base::NewError(fmt::format("registry server {} has unsupported transport {}",
                                                 base::Quote(Name), base::Quote(Transport))));
  }
  return p;
}

// Keeps what follows the last slash, in lower case, and turns each run of other characters into
// one "-". "io.github.acme/My Tool!" becomes "my-tool-" and, once trimmed, "my-tool".
std::string SuggestedName(std::string_view registryName) {
  std::string_view name = base::TrimSpace(registryName);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string out;
  bool in_run = false;
  // Goes byte by byte; the bytes of a non-ASCII letter are all refused, so they fall into one run
  // and give a single "-".
  for (const char c : lowerUnicode(name)) {
    if (isKeptInSuggestion(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  auto trimmed = [](std::string_view s) {
    while (!s.empty() && isTrimmedSuggestion(s.front())) s.remove_prefix(1);
    while (!s.empty() && isTrimmedSuggestion(s.back())) s.remove_suffix(1);
    return s;
  };
  std::string_view result = trimmed(out);
  // Reached for names such as "acme/" or "***", of which trimming leaves nothing.
  if (result.empty()) return "mcp-server";
  // Trimmed again because the cut can leave a separator at the end. The result cannot become
  // empty, as its first character is already a letter or digit.
  if (result.size() > kMaxSuggestedName) result = trimmed(result.substr(0, kMaxSuggestedName));
  return std::string(result);
}

namespace {

// The first JSON value of text and what precedes it: like a stream decoder, the client reads one
// value and leaves whatever follows it. Text that does not hold a whole object or array is
// returned as it is, for the reader to judge.
std::string_view firstValue(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || (text[start] != '{' && text[start] != '[')) return text;
  int depth = 0;
  // The callback stops the scan where the outermost bracket closes: in {"a":[1]} x the depth runs
  // 1, 2, 1, 0, and the " x" is cut off.
  const size_t end = base::ScanJsonBrackets(text, start, [&depth](char c) {
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') return --depth == 0;
    return false;
  });
  return end == std::string_view::npos ? text : text.substr(0, end + 1);
}

}  // namespace

// Null and an object without "servers" are empty answers, not errors. A single member of the wrong
// type fails the whole answer, so no partial list reaches the caller or the cache.
base::Result<std::vector<Entry>> decodeAnswer(std::string_view body) {
  auto parsed = base::ParseJson(firstValue(body));
  if (!parsed) return base::Fail(parsed.error());
  const Json& root = *parsed;
  if (root.is_null()) return std::vector<Entry>();
  if (!root.is_object())
    return base::Fail(jd::TypeError(root, "registry answer", "registryAnswer"));
  std::vector<Entry> out;
  base::Error err = forEachElement(
      jd::Field(root, "servers"), "servers", "[]registryItem",
      [&](const Json& item) -> base::Error {
        if (base::Error err = checkObject(&item, "servers", "registryItem")) return err;
        const Json* server = item.is_object() ? jd::Field(item, "server") : nullptr;
        if (base::Error err = checkObject(server, "servers.server", "registryServer")) return err;
        RegistryServer s;
        if (server != nullptr) {
          if (base::Error err = decodeServer(*server, s)) return err;
        }
        // Also drops items without a "server" object, whose record is still blank.
        if (!base::TrimSpace(s.Name).empty()) out.push_back(normalize(s));
        return {};
      });
  if (err) return base::Fail(err);
  return out;
}

// ---- The client ----

std::string DefaultBaseURL() {
  // A variable holding only white space counts as unset.
  std::string v = base::Trimmed(base::env::Get(kBaseURLEnv));
  if (v.empty()) return std::string(kPublicBaseURL);
  return v;
}

std::string DefaultCachePath() {
  const std::string dir = paths::userCacheDir();
  // An empty path turns the cache off: loadCache finds nothing and storeCache writes nothing.
  if (base::TrimSpace(dir).empty()) return "";
  return paths::Join({dir, kCacheFileName});
}

// Now is not set here; the helper now() uses the real clock as long as the pointer is null.
Client New(std::string cachePath) {
  Client c;
  c.BaseURL = DefaultBaseURL();
  c.HTTP = defaultHTTPClient();
  c.CachePath = std::move(cachePath);
  return c;
}

namespace {

// The registry's answers decide what runs on this machine: they travel over TLS, except to a
// registry on this machine (a mirror or a test).
base::Error checkRegistryAddress(const netclient::URL& u) {
  const std::string scheme = base::ToLowerASCII(u.scheme);
  if (scheme == "https") return {};
  if (scheme == "http") {
    // Host names are not resolved, so apart from "localhost" plain http needs a literal loopback
    // address.
    if (base::ToLowerASCII(u.host) == "localhost") return {};
    if (auto ip = netclient::ParseIP(u.host); ip && netclient::IsLoopbackIP(*ip)) return {};
  }
  netclient::URL shown = u;
  shown.rest.clear();
  return base::NewError(
      fmt::format("query MCP Registry: the registry address {} must use https (plain http only "
                  "for a loopback host)",
                  base::Quote(shown.Redacted())));
}

// Leaves the cache to its callers. The query must be trimmed and the limit in range already, since
// both go into the URL as they are, apart from escaping.
base::Result<std::vector<Entry>> fetch(const Client& c, const base::Context& ctx,
                                       std::string_view query, int limit) {
  // This local does not hide the namespace: a name before "::" is looked up among namespaces,
  // types and templates only.
  std::string_view base = base::TrimSpace(c.BaseURL);
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url = base.empty() ? DefaultBaseURL() : std::string(base);
  url += "/v0.1/servers";
  auto parsed = netclient::ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  // Must come before the request, because an answer names commands that will be run.
  if (base::Error err = checkRegistryAddress(*parsed)) return base::Fail(err);
  // The query is ours alone; a fragment is never sent.
  url.resize(std::min(url.find('#'), url.size()));
  // When the mark is missing, find returns the largest size_t, and min then keeps the full length.
  url.resize(std::min(url.find('?'), url.size()));
  // Sorted by name: limit, search, version.
  url += fmt::format("?limit={}", limit);
  // Escaping keeps an "&" or "#" in the query from starting another parameter or ending the URL.
  if (!query.empty()) url += "&search=" + netclient::QueryEscape(query);
  url += "&version=latest";

  netclient::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers.Set("Accept", "application/json");
  req.headers.Set("User-Agent", std::string(kUserAgent));
  const netclient::HTTPClient http = c.HTTP ? *c.HTTP : defaultHTTPClient();
  auto resp = http.Do(ctx, std::move(req));
  if (!resp) return base::Fail(base::Errorf("query MCP Registry: {}", resp.error()));
  // Refers into resp, which therefore has to stay alive until the body has been read and closed.
  netclient::ResponseBody& body = *resp->body;

  if (resp->status < 200 || resp->status > 299) {
    const std::string text = readErrorBody(ctx, body, kMaxErrorBodyBytes);
    body.Close();
    return base::Fail(base::NewError(
        fmt::format("query MCP Registry: http {}: {}", resp->status, base::TrimSpace(text))));
  }
  // A body longer than the cap is cut there, and the cut value fails to decode.
  auto data = body.ReadAtMost(ctx, kMaxResponseBytes);
  // Closed before the result is tested, so that the failure path closes it too.
  body.Close();
  if (!data) return base::Fail(base::Errorf("decode MCP Registry response: {}", data.error()));
  auto entries = decodeAnswer(*data);
  if (!entries)
    return base::Fail(base::Errorf("decode MCP Registry response: {}", entries.error()));
  return entries;
}

base::Time now(const Client& c) { return (c.Now != nullptr ? *c.Now : base::RealClock()).Now(); }

}  // namespace

// Every failure of fetch leads to the cache, be it a refused address, a bad status or an answer
// that does not decode. A hit carries that failure as its Warning; without one the failure itself
// is returned.
base::Result<SearchResult> Client::Search(const base::Context& ctx, std::string_view query,
                                          int limit) const {
  const std::string_view q = base::TrimSpace(query);
  limit = clampLimit(limit);
  // Built from the clamped limit, so requests for 100 and for 500 share one cache entry.
  const std::string key = cacheKey(q, limit);
  auto entries = fetch(*this, ctx, q, limit);
  if (!entries) {
    if (auto cached = loadCache(CachePath, key, now(*this))) {
      return SearchResult{
          .Entries = std::move(*cached), .FromCache = true, .Warning = entries.error().Message()};
    }
    return base::Fail(entries.error());
  }
  storeCache(ctx, CachePath, key, *entries, now(*this));
  return SearchResult{.Entries = std::move(*entries)};
}

// A failed request is an error here even when the cache holds a fresh answer. A good answer is
// stored under the key that Search uses for the same name with a limit of 100.
base::Result<Resolved> Client::Resolve(const base::Context& ctx, std::string_view name) const {
  const std::string_view n = base::TrimSpace(name);
  if (n.empty()) return base::Fail(base::NewError("registry server name is required"));
  auto entries = fetch(*this, ctx, n, kMaxLimit);
  if (!entries) return base::Fail(entries.error());
  storeCache(ctx, CachePath, cacheKey(n, kMaxLimit), *entries, now(*this));
  for (const Entry& e : *entries) {
    // The search also returns servers that merely resemble the name, so the full name has to
    // agree, letter case aside.
    if (e.Name == n || equalFold(e.Name, n)) {
      // Copied, not moved: e lies inside the list that goes into Found, which must keep the
      // matching entry intact.
      Entry match = e;
      return Resolved{.Match = std::move(match),
                      .Found = SearchResult{.Entries = std::move(*entries)}};
    }
  }
  return base::Fail(
      base::NewError(fmt::format("MCP Registry has no server named {}", base::Quote(n))));
}

}  // namespace kestovan::mcpregistry
