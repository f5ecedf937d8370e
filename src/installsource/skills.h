// Skill installs: reading and validating skill files, scanning a folder of skills, the three
// install actions (copy a skill, link a skill, register a folder of skills as a skill root), their
// risk ratings, and applying them together with the two removal actions.
//
// Copied and linked skills land in the canonical layout: a folder named after the skill inside
// the scope's install root ("skills" in the workspace's ".kestovan" folder, or in the product
// home for the global scope), holding "SKILL.md". A copy is assembled in a staging folder next to
// its place and moved in only when complete, so a failed copy leaves nothing behind. After each
// install the skill is looked up through a skill store the way a session finds skills.
//
// The operations the tool object offers are free functions taking the tool first.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "installsource/copydir.h"
#include "installsource/records.h"
#include "skill/store.h"

namespace kestovan::installsource {

// A parsed skill before it becomes an action.
struct skillCandidate {
  std::string Name;         // valid under the skill name pattern
  std::string Description;  // white space collapsed; may be empty when not strict
  // The skill file, the skill folder (folder skills) or a download address.
  std::string SourcePath;
  std::string RootPath;  // the folder that holds the skill folder or skill file
  bool IsDir = false;    // a folder holding "SKILL.md" rather than a single file
  std::string Content;   // the skill file's text (LF line ends, no byte-order mark)

  bool operator==(const skillCandidate&) const = default;
};

// A skill root is scanned down to folders this many levels below it.
inline constexpr int kMaxSkillScanDepth = 3;
// At most this many skills are collected from one root.
inline constexpr size_t kMaxSkillCandidates = 200;

// ---------------------------------------------------------------------------------------------
// Reading and scanning.

// Parses a skill file's text. The name comes from the front matter's "name", else the fallback
// name; strict parsing also wants a description and a non-empty body. Failures are
// errManifestInvalid errors naming source.
base::Result<skillCandidate> parseSkillContent(std::string_view text,
                                               std::string_view fallback_name,
                                               std::string_view source, bool strict);
// Reads and parses one file; SourcePath is the file.
base::Result<skillCandidate> readSkillFile(const std::string& path, std::string_view fallback_name,
                                           bool strict);
// The skills under root (folder skills and single-file skills, at most kMaxSkillScanDepth folders
// down, ".git" folders left out), sorted by name. Files that do not parse are passed over; a walk
// error or more than kMaxSkillCandidates skills fails.
base::Result<std::vector<skillCandidate>> scanSkillRoot(const std::string& root, bool strict);
// The number of levels of a relative path ("" and "." have none).
int pathDepth(std::string_view rel);

// ---------------------------------------------------------------------------------------------
// Layout.

// The scope's install root; the global scope needs the tool's product home.
base::Result<std::string> skillInstallRoot(const installSourceTool& t, std::string_view scope);
// <install root>/<name>/SKILL.md; the name must be valid.
base::Result<std::string> skillCanonicalPath(const installSourceTool& t, std::string_view name,
                                             std::string_view scope);
// What an install of the skill must not find, in the order checked: the skill folder, the
// canonical path and the flat file "<install root>/<name>.md".
base::Result<std::array<std::string, 3>> skillConflictTargets(const installSourceTool& t,
                                                              std::string_view name,
                                                              std::string_view scope);

// ---------------------------------------------------------------------------------------------
// Action builders. They never fail; a layout they cannot compute leaves the paths empty and the
// apply reports why.

// A "copy_skill" action (or "link_skill" for mode "link") of the candidate, with its risk.
action skillAction(const installSourceTool& t, std::string_view mode, const request& req,
                   const skillCandidate& candidate);
// A "register_skill_root" action for a folder and the names of the skills in it.
action skillRootAction(const installSourceTool& t, std::string_view root,
                       const std::vector<std::string>& names, const request& req);

// ---------------------------------------------------------------------------------------------
// Applying.

// Looks installed skills up the way a session finds them. The caller builds one per apply and
// passes it to every skill apply of that apply, so that the configuration is read and the skill
// store is built once per scope, not once per skill.
//
// The skill store keeps no cache: each lookup discovers every skill of every root, so a lookup
// after each of n copies would cost n discoveries of up to n skills. Within one apply the skill
// roots change only through the apply's own installs, so the verifier discovers once and then
// settles a copied skill whose name no discovered or verified skill has by letting a store read
// just that folder (through a link in a private probe root) and placing it where the full
// discovery would. Links, known names and anything unexpected take a full discovery.
// Not safe for concurrent use.
class skillVerifier {
 public:
  explicit skillVerifier(const installSourceTool& t) : tool_(&t) {}
  ~skillVerifier();
  skillVerifier(const skillVerifier&) = delete;
  skillVerifier& operator=(const skillVerifier&) = delete;

  // Finds the installed skill `name` in scope and records on a what was found: Discoverable,
  // Indexed, CanonicalPath and the warnings. A skill that is not found fails with
  // errSourceUnreadable.
  base::Error verify(std::string_view scope, std::string_view name, action& a);
  // Forgets what was discovered (after the skill roots of a configuration changed).
  void invalidate();
  // How many skill stores this verifier has built for full discoveries, and how many full
  // discoveries it ran.
  int storesBuilt() const { return stores_built_; }
  int discoveries() const { return discoveries_; }

 private:
  struct scopeStore {
    std::shared_ptr<skill::Store> store;
    std::shared_ptr<std::string> warnings;  // what the store wrote
    // Every skill name the last discovery listed or a later lookup settled; none before the
    // first discovery.
    std::optional<std::set<std::string, std::less<>>> known;
  };
  scopeStore& storeFor(std::string_view scope);
  // The quick lookup of a copied skill; none when it cannot settle the question.
  std::optional<base::Error> quickVerify(scopeStore& s, std::string_view name, action& a);

  const installSourceTool* tool_;
  std::map<std::string, scopeStore, std::less<>> stores_;
  std::string probe_;  // the private probe folder, made on first use
  int stores_built_ = 0;
  int discoveries_ = 0;
};

// The apply operations. Each changes a (Target, CanonicalPath, Discoverable, Indexed, Warnings,
// risk) and returns an error or nothing; the caller marks the action from it. The request is the
// apply call's.
base::Error applyCopySkill(const installSourceTool& t, const base::Context& ctx, action& a,
                           const request& req, skillVerifier& verifier);
base::Error applyLinkSkill(const installSourceTool& t, const base::Context& ctx, action& a,
                           const request& req, skillVerifier& verifier);
base::Error applySkillRoot(const installSourceTool& t, const base::Context& ctx, action& a,
                           const request& req, skillVerifier& verifier);
base::Error applyRemoveSkill(const installSourceTool& t, const base::Context& ctx, action& a,
                             const request& req, skillVerifier& verifier);
base::Error applyRemoveSkillRoot(const installSourceTool& t, const base::Context& ctx, action& a,
                                 const request& req, skillVerifier& verifier);

// The last step of a copy or link: verifier.verify(scope, name, a).
base::Error verifySkill(const installSourceTool& t, skillVerifier& verifier, std::string_view scope,
                        std::string_view name, action& a);

}  // namespace kestovan::installsource
