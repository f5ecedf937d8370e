// Install planning from URLs, repositories on the code-hosting site, local files and folders and
// package names.
#include "installsource/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "installsource/errors.h"
#include "installsource/fetch.h"
#include "installsource/marketplace.h"
#include "installsource/mcp.h"
#include "installsource/packages.h"
#include "installsource/tool.h"
#include "paths/paths.h"

namespace kestovan::installsource {

namespace {

// Matches the requested kind exactly, so a caller that also wants to serve "auto" has to list it
// beside the specific kind.
bool kindIs(const request& req, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), req.Kind) != kinds.end();
}

// Case is folded, so "Skill.MD" counts as a skill file too.
bool isSkillFileName(std::string_view base) { return base::ToLowerASCII(base) == "skill.md"; }
bool hasMarkdownExt(std::string_view path) { return base::ToLowerASCII(sourceExt(path)) == ".md"; }
// Cuts off as many characters as sourceExt reports, so "review.md" gives "review" and a name with
// no extension stays whole.
std::string withoutExt(std::string_view base) {
  return std::string(base.substr(0, base.size() - sourceExt(base).size()));
}

// A failed plan has no actions, but it can still carry the warnings gathered on the way, which
// often explain the error.
planResult planFailure(base::Error err, std::vector<std::string> warnings = {}) {
  return planResult{{}, std::move(warnings), std::move(err)};
}

