/*
 * Finds skills in Markdown files and folders, plans their installation, carries the plan out and
 * checks that the result can be discovered. Text is parsed into candidates, the builders turn a
 * candidate or a whole root into an action, and the apply functions later act on that action and
 * fill in where the skill ended up. Copying and linking share one layout and one conflict check,
 * and both finish in the verifier, which keeps a skill store for each scope. Code that changes the
 * configured skill roots must invalidate the verifier, or later checks would use the old roots.
 */
#include "installsource/skills.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "config/accessors.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "fileutil/encoding/encoding.h"
#include "frontmatter/frontmatter.h"
#include "installsource/classify.h"
#include "installsource/errors.h"
#include "installsource/scopes.h"
#include "paths/paths.h"
#include "skill/skill.h"

namespace kestovan::installsource {

namespace {

constexpr std::string_view kReasonLink = "symlink to a foreign path";
constexpr std::string_view kReasonCopyDir = "copy of a directory";
// Planning and applying a link both use this text. addReason compares whole texts, so they must
// share the constant for the reason to appear once.
constexpr std::string_view kReasonLinkEscapes =
    "link target is an absolute path outside the project or home root";
constexpr std::string_view kReasonRegisterRoot = "adds a new skill root to the active config";

// The two front-matter keys a skill install reads; other keys are ignored.
struct skillHeader final : frontmatter::Record {
  // Both fields stay empty when their key is absent or null, and parseSkillContent takes empty as
  // the sign to try its fallbacks.
  std::string name;
  std::string description;

  bool Declares(std::string_view key) const override {
    return key == "name" || key == "description";
  }
  base::Error Assign(const frontmatter::Node& header) override {
    if (base::Error err = assignText(header, "name", name)) return err;
    return assignText(header, "description", description);
  }

