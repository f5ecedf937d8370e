// Planning of plugin package installs from folders, repositories and marketplaces.
#include "installsource/marketplace.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "installsource/errors.h"
#include "installsource/packages.h"
#include "paths/paths.h"
#include "pluginpkg/state.h"

namespace kestovan::installsource {

namespace {

using base::jsondecode::DecodeString;
using base::jsondecode::Field;

// The result is an owned copy, so it may outlive the text behind the view. Names, URLs and commit
// ids pass through here before they are compared or tested for emptiness.
std::string mktTrim(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Runs a cleanup once and clears it.
void mktRunCleanup(std::function<void()>& cleanup) {
  // The function is emptied before it is called, so a second call on the same variable does
  // nothing. An empty function is skipped, which lets callers pass a cleanup that was never set or
  // has been moved away.
  if (auto f = std::exchange(cleanup, nullptr)) f();
}

// The skipped capabilities as Go's %v prints the records: "[{hooks path reason} ...]".
std::string formatSkipped(const std::vector<pluginpkg::CompatibilityIssue>& skipped) {
  std::string out = "[";
  // A space goes before each record but the first: two records give "[{a b c} {d e f}]", and an
  // empty list gives "[]".
  for (size_t i = 0; i < skipped.size(); ++i) {
    if (i > 0) out += " ";
    out += "{" + skipped[i].Capability + " " + skipped[i].Path + " " + skipped[i].Reason + "}";
  }
  return out + "]";
}

// One entry of the marketplace file.
struct marketplaceEntry {
  std::string name;
  // Borrowed from the parsed document and not owned, so the JSON must outlive the entry. A key
  // present with the value null gives a pointer to a JSON null, which the planner treats
  // differently from a missing key.
  const base::Json* source = nullptr;  // null when the key is missing
};

// The decoded part of the marketplace file, with plugins in file order. Absent or null metadata
// and plugins leave their fields empty; the planner, not the decoder, rejects an empty name or an
// empty list.
struct marketplaceFile {
  std::string name;
  std::string pluginRoot;
  std::vector<marketplaceEntry> plugins;
};

base::Result<marketplaceFile> decodeMarketplace(const base::Json& v) {
  // A document that is just null decodes to an empty record without an error;
  // planClaudeMarketplace then rejects it for having no marketplace name.
  if (v.is_null()) return marketplaceFile{};
  if (!v.is_object()) {
    return base::Fail(
        base::jsondecode::TypeError(v, "Go value", "installsource.claudeMarketplace"));
  }
  marketplaceFile m;
  if (base::Error err = DecodeString(Field(v, "name"), m.name,
                                     "Go struct field "
                                     "claudeMarketplace.name")) {
    return base::Fail(err);
  }
  if (const base::Json* meta = Field(v, "metadata"); meta != nullptr && !meta->is_null()) {
    if (!meta->is_object()) {
      return base::Fail(base::jsondecode::TypeError(
          *meta, "Go struct field claudeMarketplace.metadata", "struct { PluginRoot string }"));
    }
    if (base::Error err = DecodeString(Field(*meta, "pluginRoot"), m.pluginRoot,
                                       "Go struct field claudeMarketplace.metadata.pluginRoot")) {
      return base::Fail(err);
    }
  }
  if (const base::Json* list = Field(v, "plugins"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      return base::Fail(base::jsondecode::TypeError(*list,
                                                    "Go struct field claudeMarketplace.plugins",
                                                    "[]installsource.claudeMarketplacePlugin"));
    }
    for (const base::Json& item : *list) {
      marketplaceEntry e;
      // One entry of the wrong type fails the whole file, while a null entry passes this check
      // just as an object does.
      if (!item.is_null() && !item.is_object()) {
        return base::Fail(base::jsondecode::TypeError(item,
                                                      "Go struct field claudeMarketplace.plugins",
                                                      "installsource.claudeMarketplacePlugin"));
      }
      if (base::Error err = DecodeString(Field(item, "name"), e.name,
                                         "Go struct field claudeMarketplacePlugin.plugins.name")) {
        return base::Fail(err);
      }
      // The source is kept undecoded because it may be a string or an object;
      // planClaudeMarketplace chooses by its type, so an odd source affects that entry and not the
      // decoding of the file.
      e.source = Field(item, "source");
      m.plugins.push_back(e);
    }
  }
  return m;
}

// A pinned URL object: {"source": "url", "url": ..., "sha": ...}.
struct pinnedSource {
  std::string source, url, sha;
};

std::optional<pinnedSource> decodePinned(const base::Json* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  pinnedSource p;
  // The first field that fails to decode ends the chain and its error is dropped. The caller needs
  // only to know that the object is unusable, and turns that into a warning or an error of its
  // own.
  if (DecodeString(Field(*v, "source"), p.source, "source") ||
      DecodeString(Field(*v, "url"), p.url, "url") ||
      DecodeString(Field(*v, "sha"), p.sha, "sha")) {
    return std::nullopt;
  }
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One action.

base::Result<action> pluginPackageAction(const installSourceTool& t, std::string_view source,
                                         const request& req, const pluginpkg::Package& pkg) {
  // Builds the install action from an already parsed package without touching its folder. The
  // requested name wins over the manifest's; planClaudeMarketplace clears the requested name, so
  // its actions carry manifest names.
  action a;
  a.Kind = "plugin";
  a.Action = "install_plugin_package";
  a.Name = mktTrim(req.Name);
  if (a.Name.empty()) a.Name = pkg.manifest.Name;
  // Without a home folder, Target and ConfigPath stay empty and the rest of the action is still
  // filled in.
  if (!t.kestovanHome.empty()) {
    a.Target = pluginpkg::InstallRoot(t.kestovanHome, a.Name);
    a.ConfigPath = paths::Join({t.kestovanHome, pluginpkg::StateFileName});
  }
  const pluginCapabilityCounts counts = countPluginCapabilities(pkg);
  for (const pluginpkg::AgentRef& agent : pkg.agentRefs()) a.Agents.push_back(agent.Name);
  std::sort(a.Agents.begin(), a.Agents.end());
  // Only packages of a non-native manifest kind are refused for having nothing usable; a native
  // package with zero counts still gives an action. The error kind matters:
  // planGitHubPluginPackage looks for it and passes it on unchanged.
  if (pkg.ManifestKind != pluginpkg::ManifestKindNative && counts.sum() == 0) {
    return base::Fail(
        MakeKindError(errPluginIncompatible,
                      fmt::format("plugin {} has no Kestovan-compatible capabilities; skipped: {}",
                                  base::Quote(a.Name), formatSkipped(pkg.compatibility.Skipped))));
  }
  // Every mode other than "link" after normalizing is treated as "copy".
  a.Mode = normalizeMode(req.Mode) == "link" ? "link" : "copy";
  // Risk starts at medium and is only ever raised, while the reasons add up. A linked package with
  // one hook and no MCP server ends as high with three reasons: the general one, the link and the
  // hook.
  a.RiskLevel = std::string(riskMedium);
  a.RiskReasons = {
      "installs a plugin package that can add skills, commands, hooks, and MCP servers"};
  if (a.Mode == "link") {
    a.RiskReasons.push_back("links a plugin package from a mutable local directory");
  }
  if (counts.hooks > 0) {
    a.RiskLevel = std::string(riskHigh);
    a.RiskReasons.push_back("registers shell hooks that execute during Kestovan sessions");
  }
  if (counts.mcp > 0) {
    a.RiskLevel = std::string(riskHigh);
    a.RiskReasons.push_back("adds MCP servers that can change provider-visible tool schemas");
  }
  a.Source = std::string(source);
  a.Scope = "global";
  a.Skills = pkg.manifest.Skills;
  // Skills and agents are sorted so that the plan does not depend on manifest order; commands keep
  // the order the manifest gives them.
  std::sort(a.Skills.begin(), a.Skills.end());
  a.Commands = pkg.manifest.Commands;
  setPluginPackageFields(a, pkg, counts);
  return a;
}

// ---------------------------------------------------------------------------------------------
// Local folders and repositories.

pluginActionPlan localPluginPackageAction(const installSourceTool& t, std::string_view folder,
                                          const request& req) {
  pluginActionPlan out;
  auto parsed = pluginpkg::ParseDir(folder);
  if (!parsed) {
    out.err = MakeKindError(errNoInstallableManifest, parsed.error().Message(), parsed.error());
    return out;
  }
  // Warnings are stored before the action is built, so they reach the caller even when the package
  // turns out to be incompatible.
  out.warnings = parsed->warnings;
  auto a = pluginPackageAction(t, folder, req, parsed->package);
  if (!a) {
    out.err = a.error();
    return out;
  }
  out.act = std::move(*a);
  return out;
}

pluginActionsPlan planGitHubPluginPackage(const installSourceTool& t, const base::Context& ctx,
                                          const request& req) {
  // Fetches the repository, tries it as a single plugin package, and falls back to its marketplace
  // file only when ParseDir fails. A package that parses but is refused by pluginPackageAction
  // ends the plan there, with no fallback.
  pluginActionsPlan out;
  const gitHubRepoRef repo = parseGitHubRepoSource(mktTrim(req.Source));
  if (!repo.OK) {
    out.err = MakeKindError(errKindMismatch, fmt::format("plugin URL {} is not a GitHub repository",
                                                         base::Quote(req.Source)));
    return out;
  }
  const std::string mode = normalizeMode(req.Mode) == "link" ? "link" : "copy";
  auto prepared = pluginSource(t, ctx, req.Source, mode);
  if (!prepared) {
    out.err = prepared.error();
    return out;
  }
  // From here on this function owns the cleanup: each path below must either run it or hand it to
  // an action.
  std::function<void()> clone_cleanup = std::move(prepared->cleanup);

  auto parsed = pluginpkg::ParseDir(prepared->root);
  if (parsed) {
    out.warnings = parsed->warnings;
    auto a = pluginPackageAction(t, req.Source, req, parsed->package);
    // Runs before the result is checked, so that success and failure both release the clone. The
    // action made here carries the commit but no prepared folder, and nothing below reads the root
    // again.
    mktRunCleanup(clone_cleanup);
    if (!a) {
      out.err = a.error();
      return out;
    }
    a->Source = req.Source;
    a->Commit = prepared->commit;
    out.actions.push_back(std::move(*a));
    return out;
  }

  pluginActionsPlan market =
      planClaudeMarketplace(t, ctx, prepared->root, prepared->commit, req, repo);
  out.warnings = market.warnings;
  if (market.err) {
    mktRunCleanup(clone_cleanup);
    // An incompatible package was found and understood, so its own error says more than a report
    // that nothing was found. Other failures give both reasons, the plugin parse error and the
    // marketplace error.
    if (base::Is(market.err, errPluginIncompatible)) {
      out.err = market.err;
    } else {
      out.err = MakeKindError(
          errNoInstallableManifest,
          fmt::format("no plugin manifest or supported Claude marketplace found in GitHub "
                      "repository {}/{}: plugin: {}; marketplace: {}",
                      repo.Owner, repo.Repo, parsed.error().Message(), market.err.Message()),
          market.err);
    }
    return out;
  }
  if (req.Apply && !market.actions.empty() && clone_cleanup) {
    // Relative entries point into the marketplace clone: it goes when the first action's
    // resources go.
    action& first = market.actions.front();
    // The capture moves the action's old cleanup out before the new function replaces it, and runs
    // it before the clone's. Other actions may have prepared folders in the same clone, so the
    // first action's cleanup must not run while any of them is still needed.
    first.cleanup = [own = std::move(first.cleanup), clone = std::move(clone_cleanup)] {
      if (own) own();
      clone();
    };
  } else {
    mktRunCleanup(clone_cleanup);
  }
  out.actions = std::move(market.actions);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Marketplaces.

pluginActionsPlan planClaudeMarketplace(const installSourceTool& t, const base::Context& ctx,
                                        std::string_view dir, std::string_view commit,
                                        const request& req, const gitHubRepoRef& repo) {
  // Turns the marketplace file in dir into actions, one for each supported plugin or just the one
  // named in the request. An unusable entry is skipped with a warning when planning all, but is an
  // error when it was asked for by name. Bad relative paths, failed clones, unparsable packages,
  // name mismatches and duplicates fail the whole plan in both cases.
  pluginActionsPlan out;
  const std::string file(claudeMarketplaceFile);
  // Every way out with an error runs the cleanups of the actions built so far.
  const auto fail = [&out](base::Error err) {
    for (action& a : out.actions) mktRunCleanup(a.cleanup);
    out.actions.clear();
    // Sorting comes first because unique drops only neighbouring repeats: b, a, b becomes a, b.
    // Warnings survive a failure, while the actions do not.
    std::sort(out.warnings.begin(), out.warnings.end());
    out.warnings.erase(std::unique(out.warnings.begin(), out.warnings.end()), out.warnings.end());
    out.err = std::move(err);
    // The plan is captured by reference, so without the move the return would copy it. It must not
    // be used after this call.
    return std::move(out);
  };

  // Marketplace packages live in temporary clones: a link to one would dangle.
  if (normalizeMode(req.Mode) == "link") {
    return fail(base::NewError(
        "link mode needs a local plugin folder: marketplace packages are copied; use mode=copy"));
  }
  auto text = fileutil::ReadFile(paths::Join({dir, file}));
  if (!text) return fail(text.error());
  auto json = base::ParseJsonKeepNumbers(*text);
  if (!json) return fail(base::Errorf("parse {}: {}", file, json.error()));
  auto market = decodeMarketplace(*json);
  if (!market) return fail(base::Errorf("parse {}: {}", file, market.error()));
  if (mktTrim(market->name).empty()) {
    return fail(base::NewError(fmt::format("{} has no marketplace name", file)));
  }
  if (market->plugins.empty()) {
    return fail(base::NewError(fmt::format("{} contains no plugins", file)));
  }
  // Counts all entries, even when a single plugin is wanted, and comes before the loop, where each
  // pinned entry can cost a clone.
  if (market->plugins.size() > static_cast<size_t>(maxMarketplacePlugins)) {
    return fail(base::NewError(fmt::format("{} contains {} plugins; limit is {}", file,
                                           market->plugins.size(), maxMarketplacePlugins)));
  }

  // The ref is used only in the web address shown as the source of relative entries; it does not
  // choose what is installed. The order is the ref from the URL, then the branch checked out in
  // dir, then "main".
  std::string ref = mktTrim(repo.Ref);
  if (ref.empty()) ref = currentPluginGitBranch(ctx, dir);
  if (ref.empty()) ref = "main";
  const std::string wanted = mktTrim(req.Name);
  request entry_req = req;
  // The requested name picks the entry in the loop below. It is cleared here so that
  // pluginPackageAction takes the name from the manifest, which is checked against the entry's
  // name.
  entry_req.Name.clear();

  bool wanted_found = false;
  std::vector<std::string> seen;
  for (const marketplaceEntry& entry : market->plugins) {
    const std::string name = mktTrim(entry.name);
    if (!wanted.empty() && name != wanted) continue;
    // Past the filter above, a non-empty wanted name means this entry is the one asked for.
    // Entries with other names are passed over silently, without warnings or duplicate checks.
    const bool is_wanted = !wanted.empty();
    if (is_wanted) wanted_found = true;
    if (name.empty()) {
      out.warnings.push_back("skipped Claude marketplace entry with an empty name");
      continue;
    }
    const std::string qname = base::Quote(name);
    if (!pluginpkg::IsValidName(name)) {
      if (is_wanted) {
        return fail(
            base::NewError(fmt::format("marketplace plugin {} is not a valid plugin name", qname)));
      }
      out.warnings.push_back(
          fmt::format("skipped Claude marketplace plugin {}: not a valid plugin name", qname));
      continue;
    }
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return fail(base::NewError(fmt::format("{} contains duplicate plugin name {}", file, qname)));
    }
    // Recorded before the source is examined, so an entry that is later skipped still makes a
    // second one of the same name a duplicate.
    seen.push_back(name);

    std::string folder, source, entry_commit;
    std::function<void()> entry_cleanup;
    // Strings and JSON null are read as paths inside the marketplace. Null becomes an empty path,
    // which claudeMarketplaceRelativePath refuses, failing the plan; a missing key goes to the
    // other branch and counts as an object that is not pinned.
    if (entry.source != nullptr && (entry.source->is_string() || entry.source->is_null())) {
      const std::string text_source =
          entry.source->is_string() ? entry.source->get<std::string>() : "";
      if (marketplaceSourceIsExternal(text_source)) {
        const std::string why = fmt::format("external source {} must use a pinned URL object",
                                            base::Quote(text_source));
        if (is_wanted) {
          return fail(base::NewError(fmt::format("marketplace plugin {}: {}", qname, why)));
        }
        out.warnings.push_back(fmt::format("skipped Claude marketplace plugin {}: {}", qname, why));
        continue;
      }
      auto rel = claudeMarketplaceRelativePath(market->pluginRoot, text_source);
      if (!rel) return fail(base::Errorf("plugin {}: {}", qname, rel.error()));
      // A folder that resolves outside the marketplace (a link in the repository) is refused;
      // a missing one is left to the parser to report.
      auto inside = pluginRootFromClone(dir, *rel);
      if (!inside && !base::Is(inside.error(), errSourceUnreadable)) {
        return fail(base::Errorf("plugin {}: {}", qname, inside.error()));
      }
      folder = inside ? *inside : paths::Join({dir, *rel});
      source = "https://" + std::string(gitHubWebHost) + "/" +
               joinURLPath({repo.Owner, repo.Repo, "tree", ref, repo.SubPath, *rel});
      entry_commit = std::string(commit);
    } else {
      std::optional<pinnedSource> pinned = decodePinned(entry.source);
      // The commit id must be complete, so that the entry names one exact commit and not a branch
      // or tag that can move. The type must be exactly "url", while the id may have spaces around
      // it.
      if (!pinned || pinned->source != "url" || !isFullCommitID(mktTrim(pinned->sha))) {
        if (is_wanted) {
          return fail(base::NewError(
              fmt::format("marketplace plugin {}: object source requires source=url, a GitHub "
                          "URL, and a full 40-character SHA",
                          qname)));
        }
        out.warnings.push_back(fmt::format(
            "skipped Claude marketplace plugin {}: object source is not a pinned GitHub URL",
            qname));
        continue;
      }
      const std::string url = mktTrim(pinned->url);
      if (!parseGitHubRepoSource(url).OK) {
        if (is_wanted) {
          return fail(base::NewError(
              fmt::format("marketplace plugin {}: pinned URL {} is not a GitHub repository", qname,
                          base::Quote(pinned->url))));
        }
        out.warnings.push_back(fmt::format(
            "skipped Claude marketplace plugin {}: pinned URL is not a GitHub repository", qname));
        continue;
      }
      auto prepared = pluginSource(t, ctx, url, "copy");
      if (!prepared)
        return fail(base::Errorf("marketplace plugin {}: {}", qname, prepared.error()));
      // Until this is handed to an action, fail does not know about it, so each error return below
      // must run it first. It stays empty for relative entries, where running it does nothing.
      entry_cleanup = std::move(prepared->cleanup);
      const std::string sha = base::ToLowerASCII(mktTrim(pinned->sha));
      // Both ids are lowered because hexadecimal digits may be written in either case. The
      // checkout is needed only when the clone is not already at the pinned commit.
      if (base::ToLowerASCII(prepared->commit) != sha) {
        if (base::Error err = checkoutPluginCommit(ctx, prepared->root, sha)) {
          mktRunCleanup(entry_cleanup);
          return fail(base::Errorf("marketplace plugin {}: {}", qname, err));
        }
      }
      folder = prepared->root;
      source = url;
      entry_commit = sha;
    }

    auto parsed = pluginpkg::ParseDir(folder);
    if (!parsed) {
      mktRunCleanup(entry_cleanup);
      return fail(base::Errorf("plugin {}: {}", qname, parsed.error()));
    }
    out.warnings.insert(out.warnings.end(), parsed->warnings.begin(), parsed->warnings.end());
    // The match is exact, so the name a user picks from the marketplace is the name the package is
    // installed under.
    if (parsed->package.manifest.Name != name) {
      mktRunCleanup(entry_cleanup);
      return fail(base::NewError(fmt::format("marketplace plugin {} points to manifest named {}",
                                             qname, base::Quote(parsed->package.manifest.Name))));
    }
    auto a = pluginPackageAction(t, source, entry_req, parsed->package);
    if (!a) {
      mktRunCleanup(entry_cleanup);
      // Passed on without added text, unlike the errors above, so that the caller can recognise an
      // incompatible package by its kind.
      return fail(a.error());
    }
    a->Source = source;
    a->Commit = entry_commit;
    // When applying, the action keeps the folder and takes over its cleanup, so the installer uses
    // the very files that were parsed. A mere plan needs neither, and the clone is released at
    // once.
    if (req.Apply) {
      a->preparedRoot = folder;
      a->cleanup = std::move(entry_cleanup);
    } else {
      mktRunCleanup(entry_cleanup);
    }
    out.actions.push_back(std::move(*a));
  }

  if (!wanted.empty() && !wanted_found) {
    return fail(
        base::NewError(fmt::format("{} does not contain plugin {}", file, base::Quote(wanted))));
  }
  // Reached with no actions only when no name was requested and every entry was skipped, since a
  // requested entry either adds an action or returns an error.
  if (out.actions.empty()) {
    return fail(base::NewError(fmt::format("{} contains no supported plugins", file)));
  }
  // The order by name also decides which action comes first, and planGitHubPluginPackage ties the
  // cleanup of the marketplace clone to that one.
  std::stable_sort(out.actions.begin(), out.actions.end(),
                   [](const action& x, const action& y) { return x.Name < y.Name; });
  std::sort(out.warnings.begin(), out.warnings.end());
  out.warnings.erase(std::unique(out.warnings.begin(), out.warnings.end()), out.warnings.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Relative sources.

base::Result<std::string> cleanMarketplaceRelPath(std::string_view label, std::string_view value) {
  std::string v = mktTrim(value);
  if (v.empty()) return base::Fail(base::NewError(fmt::format("{} is empty", label)));
  std::string p = v;
  // The prefix goes before the absolute check, so ".//etc" becomes "/etc" and is refused. A
  // leading ".." is let through here, because only the joined path shows whether it leaves the
  // repository.
  if (p.starts_with("./")) p = p.substr(2);
  p = paths::CleanPath(p);
  if (paths::IsAbs(p)) {
    return base::Fail(base::NewError(fmt::format(
        "{} {} must be a relative path inside the marketplace repository", label, base::Quote(v))));
  }
  return p;
}

base::Result<std::string> claudeMarketplaceRelativePath(std::string_view plugin_root,
                                                        std::string_view source) {
  std::string root_text = mktTrim(plugin_root);
  // A missing plugin root means the repository root; "." stands in for it because an empty value
  // would be refused as an error.
  if (root_text.empty()) root_text = ".";
  auto root = cleanMarketplaceRelPath("metadata.pluginRoot", root_text);
  if (!root) return root;
  auto src = cleanMarketplaceRelPath("source", source);
  if (!src) return src;
  const std::string joined = paths::Join({*root, *src});
  // With root "plugins", "./a" gives "plugins/a" and "../tools/a" gives "tools/a", both accepted.
  // ".." gives ".", the repository itself, and "../.." gives "..", both refused. The test looks
  // for "../" and not just two dots, so a folder named "..a" is still allowed.
  if (joined == "." || joined == ".." || joined.starts_with("../")) {
    return base::Fail(base::NewError(fmt::format(
        "source {} escapes or does not identify a plugin subdirectory", base::Quote(source))));
  }
  return joined;
}

bool marketplaceSourceIsExternal(std::string_view text) {
  const std::string s = mktTrim(text);
  return s.find("://") != std::string::npos || s.starts_with("git@");
}

}  // namespace kestovan::installsource