// Takes the source list by value so its strings can be moved; callers hand it over with std::move.
void appendWarnings(std::vector<std::string>& to, std::vector<std::string> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The tool's raw-file host in place of the site's public one (tests point it elsewhere).
std::string onRawBase(const installSourceTool& t, std::string url) {
  const std::string publicBase = "https://" + std::string(gitHubRawHost);
  // The slash is part of the match, so a longer host name that merely begins with the public one
  // is left alone.
  if (t.gitHubRawBase != publicBase && url.starts_with(publicBase + "/")) {
    url = t.gitHubRawBase + url.substr(publicBase.size());
  }
  return url;
}

// Path and query escaping as the URL writer of the listing address needs it.
bool urlUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}
// Works byte by byte on an unescaped path. Slashes survive as separators, while a space becomes
// %20, "#" becomes %23 and "%" becomes %25, so a path that is already escaped would be escaped
// twice.
std::string escapeURLPath(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (urlUnreserved(c) ||
        std::string_view("/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // Two digits are forced, so byte 0x0A is written %0A; a multi-byte UTF-8 character becomes
      // one escape for each byte.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}
// Stricter than the path form: "&", "=" and "+" inside a value are escaped, so they cannot be read
// back as separators or as a space.
std::string escapeURLQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (urlUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}
std::string unescapeURLQuery(std::string_view s) {
  std::string plus(s);
  // Plus signs turn into spaces before percent decoding. In the other order an escaped %2B would
  // first become "+" and then wrongly a space.
  std::replace(plus.begin(), plus.end(), '+', ' ');
  // A malformed escape is not an error: the text is kept with only its plus signs replaced.
  if (auto decoded = pathUnescape(plus)) return *decoded;
  return plus;
}

// The query with ref set: parameters sorted by name, values in their order.
std::string listingQuery(std::string_view rawQuery, std::string_view ref) {
  std::map<std::string, std::vector<std::string>> params;
  size_t start = 0;
  // An empty query skips the loop. After a trailing "&" start equals the size, which substr
  // accepts, and the empty part is then ignored.
  while (start <= rawQuery.size() && !rawQuery.empty()) {
    size_t amp = rawQuery.find('&', start);
    std::string_view part =
        rawQuery.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      // Without "=" eq is npos, so substr takes the whole part as the key and the value stays
      // empty.
      std::string key = unescapeURLQuery(part.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : unescapeURLQuery(part.substr(eq + 1));
      params[key].push_back(std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // Assignment replaces every ref already in the query. With ref "main", "b=2&a=1&a=0&ref=x"
  // becomes "a=1&a=0&b=2&ref=main".
  params["ref"] = {std::string(ref)};
  std::string out;
  for (const auto& [key, values] : params) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += escapeURLQuery(key) + "=" + escapeURLQuery(v);
    }
  }
  return out;
}

// Fields are decoded in a chain of || that stops at the first failure, so err holds the first bad
// field and the later ones are left untouched.
base::Error decodeContentEntry(const base::Json& v, githubContentEntry& e) {
  if (!v.is_object()) return base::jsondecode::TypeError(v, "Go value", "githubContentEntry");
  using base::jsondecode::DecodeString;
  using base::jsondecode::Field;
  base::Error err;
  (err = DecodeString(Field(v, "name"), e.Name, "Go struct field githubContentEntry.name")) ||
      (err = DecodeString(Field(v, "path"), e.Path, "Go struct field githubContentEntry.path")) ||
      (err = DecodeString(Field(v, "type"), e.Type, "Go struct field githubContentEntry.type")) ||
      (err = DecodeString(Field(v, "download_url"), e.DownloadURL,
                          "Go struct field githubContentEntry.download_url"));
  return err;
}

// A listing body: an array of entries, or one entry (the answer for a file path).
base::Result<std::vector<githubContentEntry>> decodeContents(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed) return base::Fail(parsed.error());
  std::vector<githubContentEntry> entries;
  if (parsed->is_array()) {
    for (const base::Json& item : *parsed) {
      githubContentEntry e;
      // A null item becomes a default entry instead of failing the whole listing.
      if (item.is_null()) {
        entries.push_back(std::move(e));
        continue;
      }
      if (base::Error err = decodeContentEntry(item, e)) return base::Fail(err);
      entries.push_back(std::move(e));
    }
    return entries;
  }
  githubContentEntry e;
  // A body that is just null also gives one default entry, so the result is not an empty list in
  // that case.
  if (!parsed->is_null()) {
    if (base::Error err = decodeContentEntry(*parsed, e)) return base::Fail(err);
  }
  entries.push_back(std::move(e));
  return entries;
}

// The sort is stable, so candidates with equal names stay in the order the scan found them.
void sortCandidatesByName(std::vector<skillCandidate>& candidates) {
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const skillCandidate& a, const skillCandidate& b) { return a.Name < b.Name; });
}

// The action for one local skill in the requested mode: a registered root, a link or a copy.
action localSkillAction(const installSourceTool& t, const request& req, const skillCandidate& c) {
  // Registering points at the root that holds the skill and names the skill in it, whereas link
  // and copy act on the skill itself. Any other mode, "auto" included, ends as a copy.
  if (req.Mode == "register") return skillRootAction(t, c.RootPath, {c.Name}, req);
  if (req.Mode == "link") return skillAction(t, "link", req, c);
  return skillAction(t, "copy", req, c);
}

// stat follows symbolic links, so a link to a regular file counts, while a directory called
// SKILL.md does not.
bool hasRegularSkillFile(const std::string& folder) {
  struct stat st {};
  const std::string file = paths::Join({folder, "SKILL.md"});
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry.

planResult plan(const installSourceTool& t, const base::Context& ctx, request req) {
  // The shorthand has to be rewritten before the isURL test, so that it takes the URL route. req
  // is a by-value copy, so the caller's request does not change.
  const std::string gitPrefix = "git:" + std::string(gitHubWebHost) + "/";
  if (req.Source.starts_with(gitPrefix)) {
    req.Source =
        "https://" + std::string(gitHubWebHost) + "/" + req.Source.substr(gitPrefix.size());
  }
  if (isURL(req.Source)) return planURL(t, ctx, req);

  const std::string path = t.resolvePath(req.Source);
  struct stat info {};
  // An existing path wins over a package of the same name, because package names are considered
  // only once stat has failed.
  if (::stat(path.c_str(), &info) != 0) {
    if (kindIs(req, {"auto", "mcp"}) && looksLikePackage(req.Source)) {
      return planResult{{packageMCPAction(t, req)}, {}, {}};
    }
    return planFailure(MakeKindError(
        errSourceUnreadable,
        fmt::format("source {} is not a readable local path, URL, or supported package name",
                    base::Quote(req.Source))));
  }
  return planLocal(t, path, info, req);
}

// ---------------------------------------------------------------------------------------------
// URLs.

planResult planURL(const installSourceTool& t, const base::Context& ctx, const request& req) {
  // Two rewrites may apply here: blob page to raw file, then public raw host to the tool's own. A
  // difference from req.Source later signals that the URL was one of these.
  const std::string fetchURL = onRawBase(t, rawGitHubBlobURL(req.Source));

  if (kindIs(req, {"auto", "plugin"})) {
    // The plugin package is tried first. With kind "plugin" its outcome is final, good or bad;
    // with "auto" an error or an empty plan only moves planning on to the next interpretation.
    pluginActionsPlan pkg = planGitHubPluginPackage(t, ctx, req);
    if ((!pkg.err && !pkg.actions.empty()) || req.Kind == "plugin") {
      return planResult{std::move(pkg.actions), std::move(pkg.warnings), std::move(pkg.err)};
    }
    // These actions are dropped rather than returned, so what they hold must be released here; no
    // caller will see them.
    cleanupActionResources(pkg.actions);
  }

  const bool markdown = looksLikeMarkdownURL(fetchURL);
  const bool mcpJSON = looksLikeMCPJSONURL(fetchURL);
  // An explicit "mcp" request for a URL that names neither markdown nor MCP JSON is taken as the
  // server endpoint itself, with no download.
  if (req.Kind == "mcp" && !markdown && !mcpJSON) {
    return planResult{{remoteMCPAction(t, fetchURL, req)}, {}, {}};
  }
  if (markdown || mcpJSON || fetchURL != req.Source) {
    planResult downloaded = planDownloadedURL(t, ctx, fetchURL, req);
    if (!downloaded.err && !downloaded.actions.empty()) return downloaded;
    // Only "auto" goes on after a failed download; for a specific kind the download's own error is
    // the answer.
    if (req.Kind != "auto") return downloaded;
  }

  // This call reports misses through warnings and leaves err unset, so the test is on actions
  // alone.
  planResult repo = tryGitHubRepo(t, ctx, req);
  if (!repo.actions.empty()) return repo;

  if (req.Kind == "skill") {
    return planFailure(
        MakeKindError(errKindMismatch,
                      fmt::format("URL {} is not a direct markdown skill file or GitHub SKILL.md",
                                  base::Quote(req.Source))));
  }
  // Under "auto" the address must look like an endpoint before it is accepted as one, so an
  // ordinary web page is refused instead of being planned as a server.
  if (req.Kind == "auto" && !looksLikeRemoteMCPEndpoint(req.Source)) {
    return planFailure(MakeKindError(
        errKindMismatch,
        fmt::format("URL {} is not a direct MCP endpoint or skill manifest; provide a raw "
                    "SKILL.md, .mcp.json, or use kind='mcp' for a remote MCP endpoint",
                    base::Quote(req.Source))));
  }
  return planResult{{remoteMCPAction(t, req.Source, req)}, {}, {}};
}

planResult planDownloadedURL(const installSourceTool& t, const base::Context& ctx,
                             std::string_view address, const request& req) {
  // One download serves both readings of the text: MCP JSON first, then a skill manifest.
  auto text = fetchText(ctx, t.httpClient, address);
  if (!text) return planFailure(text.error());

  if (kindIs(req, {"auto", "mcp"})) {
    mcpJSONFile parsed = parseMCPJSON(*text);
    // Text that is not MCP JSON, or that lists no servers, is no failure yet, since under "auto"
    // it may still be a skill.
    if (!parsed.err && !parsed.entries.empty()) {
      planResult out;
      for (const config::PluginEntry& entry : parsed.entries) {
        out.actions.push_back(mcpEntryAction(t, address, req, entry));
      }
      out.warnings = std::move(parsed.warnings);
      return out;
    }
  }
  if (kindIs(req, {"auto", "skill"})) {
    // A request name of only white space counts as missing, and the name is then derived from the
    // URL.
    std::string fallback(base::TrimUnicodeSpace(req.Name));
    if (fallback.empty()) fallback = nameFromURL(address);
    auto candidate = parseSkillContent(*text, fallback, address, req.Strict.value_or(true));
    if (!candidate) return planFailure(candidate.error());
    return planResult{{skillAction(t, "copy", req, *candidate)}, {}, {}};
  }
  // Reached, for instance, when kind is "mcp" and the text gave no server entries.
  return planFailure(MakeKindError(
      errKindMismatch,
      fmt::format("downloaded URL did not contain a requested {} install source", req.Kind)));
}

// ---------------------------------------------------------------------------------------------
// Repositories.

planResult tryGitHubRepo(const installSourceTool& t, const base::Context& ctx, const request& req) {
  // An empty result with no error means "nothing found here", which lets planURL try its remaining
  // interpretations.
  planResult out;
  if (!kindIs(req, {"auto", "skill", "mcp"})) return out;
  const gitHubRepoRef repo = parseGitHubRepoSource(req.Source);
  if (!repo.OK) return out;
  // Without a ref in the URL both common default branches are tried in turn; a given ref is the
  // only one tried.
  const std::vector<std::string> refs = repo.Ref.empty()
                                            ? std::vector<std::string>{"main", "master"}
                                            : std::vector<std::string>{repo.Ref};
  for (const std::string& ref : refs) {
    // Within one ref MCP goes before skills, and the first hit returns, so a repository with a
    // usable .mcp.json yields no skill actions here.
    if (kindIs(req, {"auto", "mcp"})) {
      // For owner "o", repo "r", ref "main" and subpath "tools" the probe ends in
      // o/r/main/tools/.mcp.json.
      const std::string probe =
          t.gitHubRawBase + "/" +
          joinURLPath({repo.Owner, repo.Repo, ref, joinURLPath({repo.SubPath, ".mcp.json"})});
      planResult mcp = planDownloadedURL(t, ctx, probe, req);
      if (!mcp.err && !mcp.actions.empty()) {
        out.actions = std::move(mcp.actions);
        return out;
      }
      // A failed probe becomes a warning that names its address, so the loop can go on to skills
      // and the next ref.
      if (mcp.err) out.warnings.push_back(probe + ": " + mcp.err.Message());
    }
    if (kindIs(req, {"auto", "skill"})) {
      planResult skills = planGitHubSkillRepo(t, ctx, ref, req, repo);
      // Taken over before the outcome is tested, because a failed skill plan also brings warnings
      // for single files.
      appendWarnings(out.warnings, std::move(skills.warnings));
      if (!skills.err && !skills.actions.empty()) {
        out.actions = std::move(skills.actions);
        return out;
      }
      if (skills.err) {
        out.warnings.push_back(fmt::format("github repo {}/{}@{}: {}", repo.Owner, repo.Repo, ref,
                                           skills.err.Message()));
      }
    }
  }
  return out;
}

planResult planGitHubSkillRepo(const installSourceTool& t, const base::Context& ctx,
                               std::string_view ref, const request& req,
                               const gitHubRepoRef& repo) {
  gitHubSkillScan scan = scanGitHubSkills(t, ctx, ref, req, repo);
  // A scan error discards the candidates found so far; a partial list of skills is not offered for
  // install.
  if (scan.err) return planFailure(scan.err, std::move(scan.warnings));
  if (scan.candidates.empty()) {
    return planFailure(
        MakeKindError(errNoInstallableManifest,
                      fmt::format("no SKILL.md or <name>.md skills found under GitHub repo path {}",
                                  repo.SubPath.empty() ? "." : repo.SubPath)),
        std::move(scan.warnings));
  }
  planResult out;
  for (const skillCandidate& c : scan.candidates)
    out.actions.push_back(skillAction(t, "copy", req, c));
  std::stable_sort(out.actions.begin(), out.actions.end(),
                   [](const action& a, const action& b) { return a.Name < b.Name; });
  out.warnings = std::move(scan.warnings);
  return out;
}

gitHubSkillScan scanGitHubSkills(const installSourceTool& t, const base::Context& ctx,
                                 std::string_view ref, const request& req,
                                 const gitHubRepoRef& repo) {
  gitHubSkillScan scan;
  // A depth-first walk that shares scan by reference. It is held in a std::function so that the
  // lambda can call itself by name.
  std::function<base::Error(const std::string&, int)> walk = [&](const std::string& folder,
                                                                 int depth) -> base::Error {
    // The starting folder is depth 0 and folders at the maximum depth are still listed. Anything
    // deeper is left out without error or warning.
    if (depth > kGitHubSkillScanMaxDepth) return {};
    auto listed = fetchGitHubContents(t, ctx, ref, folder, repo);
    // A folder that cannot be listed ends the whole walk, unlike a single unreadable file, which
    // only adds a warning.
    if (!listed) return listed.error();
    std::vector<githubContentEntry> entries = std::move(*listed);
    // Sorting by path makes the visiting order, and with it the order of warnings, independent of
    // how the server arranged its answer.
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const githubContentEntry& a, const githubContentEntry& b) { return a.Path < b.Path; });
    for (const githubContentEntry& entry : entries) {
      // Checked ahead of each entry, so the list cannot outgrow the limit. Reaching it with
      // entries still to visit is an error, not a silently shortened list.
      if (scan.candidates.size() >= kGitHubSkillScanMaxCandidates) {
        return MakeKindError(errManifestInvalid,
                             fmt::format("too many skills under GitHub repo; limit is {}",
                                         kGitHubSkillScanMaxCandidates));
      }
      // Entries of a type other than "dir" or "file" match neither branch and are passed over.
      if (entry.Type == "dir") {
        if (skipSkillRepoDir(entry.Name)) continue;
        if (base::Error err = walk(entry.Path, depth + 1)) return err;
      } else if (entry.Type == "file") {
        gitHubSkillFile file = githubSkillCandidate(t, ctx, repo.Repo, req, entry);
        if (!file.warning.empty()) scan.warnings.push_back(std::move(file.warning));
        if (file.found) scan.candidates.push_back(std::move(file.candidate));
      }
    }
    return {};
  };
  // If the subpath names a file, the listing holds that one entry and the same walk handles it.
  scan.err = walk(repo.SubPath, 0);
  sortCandidatesByName(scan.candidates);
  return scan;
}