 private:
  static base::Error assignText(const frontmatter::Node& header, std::string_view key,
                                std::string& out) {
    const frontmatter::Node* n = header.Get(key);
    if (n == nullptr || n->kind == frontmatter::Node::Kind::kNull) return {};
    if (n->kind != frontmatter::Node::Kind::kScalar) {
      return base::Errorf("front matter: line {}: cannot decode a {} into the text {}", n->line,
                          n->kind == frontmatter::Node::Kind::kSequence ? "list" : "mapping",
                          base::Quote(key));
    }
    out = n->text;
    return {};
  }
};

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Because the lookup does not follow a final link, a dangling link still counts as something in
// the way.
bool lexists(const std::string& path) { return lstatPath(path).has_value(); }

void addReason(action& a, std::string_view reason) {
  if (std::find(a.RiskReasons.begin(), a.RiskReasons.end(), reason) == a.RiskReasons.end()) {
    a.RiskReasons.emplace_back(reason);
  }
}

std::string placeholderWarning(std::string_view name) {
  return fmt::format(
      "skill {} has no description frontmatter; it is installed but the skills index will use a "
      "placeholder",
      base::Quote(name));
}

// The parsed skill an install action carries.
base::Result<std::shared_ptr<const skillCandidate>> actionSkill(const action& a) {
  if (!a.skill) {
    return base::Fail(MakeKindError(
        errManifestInvalid,
        fmt::format("{} action for {} carries no parsed skill", a.Action, base::Quote(a.Name))));
  }
  return a.skill;
}

// Fails with errTargetExists when anything is at one of the skill's conflict targets.
base::Error checkConflicts(const installSourceTool& t, std::string_view name,
                           std::string_view scope) {
  auto targets = skillConflictTargets(t, name, scope);
  if (!targets) return targets.error();
  for (const std::string& p : *targets) {
    if (lexists(p)) {
      return MakeKindError(errTargetExists,
                           fmt::format("skill {} already exists at {}", base::Quote(name), p));
    }
  }
  return {};
}

// Whether path, with its links resolved, is folder or lies below it (folder resolved too).
bool resolvesWithin(const std::string& path, const std::string& folder) {
  // With a null buffer, realpath allocates its result, which is why both are freed below. A path
  // that cannot be resolved gives null and counts as not within.
  char* p = realpath(path.c_str(), nullptr);
  char* f = folder.empty() ? nullptr : realpath(folder.c_str(), nullptr);
  bool within = false;
  if (p != nullptr && f != nullptr) {
    const std::string_view ps = p, fs = f;
    // The slash test keeps /a/ws2 out of /a/ws. The index stays in range because equal paths were
    // accepted first, so a path that starts with the folder is longer here. The root folder needs
    // its own case, since it already ends in the slash.
    within = ps == fs || fs == "/" || (ps.starts_with(fs) && ps[fs.size()] == '/');
  }
  free(p);
  free(f);
  return within;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading and scanning.

base::Result<skillCandidate> parseSkillContent(std::string_view text,
                                               std::string_view fallback_name,
                                               std::string_view source, bool strict) {
  std::string content;
  content.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a carriage return followed by a line feed is dropped; a lone one stays in the content.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    content += text[i];
  }
  // The byte order mark is removed before decoding, so that the front matter starts at the first
  // byte.
  if (content.size() > 2 && content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);

  skillHeader header;
  auto body = frontmatter::Decode(content, header, false);
  if (!body) {
    return base::Fail(MakeKindError(
        errManifestInvalid,
        fmt::format("skill frontmatter at {} is invalid YAML: {}", source, body.error()),
        body.error()));
  }

  std::string name = trimmed(header.name);
  frontmatter::Fields fields;
  bool split = false;
  // The simpler split is a second source for values the decoder left empty. It runs at most once,
  // on first need, and the returned reference is the same object as fields, so iterators from it
  // can be compared with fields.end().
  const auto splitFields = [&]() -> const frontmatter::Fields& {
    if (!split) {
      fields = frontmatter::Split(content).fields;
      split = true;
    }
    return fields;
  };
  if (name.empty()) {
    if (auto it = splitFields().find("name"); it != fields.end()) name = trimmed(it->second);
  }
  if (name.empty()) name = trimmed(fallback_name);
  // The check comes after all fallbacks, so a name taken from a file or folder is held to the same
  // rule. The name later becomes a path component.
  if (!skill::IsValidName(name)) {
    return base::Fail(MakeKindError(
        errManifestInvalid,
        fmt::format("skill {} at {} has an invalid name", base::Quote(name), source)));
  }

  std::string description = collapseSpaces(header.description);
  if (description.empty()) {
    if (auto it = splitFields().find("description"); it != fields.end()) {
      description = collapseSpaces(it->second);
    }
  }
  // Without strict, a missing description or an empty body is let through; a missing description
  // then shows up as a warning at verification.
  if (strict) {
    if (description.empty()) {
      return base::Fail(MakeKindError(
          errManifestInvalid, fmt::format("skill {} at {} is missing description frontmatter",
                                          base::Quote(name), source)));
    }
    if (base::TrimUnicodeSpace(*body).empty()) {
      return base::Fail(MakeKindError(
          errManifestInvalid,
          fmt::format("skill {} at {} has an empty body", base::Quote(name), source)));
    }
  }

  skillCandidate c;
  c.Name = std::move(name);
  c.Description = std::move(description);
  c.SourcePath = std::string(source);
  // This is the text after line ends and the byte order mark were normalized. Copying a
  // single-file skill writes it, so the installed file can differ in bytes from its source.
  c.Content = std::move(content);
  return c;
}

base::Result<skillCandidate> readSkillFile(const std::string& path, std::string_view fallback_name,
                                           bool strict) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return base::Fail(text.error());
  auto c = parseSkillContent(*text, fallback_name, path, strict);
  if (!c) return c;
  c->SourcePath = path;
  return c;
}

int pathDepth(std::string_view rel) {
  if (rel.empty() || rel == ".") return 0;
  // Cleaning first keeps redundant parts from counting: "a//b/./c" becomes "a/b/c" and has depth
  // 3.
  const std::string clean = paths::CleanPath(rel);
  int depth = 0;
  size_t start = 0;
  // For "a/b" the ends found are 1 and 3, giving depth 2; start then becomes 4, past the size, and
  // the loop stops.
  while (start <= clean.size()) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    if (end > start) ++depth;
    start = end + 1;
  }
  return depth;
}

