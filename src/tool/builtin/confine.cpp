/*
 * Decides whether file tools may write or read a path, and whether a shell command touches the
 * program's own state data. Path checks resolve the target with realPath, so symbolic links and
 * missing elements are settled first, and then compare it with a root through within, which looks
 * only at the text. Roots therefore have to be resolved beforehand, which realRoots does for a
 * list. The answers differ in sense: confine and Check return an empty error for an allowed path,
 * while the read checks return true for a forbidden one. The process-wide case folding flag is the
 * only mutable state shared between calls.
 */
#include "tool/builtin/confine.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "config/credentials/dotenv.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "secrets/sensitive_files.h"

namespace kestovan::tool::builtin {
namespace {

std::atomic<bool> case_folding{HostPlatform() == Platform::kWindows};

// Folds ASCII letters only. Both sides of a comparison must go through it with the same flag
// value, so callers read CaseFolding() once and reuse the result.
std::string foldIf(bool fold, std::string_view s) {
  return fold ? base::ToLowerASCII(s) : std::string(s);
}

// Brings hint needles and commands to one spelling, so C:\Data\Sessions and c:/data/sessions
// compare equal. It ignores the case folding flag.
std::string slashLower(std::string_view s) {
  std::string out = base::ToLowerASCII(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Drops empty elements, so "a//b/" gives {"a", "b"} and "" gives an empty list. When no slash is
// left, end becomes the size and start moves past it, which ends the loop.
std::vector<std::string> splitSlash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Relative path from dir to path when path lies strictly below dir, else "".
std::string strictlyBelow(std::string_view dir, std::string_view path) {
  auto rel = paths::Rel(dir, path);
  if (!rel || *rel == "." || !isLocalWith(Platform::kPosix, *rel)) return "";
  return *rel;
}

void appendUnique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// One of the program's own credentials files: never shown to the read tools. Every such file is
// named ".env" or "credentials" (config::userCredentialFiles); other names, nearly every file a
// walk meets, cost one compare instead of a look at the environment and the locations.
bool programCredentialFile(const std::string& real) {
  std::string base = paths::Base(real);
  if (base != ".env" && base != "credentials") return false;
  for (const std::string& cred : config::userCredentialFiles()) {
    // The cheap name comparison comes before realPath, so the file system is consulted only for
    // candidates that can match. The argument must already be resolved, since it is compared with
    // a resolved path.
    if (paths::Base(cred) != base) continue;
    auto cred_real = realPath(cred);
    if (cred_real && *cred_real == real) return true;
  }
  return false;
}

// "desktop-" is a prefix, not a whole name: as a needle it matches the start of a longer file
// name. protectedStateData spells out the same names, so a change here needs one there too. Lower
// case matters, because folded paths are compared with these names.
constexpr std::string_view kStateNames[] = {"sessions", "projects", "desktop-",
                                            "metrics-pending.json", "crash-pending.json"};

}  // namespace

// Relaxed order is enough because the flag publishes no other data; a check running at the same
// time may see either value.
void SetCaseFolding(bool on) { case_folding.store(on, std::memory_order_relaxed); }
bool CaseFolding() { return case_folding.load(std::memory_order_relaxed); }

namespace {

// As many links as the system follows in one path.
constexpr int kMaxLinkHops = 40;

std::optional<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink neither ends the text with a null nor reports truncation. A result that fills the
    // buffer may have been cut, so a count of 256 is retried with 512 bytes, and only a count
    // below the buffer size is accepted.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// Resolves the longest existing part of a path and puts the missing rest back behind it, so a file
// about to be created can be judged too. With /w existing and /w/new missing, /w/new/a.txt moves
// "a.txt" and then "new" into tail, resolves /w, and returns its real path followed by new/a.txt.
base::Result<std::string> realPath(std::string_view path) {
  auto abs = paths::Abs(path);
  if (!abs) return abs;
  std::string cur = *abs;
  std::string tail;
  int links = 0;
  while (true) {
    std::unique_ptr<char, decltype(&free)> resolved(::realpath(cur.c_str(), nullptr), &free);
    if (resolved)
      return tail.empty() ? std::string(resolved.get()) : paths::Join({resolved.get(), tail});
    // A link whose target is missing stands for its target: a write through it lands there, so
    // the path is judged there too (a dangling link out of the workspace is outside it).
    struct stat st {};
    // realpath also fails on links that form a loop. The hop limit ends such a chase; after it the
    // link is peeled off like a missing element.
    if (links < kMaxLinkHops && ::lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (auto target = readLink(cur)) {
        ++links;
        // A relative target counts from the directory holding the link, not from the working
        // directory. The tail stays as it is, since those elements now lie below the target.
        cur = paths::IsAbs(*target) ? paths::CleanPath(*target)
                                    : paths::Join({paths::Dir(cur), *target});
        continue;
      }
    }
    std::string parent = paths::Dir(cur);
    // The root is its own parent, so this ends the loop even when nothing could be resolved.
    if (parent == cur) return tail.empty() ? cur : paths::Join({cur, tail});
    std::string elem = paths::Base(cur);
    tail = tail.empty() ? elem : elem + "/" + tail;
    cur = std::move(parent);
  }
}

// Entries that can't be resolved are left out, so the result may be shorter than the input and
// positions need not correspond.
std::vector<std::string> realRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const std::string& r : roots) {
    if (auto real = realPath(r)) out.push_back(std::move(*real));
  }
  return out;
}

// Compares text only, without touching the disk, and counts the root itself as inside. Working on
// the relative path keeps siblings apart: for root /work, /work2 gives "../work2" and is outside,
// though it begins with the same letters.
bool within(std::string_view root, std::string_view path, Platform rules) {
  auto rel = relWith(rules, root, path);
  if (!rel) return false;
  if (*rel == ".") return true;
  char sep = separatorOf(rules);
  // The separator is part of the test so that a name merely starting with two dots, such as
  // "..cache", still counts as inside.
  if (*rel == ".." || rel->starts_with(std::string("..") + sep)) return false;
  return true;
}

bool withinFold(std::string_view root, std::string_view path, Platform rules) {
  if (!CaseFolding()) return within(root, path, rules);
  return within(base::ToLowerASCII(root), base::ToLowerASCII(path), rules);
}

// An empty root list means writes are not confined at all. A path that can't be resolved is
// refused with an error rather than let through.
base::Error confine(const std::vector<std::string>& roots, std::string_view path) {
  if (roots.empty()) return {};
  auto real = realPath(path);
  if (!real) return base::Errorf("resolve {}: {}", std::string(path), real.error());
  for (const std::string& root : roots) {
    if (within(root, *real)) return {};
  }
  std::string joined;
  for (const std::string& root : roots) {
    if (!joined.empty()) joined += ", ";
    joined += root;
  }
  return base::NewError(fmt::format(
      "path {} is outside the writable roots (writes are confined to {}); write inside the "
      "workspace or a configured allow_write root, or widen [sandbox] workspace_root / "
      "allow_write in kestovan.toml",
      base::Quote(path), joined));
}

bool sensitiveReadPath(std::string_view path) {
  std::string cleaned = paths::CleanPath(path);
  // File names are lowered whatever the folding flag says, so "Server.PEM" matches on every
  // platform; the .ssh test below follows the flag.
  std::string last = base::ToLowerASCII(paths::Base(cleaned));
  if (last == ".env" || last == ".netrc" || last == ".git-credentials") return true;
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx"}) {
    if (last.ends_with(ext)) return true;
  }
  auto folders = paths::CurrentOSFolders();
  std::string home = folders.user_home_dir ? folders.user_home_dir() : "";
  if (!home.empty() && withinFold(paths::Join({home, ".ssh"}), cleaned)) return true;
  return false;
}

// True means the read is forbidden. A path that can't be resolved gives false.
bool confineRead(const std::vector<std::string>& forbid_roots, std::string_view path) {
  auto real = realPath(path);
  return real && confineReadReal(forbid_roots, *real);
}

// For callers that already hold a resolved path; it saves resolving again. The program's
// credentials files are refused first, whatever the roots and the protection setting say.
bool confineReadReal(const std::vector<std::string>& forbid_roots, const std::string& real) {
  if (programCredentialFile(real)) return true;
  bool protect = secrets::ProtectSensitiveFiles();
  if (forbid_roots.empty() && !protect) return false;
  if (protect && sensitiveReadPath(real)) return true;
  for (const std::string& root : forbid_roots) {
    if (withinFold(root, real)) return true;
  }
  return false;
}

// Lets a walk prune a whole directory. False for a file says nothing about whether that file may
// be read.
bool skipForbidDir(const std::vector<std::string>& forbid_roots, std::string_view path,
                   bool is_dir) {
  if (!is_dir) return false;
  return confineRead(forbid_roots, path);
}

// --- SessionDataDuved -----------------------------------------------------------------------

SessionDataDuved NewSessionDataDuved(std::string_view state_root,
                                     const std::vector<std::string>& allow_roots) {
  SessionDataDuved g;
  std::string_view given = base::TrimSpace(state_root);
  if (given.empty()) return g;
  auto real = realPath(given);
  if (!real) return g;
  g.stateRoot = *real;
  g.allowRoots = realRoots(allow_roots);

  // Commands may name the directory as configured or by its resolved location, so needles are made
  // for both; appendUnique merges them when they are equal.
  std::vector<std::string> bases;
  if (auto abs = paths::Abs(given)) appendUnique(bases, *abs);
  appendUnique(bases, g.stateRoot);
  auto folders = paths::CurrentOSFolders();
  std::string home = folders.user_home_dir ? folders.user_home_dir() : "";
  std::string config_dir = folders.user_config_dir ? folders.user_config_dir() : "";
  // The configuration directory as a shell command on this platform would spell it.
  std::vector<std::string_view> config_forms = {"$xdg_config_home", "${xdg_config_home}",
                                                "~/.config"};
  if (folders.platform == Platform::kWindows) config_forms = {"%appdata%", "$env:appdata"};
  for (const std::string& b : bases) {
    for (std::string_view name : kStateNames) {
      std::string real_joined = paths::Join({g.stateRoot, name});
      // Tested on the resolved form because allowRoots is resolved. A state name inside an allowed
      // root gets no needles, so naming it brings no warning.
      bool allowed = std::any_of(g.allowRoots.begin(), g.allowRoots.end(),
                                 [&](const std::string& r) { return withinFold(r, real_joined); });
      if (allowed) continue;
      std::string joined = paths::Join({b, name});
      appendUnique(g.hintNeedles, slashLower(joined));
      if (!home.empty()) {
        if (std::string rel = strictlyBelow(home, joined); !rel.empty()) {
          // The prefixes are lower case because the command is lowered before the search. With
          // home /home/u, /home/u/.config/app/sessions also yields "~/.config/app/sessions" and
          // "$home/.config/app/sessions".
          for (std::string_view prefix : {"~", "$home", "${home}"}) {
            appendUnique(g.hintNeedles, std::string(prefix) + "/" + slashLower(rel));
          }
        }
      }
      if (!config_dir.empty()) {
        if (std::string rel = strictlyBelow(config_dir, joined); !rel.empty()) {
          for (std::string_view prefix : config_forms) {
            appendUnique(g.hintNeedles, std::string(prefix) + "/" + slashLower(rel));
          }
        }
      }
    }
  }
  return g;
}

// Both arguments must be resolved and folded alike. Session directories count wholly, while the
// runtime-state files count only directly under root.
bool SessionDataDuved::protectedStateData(const std::string& root, const std::string& real) const {
  if (within(paths::Join({root, "sessions"}), real)) return true;
  if (paths::Dir(real) == root) {
    std::string name = paths::Base(real);
    if (name.starts_with("desktop-") || name == "crash-pending.json" ||
        name == "metrics-pending.json") {
      return true;
    }
  }
  std::string projects = paths::Join({root, "projects"});
  if (within(projects, real)) {
    auto rel = paths::Rel(projects, real);
    if (rel) {
      auto elems = splitSlash(*rel);
      // The first element is the project and the second must be "sessions": projects/p1/sessions/x
      // is protected, projects/p1/notes.md is not.
      if (elems.size() >= 2 && elems[1] == "sessions") return true;
    }
  }
  return false;
}

base::Error SessionDataDuved::Check(std::string_view path) const {
  if (!Active()) return {};
  auto real_or = realPath(path);
  if (!real_or) return {};
  bool fold = CaseFolding();
  std::string real = foldIf(fold, *real_or);
  std::string root = foldIf(fold, stateRoot);
  // Allowed roots are tested first, so they open settings.json and the session data alike.
  for (const std::string& allow : allowRoots) {
    if (within(foldIf(fold, allow), real)) return {};
  }
  auto rel = paths::Rel(root, real);
  if (rel && *rel == "settings.json") {
    return base::NewError(fmt::format(
        "path {} is a Kestovan security boundary file ({} holds the global hooks; hooks execute "
        "arbitrary shell commands on every future session). Agents may not modify it. Ask the "
        "user to edit it themselves, or to add the directory to [sandbox] allow_write in "
        "kestovan.toml if raw access is truly intended",
        base::Quote(path), stateRoot));
  }
  if (protectedStateData(root, real)) {
    return base::NewError(fmt::format(
        "path {} is inside Kestovan's own session/state data ({}); the app is the only writer of "
        "these files, and edits from a chat race its saves — that surfaces as repeated "
        "save-conflict copies. Do not modify session or runtime-state files directly; report the "
        "underlying problem instead. If raw access is truly intended, add the directory to "
        "[sandbox] allow_write in kestovan.toml",
        base::Quote(path), stateRoot));
  }
  return {};
}

// Only advises: it returns warning text, or "" when nothing matched, and blocks nothing. Full
// spellings in the command are tried first, then the working directory.
std::string SessionDataDuved::CommandHint(std::string_view work_dir,
                                          std::string_view command) const {
  if (!Active() || command.empty()) return "";
  std::string warning = fmt::format(
      "WARNING: this command referenced Kestovan's own session/state data under {}. The app is "
      "actively saving those files; external modifications conflict with its saves and are "
      "preserved as conflict copies, so an edit can look like it \"did not take\". Do not modify "
      "session files from a chat — stop retrying and report the underlying problem instead.",
      stateRoot);
  std::string cmd = slashLower(command);
  for (const std::string& needle : hintNeedles) {
    if (cmd.find(needle) != std::string::npos) return warning;
  }
  if (work_dir.empty()) return "";
  auto real_or = realPath(work_dir);
  if (!real_or) return "";
  bool fold = CaseFolding();
  std::string real = foldIf(fold, *real_or);
  std::string root = foldIf(fold, stateRoot);
  // Inside protected data even a bare file name reaches it, so the command's text no longer
  // matters.
  if (protectedStateData(root, real)) return warning;
  if (within(root, real)) {
    for (std::string_view name : {"sessions", "projects"}) {
      // Covers relative spellings: from the state root the text sought is "sessions", from its
      // subdirectory logs it is "../sessions".
      auto rel = paths::Rel(real, paths::Join({root, name}));
      if (rel && cmd.find(slashLower(*rel)) != std::string::npos) return warning;
    }
  }
  return "";
}

// --- ManagedConfigPaths ---------------------------------------------------------------------

ManagedConfigPaths NewManagedConfigPaths(const std::vector<std::string>& list) {
  ManagedConfigPaths m;
  for (const std::string& p : list) {
    if (base::TrimSpace(p).empty()) continue;
    if (auto real = realPath(p)) m.paths.push_back(std::move(*real));
  }
  return m;
}

// Tests equality, not containment: a link to a listed file matches, a file below a listed
// directory does not.
bool ManagedConfigPaths::Match(std::string_view path) const {
  if (paths.empty()) return false;
  auto real = realPath(path);
  if (!real) return false;
  return std::find(paths.begin(), paths.end(), *real) != paths.end();
}

}  // namespace kestovan::tool::builtin