gitHubSkillFile githubSkillCandidate(const installSourceTool& t, const base::Context& ctx,
                                     std::string_view repoName, const request& req,
                                     const githubContentEntry& entry) {
  gitHubSkillFile out;
  const std::string base = sourceBaseName(entry.Path.empty() ? entry.Name : entry.Path);
  // Leaves before any download. The result has neither a candidate nor a warning, so such entries
  // go unmentioned.
  if (entry.DownloadURL.empty() || !hasMarkdownExt(base)) return out;

  std::string fallback = withoutExt(base);
  const bool skillFile = isSkillFileName(base);
  if (skillFile) {
    // A SKILL.md is named after its folder: "skills/review/SKILL.md" falls back to "review", and
    // one at the top of the repository to the repository's name. Other files, such as "notes.md",
    // use their own stem, "notes".
    const std::string folder = paths::Dir(entry.Path);
    fallback = folder == "." || folder.empty() || folder == "/" ? std::string(repoName)
                                                                : sourceBaseName(folder);
  }
  auto text = fetchText(ctx, t.httpClient, entry.DownloadURL);
  if (!text) {
    out.warning = entry.DownloadURL + ": " + text.error().Message();
    return out;
  }
  auto candidate = parseSkillContent(*text, fallback, entry.DownloadURL, req.Strict.value_or(true));
  if (!candidate) {
    // Only a file called SKILL.md earns a warning when it does not parse. Other markdown, such as
    // a readme, need not be a skill and is skipped quietly.
    if (skillFile) out.warning = candidate.error().Message();
    return out;
  }
  out.candidate = std::move(*candidate);
  out.candidate.SourcePath = entry.DownloadURL;
  // The text is moved only now, after the parser has finished reading it.
  out.candidate.Content = std::move(*text);
  out.found = true;
  return out;
}