base::Result<std::vector<skillCandidate>> scanSkillRoot(const std::string& root, bool strict) {
  std::vector<skillCandidate> out;
  base::Error err = walkLexical(root, [&](const walkEntry& e, base::Error& fail) {
    // One unreadable entry fails the whole scan, unlike a skill file that does not parse, which is
    // passed over below.
    if (e.err) {
      fail = e.err;
      return walkStep::stop;
    }
    if (e.rel == ".") return walkStep::next;
    const int depth = pathDepth(e.rel);
    const std::string base_name = paths::Base(e.rel);
    if (S_ISDIR(e.info.st_mode)) {
      // A folder exactly at the depth limit is still entered; the ones below it are not.
      if (depth > kMaxSkillScanDepth || base::ToLowerASCII(base_name) == ".git") {
        return walkStep::skipDir;
      }
      return walkStep::next;
    }
    if (out.size() >= kMaxSkillCandidates) {
      // Setting fail discards what was collected, so the caller gets an error and not a silently
      // shortened list.
      fail = MakeKindError(errManifestInvalid, fmt::format("too many skills under {}; limit is {}",
                                                           root, kMaxSkillCandidates));
      return walkStep::stop;
    }
    if (!S_ISREG(e.info.st_mode)) return walkStep::next;
    const std::string lower = base::ToLowerASCII(base_name);
    if (!lower.ends_with(".md")) return walkStep::next;
    const std::string dir_rel = paths::Dir(e.rel);
    const int dir_depth = pathDepth(dir_rel);
    if (dir_depth > kMaxSkillScanDepth) return walkStep::next;
    const std::string dir = paths::Dir(e.path);
    if (lower == "skill.md") {
      // A SKILL.md directly in the scanned root would make the root itself the skill, so it is not
      // listed as one of the root's skills.
      if (dir_rel == ".") return walkStep::next;
      auto c = readSkillFile(e.path, paths::Base(dir), strict);
      if (!c) return walkStep::next;
      c->IsDir = true;
      // The reader set the file's path; a folder skill is identified by its folder, which is what
      // gets copied or linked. For /r/tools/fmt/SKILL.md the source becomes /r/tools/fmt, the root
      // /r/tools, and the fallback name was "fmt".
      c->SourcePath = dir;
      c->RootPath = paths::Dir(dir);
      out.push_back(std::move(*c));
      return walkStep::next;
    }
    auto c =
        readSkillFile(e.path, std::string_view(base_name).substr(0, base_name.size() - 3), strict);
    if (!c) return walkStep::next;
    c->RootPath = dir;
    out.push_back(std::move(*c));
    return walkStep::next;
  });
  if (err) return base::Fail(err);
  // The stable sort keeps skills of equal name in walk order. Duplicates are not removed here.
  std::stable_sort(out.begin(), out.end(), [](const skillCandidate& a, const skillCandidate& b) {
    return a.Name < b.Name;
  });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Layout.

base::Result<std::string> skillInstallRoot(const installSourceTool& t, std::string_view scope) {
  if (scope == "global") {
    // A blank home would otherwise give a path relative to the process's working folder.
    if (base::TrimUnicodeSpace(t.kestovanHome).empty()) {
      return base::Fail(MakeKindError(errSourceUnreadable,
                                      "global skill install requires a Kestovan home directory"));
    }
    return paths::Join({t.kestovanHome, "skills"});
  }
  return paths::Join({t.root, ".kestovan", "skills"});
}

base::Result<std::string> skillCanonicalPath(const installSourceTool& t, std::string_view name,
                                             std::string_view scope) {
  // The name is checked before it is joined, so that it cannot steer the path out of the skill
  // root.
  if (!skill::IsValidName(name)) {
    return base::Fail(
        MakeKindError(errManifestInvalid, fmt::format("invalid skill name {}", base::Quote(name))));
  }
  auto root = skillInstallRoot(t, scope);
  if (!root) return root;
  return paths::Join({*root, name, "SKILL.md"});
}

base::Result<std::array<std::string, 3>> skillConflictTargets(const installSourceTool& t,
                                                              std::string_view name,
                                                              std::string_view scope) {
  auto canonical = skillCanonicalPath(t, name, scope);
  if (!canonical) return base::Fail(canonical.error());
  const std::string dir = paths::Dir(*canonical);
  // For "fmt" in the project /w these are /w/.kestovan/skills/fmt, SKILL.md inside that folder,
  // and the flat file /w/.kestovan/skills/fmt.md. The flat file counts because a scan would list
  // it under the same fallback name.
  return std::array<std::string, 3>{dir, *canonical,
                                    paths::Join({paths::Dir(dir), std::string(name) + ".md"})};
}

// ---------------------------------------------------------------------------------------------
// Action builders.

action skillAction(const installSourceTool& t, std::string_view mode, const request& req,
                   const skillCandidate& candidate) {
  const bool link = mode == "link";
  action a;
  a.Kind = "skill";
  a.Action = link ? "link_skill" : "copy_skill";
  a.Name = candidate.Name;
  a.Source = candidate.SourcePath;
  a.Scope = t.installScope("skill", candidate.SourcePath, req);
  // A failure leaves the paths empty and is not reported here. Applying the action works out the
  // path again and returns the error then.
  if (auto canonical = skillCanonicalPath(t, candidate.Name, a.Scope)) {
    a.Target = *canonical;
    a.CanonicalPath = *canonical;
  }
  if (auto root = skillInstallRoot(t, a.Scope)) a.InstallRoot = *root;
  a.ConfigPath = t.configPath(a.Scope);
  a.Mode = link ? "link" : "copy";
  a.Skills = {candidate.Name};
  a.SkillCount = 1;
  a.Layout = "canonical_dir";
  // The action keeps its own read-only copy of the candidate. A single-file copy later writes this
  // content without reading the source again, while a folder is copied from disk at that time.
  a.skill = std::make_shared<const skillCandidate>(candidate);

  if (link) {
    a.RiskLevel = riskMedium;
    addReason(a, kReasonLink);
    // The unsafe target is only marked here, so the plan can show the risk; applying it is what
    // refuses.
    if (!isLinkTargetSafe(candidate.SourcePath, t.home, t.root)) {
      a.RiskLevel = riskHigh;
      addReason(a, kReasonLinkEscapes);
    }
  } else {
    a.RiskLevel = riskLow;
    if (candidate.IsDir) {
      a.RiskLevel = riskMedium;
      addReason(a, kReasonCopyDir);
    }
  }
  return a;
}

action skillRootAction(const installSourceTool& t, std::string_view root,
                       const std::vector<std::string>& names, const request& req) {
  action a;
  a.Kind = "skill";
  a.Action = "register_skill_root";
  a.RiskLevel = riskMedium;
  a.RiskReasons = {std::string(kReasonRegisterRoot)};
  a.Source = std::string(root);
  a.Target = std::string(root);
  a.Scope = t.installScope("skill", root, req);
  a.ConfigPath = t.configPath(a.Scope);
  a.Mode = "register";
  // These names are the promise of the action: after registration each must be discoverable, or
  // applying fails.
  a.Skills = names;
  a.SkillCount = static_cast<int64_t>(names.size());
  a.Layout = "registered_root";
  a.InstallRoot = std::string(root);
  return a;
}

// ---------------------------------------------------------------------------------------------
// Verification.

skillVerifier::~skillVerifier() {
  // The probe folder lives in a real install root, so it must not outlast the verifier. A
  // destructor has no way to report a failed removal.
  if (!probe_.empty()) (void)removeAll(probe_);
}

// Dropping a store also drops its set of known names, so the next check reloads the configuration
// and runs a full discovery.
void skillVerifier::invalidate() { stores_.clear(); }

skillVerifier::scopeStore& skillVerifier::storeFor(std::string_view scope) {
  if (auto it = stores_.find(scope); it != stores_.end()) return it->second;
  const installSourceTool& t = *tool_;
  const std::string cfg_path =
      scope == "project" ? paths::Join({t.root, "kestovan.toml"}) : t.configPath(scope);
  const config::Config cfg = config::loadForEdit(cfg_path, false);

  scopeStore s;
  s.warnings = std::make_shared<std::string>();
  skill::Options opts;
  opts.HomeDir = t.home;
  opts.KestovanHomeDir = t.kestovanHome;
  opts.ProjectRoot = t.root;
  opts.CustomPaths = config::SkillCustomPaths(&cfg);
  opts.DisableBuiltins = true;
  // The callback shares ownership of the text, so it stays valid when the scope's record is moved
  // into the map. verify clears and reads the same string.
  opts.Stderr = [w = s.warnings](std::string_view line) { w->append(line); };
  s.store = skill::New(std::move(opts));
  ++stores_built_;
  return stores_.emplace(std::string(scope), std::move(s)).first->second;
}

std::optional<base::Error> skillVerifier::quickVerify(scopeStore& s, std::string_view name,
                                                      action& a) {
  // Only a copy of a name nothing else has: then, with the roots otherwise as discovered, the
  // full discovery would list this folder's skill under the name exactly when a scan of the
  // folder alone does.
  if (!s.known || s.known->contains(name) || a.Action != "copy_skill") return std::nullopt;
  const std::string skill_dir = paths::Dir(a.CanonicalPath);
  const std::string install_root = paths::Dir(skill_dir);
  if (paths::Base(a.CanonicalPath) != "SKILL.md" || paths::Base(skill_dir) != name) {
    return std::nullopt;
  }
  std::string root_dir;
  bool project_root = false;
  for (const skill::Root& r : s.store->Roots()) {
    // The install root must be one the store already reads; otherwise a probe could find a skill
    // that the real discovery would miss.
    if (paths::CleanPath(r.Dir) == install_root && r.Status == skill::kPathStatusOK) {
      root_dir = paths::CleanPath(r.Dir);
      project_root = r.Scope == skill::kScopeProject;
      break;
    }
  }
  auto info = lstatPath(skill_dir);
  if (root_dir.empty() || !info || !S_ISDIR(info->st_mode)) return std::nullopt;
  // A project root is read only while it resolves inside the workspace, which the probe root
  // would not check.
  if (project_root && !resolvesWithin(skill_dir, tool_->root)) return std::nullopt;

  // The probe root is a hidden folder of the install root (scans do not enter it) that holds
  // one link to the folder while the probe store reads it.
  if (probe_.empty()) {
    auto made = makeStagingDir(paths::Join({install_root, "verify"}));
    if (!made) return std::nullopt;
    probe_ = *made;
  }
  const std::string link = paths::Join({probe_, name});
  if (symlink(skill_dir.c_str(), link.c_str()) != 0) return std::nullopt;
  auto warnings = std::make_shared<std::string>();
  skill::Options opts;
  // Both home folders point inside the probe, so skills from the user's real homes cannot mix into
  // the listing.
  opts.HomeDir = paths::Join({probe_, "home"});
  opts.KestovanHomeDir = paths::Join({probe_, "kestovan"});
  opts.CustomPaths = {probe_};
  opts.DisableBuiltins = true;
  opts.Stderr = [warnings](std::string_view line) { warnings->append(line); };
  // The listing is held by value, so the link can be removed at once, before any of the returns
  // below.
  const std::vector<skill::Skill> listed = skill::New(std::move(opts))->List();
  ::unlink(link.c_str());

  const std::string prefix = link + "/";
  // Anything but exactly one skill, with this name and under this link, is left to the full
  // discovery.
  if (listed.size() != 1 || listed[0].Name != name || !listed[0].Path.starts_with(prefix)) {
    return std::nullopt;
  }
  // The path the full discovery reports: the root's folder as the store holds it, then the name.
  const std::string real = root_dir + "/" + std::string(name);
  a.Discoverable = true;
  // The probe's link is replaced by the real folder. With root /r and name "fmt", the prefix is
  // cut from <probe>/fmt/SKILL.md and /r/fmt/SKILL.md remains.
  a.CanonicalPath = real + "/" + listed[0].Path.substr(prefix.size());
  a.Indexed = true;
  if (base::TrimUnicodeSpace(listed[0].Description).empty()) {
    a.Warnings.push_back(placeholderWarning(name));
  }
  std::string w = trimmed(*warnings);
  // Warnings name the temporary link, so it is rewritten too. The search resumes after the
  // inserted text, so a replacement is never scanned again.
  for (size_t at = w.find(link); at != std::string::npos; at = w.find(link, at + real.size())) {
    w.replace(at, link.size(), real);
  }
  if (!w.empty()) a.Warnings.push_back(std::move(w));
  // The name is now taken, so another check of it goes through the full discovery.
  s.known->insert(std::string(name));
  return base::Error();
}

base::Error skillVerifier::verify(std::string_view scope, std::string_view name, action& a) {
  scopeStore& s = storeFor(scope);
  // The store appends to this text over its whole life; without clearing, warnings from an earlier
  // skill would be reported for this one.
  s.warnings->clear();
  if (!skill::IsValidName(name)) {
    return MakeKindError(
        errSourceUnreadable,
        fmt::format("skill {} is installed but not discoverable", base::Quote(name)));
  }
  if (auto quick = quickVerify(s, name, a)) return *quick;

  // One discovery answers both questions: with no runtime profile the listed skills are exactly
  // the ones a lookup by a valid name finds.
  const std::vector<skill::Skill> listed = s.store->List();
  ++discoveries_;
  // The set is rebuilt from the listing even if the wanted name turns out to be absent, so later
  // checks of this scope can take the quick path.
  s.known.emplace();
  for (const skill::Skill& sk : listed) s.known->insert(sk.Name);
  const auto it = std::find_if(listed.begin(), listed.end(),
                               [&](const skill::Skill& sk) { return sk.Name == name; });
  if (it == listed.end()) {
    return MakeKindError(
        errSourceUnreadable,
        fmt::format("skill {} is installed but not discoverable", base::Quote(name)));
  }
  a.Discoverable = true;
  a.CanonicalPath = it->Path;
  a.Indexed = true;
  if (base::TrimUnicodeSpace(it->Description).empty())
    a.Warnings.push_back(placeholderWarning(name));
  if (std::string w = trimmed(*s.warnings); !w.empty()) a.Warnings.push_back(std::move(w));
  return {};
}

base::Error verifySkill(const installSourceTool&, skillVerifier& verifier, std::string_view scope,
                        std::string_view name, action& a) {
  return verifier.verify(scope, name, a);
}

// ---------------------------------------------------------------------------------------------
// Applying.

base::Error applyCopySkill(const installSourceTool& t, const base::Context&, action& a,
                           const request&, skillVerifier& verifier) {
  auto c = actionSkill(a);
  if (!c) return c.error();
  const skillCandidate& cand = **c;
  // The place is worked out again from the action's scope and the parsed name, not taken from the
  // target stored when planning.
  auto canonical = skillCanonicalPath(t, cand.Name, a.Scope);
  if (!canonical) return canonical.error();
  const std::string skill_dir = paths::Dir(*canonical);
  if (base::Error err = checkConflicts(t, cand.Name, a.Scope)) return err;

  // The skill is assembled next to its place and moved in whole, so a failed copy leaves
  // nothing a scan or a retry would trip over.
  auto staged = makeStagingDir(skill_dir);
  if (!staged) return staged.error();
  // A single file is always written as SKILL.md, whatever its source was called, so both forms end
  // in the same layout.
  base::Error err = cand.IsDir ? copyDir(cand.SourcePath, *staged)
                               : writeNewFile(paths::Join({*staged, "SKILL.md"}), cand.Content);
  if (!err) {
    // The earlier check can go stale before this point. The rename refuses to replace, and its
    // "exists" errors are turned into the same kind the check gives.
    err = renameNoReplace(*staged, skill_dir);
    if (const int e = base::ErrnoOf(err); e == EEXIST || e == ENOTEMPTY) {
      err = MakeKindError(errTargetExists, fmt::format("skill {} already exists at {}",
                                                       base::Quote(cand.Name), skill_dir));
    }
  }
  if (err) {
    (void)removeAll(*staged);
    return err;
  }
  // These are set before verification, so the action names what is on disk even when the check
  // fails.
  a.Target = *canonical;
  a.CanonicalPath = *canonical;
  return verifySkill(t, verifier, a.Scope, cand.Name, a);
}

base::Error applyLinkSkill(const installSourceTool& t, const base::Context&, action& a,
                           const request&, skillVerifier& verifier) {
  auto c = actionSkill(a);
  if (!c) return c.error();
  const skillCandidate& cand = **c;
  auto canonical = skillCanonicalPath(t, cand.Name, a.Scope);
  if (!canonical) return canonical.error();
  // A folder skill becomes one link in place of its folder. A single file is linked as SKILL.md
  // inside a real folder, which makeDirs creates below.
  const std::string link_path = cand.IsDir ? paths::Dir(*canonical) : *canonical;
  if (base::Error err = checkConflicts(t, cand.Name, a.Scope)) return err;

  // The target is judged again at this point, and a refused link leaves nothing behind, because no
  // folder has been made yet.
  if (!isLinkTargetSafe(cand.SourcePath, t.home, t.root)) {
    a.RiskLevel = riskHigh;
    addReason(a, kReasonLinkEscapes);
    return MakeKindError(errLinkEscapesRoots,
                         fmt::format("skill {} source {} is outside {} and {}",
                                     base::Quote(cand.Name), cand.SourcePath, t.root, t.home));
  }
  if (base::Error err = makeDirs(paths::Dir(link_path))) return err;
  // symlink fails when the path already exists, so something that appeared after the conflict
  // check is not overwritten.
  if (symlink(cand.SourcePath.c_str(), link_path.c_str()) != 0) {
    return base::ErrnoError("symlink " + cand.SourcePath + " " + link_path);
  }
  a.Target = link_path;
  a.CanonicalPath = *canonical;
  return verifySkill(t, verifier, a.Scope, cand.Name, a);
}

base::Error applySkillRoot(const installSourceTool& t, const base::Context& ctx, action& a,
                           const request&, skillVerifier& verifier) {
  std::vector<std::string> custom;
  base::Error err = config::editConfigFile(ctx, a.ConfigPath, false, [&](config::Config& cfg) {
    if (base::Error e = config::AddSkillPath(cfg, a.Source)) return e;
    // The paths are read inside the edit, after the addition, so the store below sees the list as
    // just edited.
    custom = config::SkillCustomPaths(&cfg);
    return base::Error();
  });
  // The skill roots of this configuration may have changed.
  verifier.invalidate();
  // The stores were dropped before this return, so a failed edit also forces a reload.
  if (err) return err;

  custom.push_back(a.Source);
  skill::Options opts;
  opts.HomeDir = t.home;
  opts.KestovanHomeDir = t.kestovanHome;
  opts.ProjectRoot = t.root;
  opts.CustomPaths = std::move(custom);
  const auto store = skill::New(std::move(opts));

  // One discovery for every name: with no runtime profile a lookup by a valid name finds exactly
  // the listed skill of that name.
  std::unordered_map<std::string, const skill::Skill*> by_name;
  const std::vector<skill::Skill> listed = store->List();
  // emplace keeps the first skill of a repeated name. The map points into the listing, which must
  // stay alive and unchanged while the map is used.
  for (const skill::Skill& s : listed) by_name.emplace(s.Name, &s);
  for (const std::string& name : a.Skills) {
    auto it = by_name.find(name);
    if (!skill::IsValidName(name) || it == by_name.end()) {
      return MakeKindError(errSourceUnreadable, fmt::format("skill {} was registered but is not "
                                                            "discoverable",
                                                            base::Quote(name)));
    }
    a.Discoverable = true;
    // Only an empty path is filled, so with several names the action points at the first one's
    // file.
    if (a.CanonicalPath.empty()) a.CanonicalPath = it->second->Path;
    if (base::TrimUnicodeSpace(it->second->Description).empty()) {
      a.Warnings.push_back(placeholderWarning(name));
    }
    a.Indexed = true;
  }
  a.Target = a.Source;
  return {};
}

base::Error applyRemoveSkill(const installSourceTool&, const base::Context&, action& a,
                             const request&, skillVerifier&) {
  if (a.Target.empty()) {
    return MakeKindError(errManifestInvalid, "remove_skill action is missing target");
  }
  auto info = lstatPath(a.Target);
  if (!info) {
    // A target that is already gone counts as removed; other lookup errors are returned.
    if (base::ErrnoOf(info.error()) != ENOENT) return info.error();
  } else if (base::Error err = removeAll(a.Target)) {
    return err;
  }
  // An empty target marks the removal as done. Applying the same action again would fail on the
  // check at the top.
  a.Target.clear();
  return {};
}

base::Error applyRemoveSkillRoot(const installSourceTool&, const base::Context& ctx, action& a,
                                 const request&, skillVerifier& verifier) {
  if (a.Target.empty()) {
    return MakeKindError(errManifestInvalid, "remove_skill_root action is missing target");
  }
  // The lock is taken before loading and kept in a local through the save, so that another locked
  // edit cannot slip in between and be lost.
  auto lock = config::lockConfigFilesEdits(ctx, {a.ConfigPath});
  if (!lock) return lock.error();
  auto loaded = config::loadForEditStrict(a.ConfigPath, false);
  if (!loaded) return loaded.error();
  auto removed = config::RemoveSkillPath(loaded->config, a.Target);
  if (!removed) return removed.error();
  // If the path was not registered, this succeeds without rewriting the file or dropping the
  // stores.
  if (!*removed) return {};
  verifier.invalidate();
  return config::SaveTo(ctx, &loaded->config, a.ConfigPath);
}

}  // namespace kestovan::installsource