base::Result<std::vector<githubContentEntry>> fetchGitHubContents(const installSourceTool& t,
                                                                  const base::Context& ctx,
                                                                  std::string_view ref,
                                                                  std::string_view path,
                                                                  const gitHubRepoRef& repo) {
  // A view is trimmed, so the configured base stays as it was and still appears in full in the
  // error message.
  std::string_view baseText = t.gitHubAPIBase;
  while (baseText.ends_with('/')) baseText.remove_suffix(1);
  auto base = parseURL(baseText);
  if (!base) {
    return base::Fail(
        base::NewError(fmt::format("parse GitHub API base {}", base::Quote(t.gitHubAPIBase))));
  }
  // The base address may have a path of its own, which goes in front of "repos".
  const std::string listingPath = "/" + joinURLPath({base->Path, "repos", repo.Owner, repo.Repo,
                                                     "contents", std::string(path)});
  // Escaping comes after joining, so the separators stay and only characters inside the names are
  // encoded. Query parameters of the base are kept, except that ref is replaced.
  std::string address = base->Scheme + "://" + base->Host + escapeURLPath(listingPath) + "?" +
                        listingQuery(base->RawQuery, ref);
  auto body = fetchText(ctx, t.httpClient, address);
  if (!body) return base::Fail(body.error());
  auto entries = decodeContents(*body);
  if (!entries) {
    return base::Fail(MakeKindError(
        errManifestInvalid,
        fmt::format("{}: invalid GitHub contents response: {}", address, entries.error().Message()),
        entries.error()));
  }
  return entries;
}

bool skipSkillRepoDir(std::string_view name) {
  // Trimming and lower-casing make "Assets" match as well. An empty name is also skipped, so such
  // an entry is never descended into.
  const std::string n = base::ToLowerASCII(base::TrimUnicodeSpace(name));
  return n.empty() || n == ".git" || n == ".github" || n == "assets" || n == "scripts" ||
         n == "references" || n == "node_modules";
}

// ---------------------------------------------------------------------------------------------
// Local sources.

planResult planLocal(const installSourceTool& t, const std::string& path, const struct stat& info,
                     const request& req) {
  const bool isDir = S_ISDIR(info.st_mode);
  planResult out;

  // A folder that is a plugin package gives that single action and returns, so its servers and
  // skills are not planned separately as well.
  if (isDir && kindIs(req, {"auto", "plugin"})) {
    pluginActionPlan pkg = localPluginPackageAction(t, path, req);
    if (!pkg.err) return planResult{{std::move(pkg.act)}, std::move(pkg.warnings), {}};
    if (req.Kind == "plugin") return planFailure(std::move(pkg.err), std::move(pkg.warnings));
    // Under "auto" the failed plugin attempt is kept as the first warning, which helps explain the
    // result if nothing else is found.
    out.warnings = {pkg.err.Message()};
  }

  if (kindIs(req, {"auto", "mcp"})) {
    // For a folder the file inside it is looked up; a file given directly counts only if it is
    // itself named .mcp.json.
    const std::string candidate = isDir ? paths::Join({path, ".mcp.json"}) : path;
    const bool isMCPJSON = paths::Base(candidate) == ".mcp.json";
    if (isMCPJSON) {
      mcpJSONFile read = readMCPJSON(candidate);
      if (!read.err && !read.entries.empty()) {
        for (const config::PluginEntry& entry : read.entries) {
          out.actions.push_back(mcpEntryAction(t, candidate, req, entry));
        }
        appendWarnings(out.warnings, std::move(read.warnings));
      } else if (read.err && req.Kind == "mcp") {
        // Only an explicit "mcp" request makes this fatal. Under "auto" the folder may simply have
        // no such file, and planning goes on to skills.
        return planFailure(read.err);
      }
    }
    // Folders are excluded because their execute bits mean search permission, not a program to
    // run.
    if (!isDir && !isMCPJSON && isExecutable(path, info)) {
      out.actions.push_back(localExecutableMCPAction(t, path, req));
    }
  }

  // There is no return after the MCP step, so under "auto" one folder can yield both servers and
  // skills.
  if (kindIs(req, {"auto", "skill"})) {
    auto skills = localSkillActions(t, path, info, req);
    if (!skills) {
      if (req.Kind == "skill") return planFailure(skills.error());
      out.warnings.push_back(skills.error().Message());
    } else {
      for (action& a : *skills) out.actions.push_back(std::move(a));
    }
  }

  // The collected warnings go along with the failure, so the user can see why each attempt gave
  // nothing.
  if (out.actions.empty()) {
    return planFailure(
        MakeKindError(
            errNoInstallableManifest,
            fmt::format("no installable MCP server, skill, or plugin package found at {}", path)),
        std::move(out.warnings));
  }
  // Groups the actions by Kind and orders each group by Name, so the plan does not depend on which
  // step added an action first.
  std::stable_sort(out.actions.begin(), out.actions.end(), [](const action& a, const action& b) {
    return a.Kind != b.Kind ? a.Kind < b.Kind : a.Name < b.Name;
  });
  return out;
}

base::Result<std::vector<action>> localSkillActions(const installSourceTool& t,
                                                    const std::string& path,
                                                    const struct stat& info, const request& req) {
  // Parsing is strict unless the request explicitly sets Strict to false.
  const bool strict = req.Strict.value_or(true);
  std::vector<action> out;

  // A folder without its own SKILL.md is treated as a root to scan; one that has it is a single
  // skill, handled further down.
  if (S_ISDIR(info.st_mode) && !hasRegularSkillFile(path)) {
    auto scanned = scanSkillRoot(path, strict);
    if (!scanned) return base::Fail(scanned.error());
    if (scanned->empty()) {
      return base::Fail(
          MakeKindError(errNoInstallableManifest,
                        fmt::format("no SKILL.md or <name>.md skills found under {}", path)));
    }
    // Copy and link need one action for each skill, while registering takes one action for each
    // root.
    if (req.Mode == "copy" || req.Mode == "link") {
      for (const skillCandidate& c : *scanned) out.push_back(skillAction(t, req.Mode, req, c));
      return out;
    }
    // "register", and "auto" for a root of several skills.
    std::map<std::string, std::vector<std::string>> byRoot;
    for (const skillCandidate& c : *scanned) {
      // A candidate without a root falls under the scanned path. Two skills with root /s/a and one
      // with no root, scanned from /s, make two actions: /s with one name and /s/a with two.
      byRoot[c.RootPath.empty() ? path : c.RootPath].push_back(c.Name);
    }
    for (auto& [root, names] : byRoot) {
      // The map already orders the roots; sorting the names as well makes the actions the same
      // from run to run.
      std::sort(names.begin(), names.end());
      out.push_back(skillRootAction(t, root, names, req));
    }
    return out;
  }

  std::string file = path;
  std::string fallback;
  bool folderSkill = false;
  if (S_ISDIR(info.st_mode)) {
    file = paths::Join({path, "SKILL.md"});
    fallback = paths::Base(path);
    folderSkill = true;
  } else {
    // Files are accepted by extension only at this point; whether the content is a skill is
    // decided by readSkillFile.
    if (!hasMarkdownExt(path)) {
      return base::Fail(
          MakeKindError(errKindMismatch, fmt::format("not a markdown skill file: {}", path)));
    }
    const std::string base = paths::Base(path);
    folderSkill = isSkillFileName(base);
    // Both /s/review/SKILL.md and /s/review.md fall back to "review", the first from its folder
    // and the second from its own stem.
    fallback = folderSkill ? paths::Base(paths::Dir(path)) : withoutExt(base);
  }
  auto candidate = readSkillFile(file, fallback, strict);
  if (!candidate) return base::Fail(candidate.error());
  skillCandidate c = std::move(*candidate);
  // Here the skill is the folder, not just the file: for /s/review/SKILL.md the source is
  // /s/review and the root is /s. This holds whether the folder or the SKILL.md was given.
  if (folderSkill) {
    c.IsDir = true;
    c.SourcePath = paths::Dir(file);
    c.RootPath = paths::Dir(c.SourcePath);
  } else {
    c.RootPath = paths::Dir(path);
  }
  // Applied after reading, so the requested name wins over the one the file gave. Skills found by
  // scanning a root return earlier and are not renamed here.
  if (!req.Name.empty()) c.Name = req.Name;
  out.push_back(localSkillAction(t, req, c));
  return out;
}

}  // namespace kestovan::installsource
