/*
 * Turns folders on disk into reference tokens and resolves, lists and searches token paths below
 * them. Registration normalises a folder, derives the token from the result, stores the pair in
 * refs_ and then tells the file tools. Listing, local paths and prompt lookups start at target(),
 * which cleans the token text and sub-path before the disk is touched, while search walks a copy
 * of the registered pairs. The token follows from the normalised folder alone, so registering a
 * folder again rewrites the same entry.
 */
#include "control/external.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/digest.h"
#include "base/format.h"
#include "base/unicode.h"
#include "control/controller.h"
#include "fileref/fileref.h"
#include "fileutil/confined.h"
#include "paths/paths.h"

namespace kestovan::control {

namespace {

std::string externalSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool externalSkippedFile(std::string_view name) {
  return name == ".DS_Store" || name == "Thumbs.db";
}

// list() asks this for directories only, so a plain file called "build" is still listed. The match
// is exact and case-sensitive.
bool externalSkippedDir(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kSkipped = {
      ".git", ".npm",    ".idea",       "build",       ".codex",
      "dist", ".vscode", ".pnpm-store", "__pycache__", "node_modules"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

// stat follows links, so a link to a folder counts. Any failure reads as false, which lets search
// pass over a folder removed since its registration.
bool externalIsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class chainedExternalFolders final : public externalFolderRegistry {
 public:
  chainedExternalFolders(std::shared_ptr<externalFolderRegistry> first,
                         std::shared_ptr<externalFolderRegistry> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  std::optional<externalFolderMatch> externalFolderRef(std::string_view token) override {
    if (auto m = first_->externalFolderRef(token)) return m;
    return second_->externalFolderRef(token);
  }

 private:
  const std::shared_ptr<externalFolderRegistry> first_;
  const std::shared_ptr<externalFolderRegistry> second_;
};

}  // namespace

// ---- Pure helpers ---------------------------------------------------------------------------

base::Result<std::string> normalizeExternalFolderRoot(std::string_view path) {
  const std::string given(base::TrimUnicodeSpace(path));
  if (given.empty()) return base::Fail(ErrExternalFolderInvalid);
  auto abs = paths::Abs(given);
  if (!abs) return base::Fail(abs.error());
  std::string folder = *abs;
  // With links resolved, a link and its target hash to the same token. When realpath fails, as for
  // a missing path, the absolute form stays and the stat below reports the error under that name.
  // The buffer comes from malloc, hence the free.
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    folder = paths::CleanPath(real);
    std::free(real);
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // errno is saved first because building the message may allocate and change it.
    const int err = errno;
    return base::Fail(base::ErrnoError("stat " + folder, err));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("{} is not a directory", given));
  return folder;
}

// The digits cover the whole path: "/a/docs" and "/b/docs" both end in "/docs" but differ before
// it. The folder must come from normalizeExternalFolderRoot, as another spelling of the same path
// would hash to another token.
std::string externalFolderRefToken(std::string_view folder) {
  return std::string(kExternalFolderRefPrefix) + base::Sha256Hex(folder).substr(0, 12) + "/" +
         safeExternalFolderRefComponent(paths::Base(folder));
}

std::string safeExternalFolderRefComponent(std::string_view name) {
  name = base::TrimUnicodeSpace(name);
  if (name.empty() || name == "." || name == "\\") return "folder";
  // Bytes of a character other than the kept ASCII ones, broken sequences included, are all
  // "other": a run of them gives one "-" whichever way it splits into characters.
  std::string out;
  // True while the last byte written stands for replaced ones. In "café bar" the two bytes of the
  // accented letter and the space form one run, giving "caf-bar". A kept "-" ends a run, so "a- b"
  // becomes "a--b".
  bool run = false;
  for (const char ch : name) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_';
    if (keep) {
      out += ch;
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  // An underscore at either end stays. For "..hidden--" first is 2 and last is 7, so the six
  // characters of "hidden" remain.
  const size_t first = out.find_first_not_of(".-");
  if (first == std::string::npos) return "folder";
  const size_t last = out.find_last_not_of(".-");
  return out.substr(first, last - first + 1);
}

std::string normalizeExternalFolderRefToken(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (!t.empty() && t.front() == '@') t.remove_prefix(1);
  std::string out = externalSlashes(std::string(t));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> cleanExternalFolderSubpath(std::string_view sub) {
  std::string s = externalSlashes(std::string(base::TrimUnicodeSpace(sub)));
  // Only one leading slash goes: "/a" is read as "a" below the folder, while "//etc/passwd" keeps
  // a slash, stays absolute and is refused below.
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  if (s.empty() || s == ".") return ".";
  // Cleaning folds the ".." steps, so a path that climbs out shows it at the front: "a/../../x"
  // becomes "../x" and is refused, while "a/.." becomes "." and names the folder itself. Links on
  // disk are not looked at here.
  std::string clean = paths::CleanPath(s);
  if (clean == ".") return clean;
  // On this platform a local path is one that is relative and does not lead upward.
  if (paths::IsAbs(clean) || clean == ".." || clean.starts_with("../")) return std::nullopt;
  return clean;
}

std::string externalFolderDisplayPath(std::string_view folder, std::string_view sub) {
  if (sub.empty() || sub == ".") return externalSlashes(std::string(folder));
  return externalSlashes(paths::Join({folder, sub}));
}

std::string externalFolderDisplayName(std::string_view folder, std::string_view sub) {
  return externalFolderDisplayPath(paths::Base(folder), sub);
}

// ---- The registry ---------------------------------------------------------------------------

base::Result<ExternalFolderRegistration> externalFolderRefs::registerFolder(std::string_view path) {
  auto folder = normalizeExternalFolderRoot(path);
  // A folder that fails the checks leaves both the map and the file tools untouched.
  if (!folder) return base::Fail(folder.error());
  std::string token = externalFolderRefToken(*folder);
  {
    std::unique_lock lock(mu_);
    refs_[token] = *folder;
  }
  // Repeated registrations are passed on as well, so an implementation has to cope with a token it
  // already holds.
  if (tools_) tools_->RegisterReadRoot(token, *folder);
  return ExternalFolderRegistration{std::move(token), externalSlashes(*folder)};
}

std::optional<externalFolderTarget> externalFolderRefs::target(std::string_view token_path) const {
  const std::string text = normalizeExternalFolderRefToken(token_path);
  if (!text.starts_with(kExternalFolderRefPrefix)) return std::nullopt;
  std::shared_lock lock(mu_);
  if (auto it = refs_.find(text); it != refs_.end()) {
    return externalFolderTarget{it->first, ".", it->second};
  }
  for (const auto& [token, folder] : refs_) {
    // The byte after the token must be "/": a token followed by "-x" names nothing.
    if (text.size() <= token.size() || !text.starts_with(token) || text[token.size()] != '/') {
      continue;
    }
    auto sub = cleanExternalFolderSubpath(std::string_view(text).substr(token.size() + 1));
    // No other entry could match, so the loop ends here. The last part of a token holds no "/", so
    // a text continues at most one token with a slash.
    if (!sub) return std::nullopt;
    return externalFolderTarget{token, std::move(*sub), folder};
  }
  return std::nullopt;
}

std::optional<externalFolderMatch> externalFolderRefs::externalFolderRef(std::string_view token) {
  auto t = target(token);
  if (!t) return std::nullopt;
  return externalFolderMatch{std::move(t->folder), std::move(t->sub)};
}

std::pair<std::vector<ExternalFolderRefEntry>, bool> externalFolderRefs::list(
    std::string_view token_path) const {
  auto t = target(token_path);
  // The flag says whether the token path resolved, not whether anything could be read. From here
  // on a failure, such as a removed folder or a sub-path that is a file, gives an empty list with
  // true.
  if (!t) return {{}, false};
  auto root = fileutil::ConfinedRoot::Open(t->folder);
  if (!root) return {{}, true};
  struct stat st {};
  if (!root->Stat(t->sub, &st) || !S_ISDIR(st.st_mode)) return {{}, true};
  // A second handle on the same folder answers each entry's own status (links not followed).
  fileutil::Fd probe = root->OpenDir(t->sub);
  auto entries = fileutil::ReadDirEntries(root->OpenDir(t->sub), t->sub);
  if (!entries || !probe) return {{}, true};
  std::vector<ExternalFolderRefEntry> dirs;
  std::vector<ExternalFolderRefEntry> files;
  for (const fileutil::DirEntry& e : *entries) {
    if (externalSkippedFile(e.name) || (e.is_dir && externalSkippedDir(e.name))) continue;
    if (!e.is_dir) {
      // What is not a folder must be a regular file by its own status, so links, sockets and pipes
      // drop out, as does an entry removed since the directory was read.
      struct stat own {};
      if (::fstatat(probe.get(), e.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(own.st_mode)) {
        continue;
      }
    }
    const std::string rel = t->sub == "." ? e.name : paths::Join({t->sub, e.name});
    ExternalFolderRefEntry entry{.Name = e.name,
                                 .Path = t->token + "/" + externalSlashes(rel),
                                 .DisplayName = e.name,
                                 .DisplayPath = externalFolderDisplayPath(t->folder, rel),
                                 .IsDir = e.is_dir};
    (e.is_dir ? dirs : files).push_back(std::move(entry));
  }
  // Names that differ only in case, such as "Readme" and "README", are equal when lowered; the
  // original spelling then decides, which keeps the order fixed.
  const auto byName = [](const ExternalFolderRefEntry& a, const ExternalFolderRefEntry& b) {
    const std::string la = base::ToLowerUnicode(a.DisplayName);
    const std::string lb = base::ToLowerUnicode(b.DisplayName);
    return la != lb ? la < lb : a.DisplayName < b.DisplayName;
  };
  std::sort(dirs.begin(), dirs.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  dirs.insert(dirs.end(), std::make_move_iterator(files.begin()),
              std::make_move_iterator(files.end()));
  return {std::move(dirs), true};
}

std::vector<ExternalFolderRefEntry> externalFolderRefs::search(std::string_view query,
                                                               int limit) const {
  const std::string q(base::TrimUnicodeSpace(query));
  // The length is counted in bytes, so a single non-ASCII letter of two bytes passes while "a"
  // does not.
  if (limit <= 0 || q.size() < 2 || q.find_first_of("/\\") != std::string::npos) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    std::shared_lock lock(mu_);
    pairs.assign(refs_.begin(), refs_.end());
  }
  // The map is ordered by token, hence by hash digits; without this sort the folders would come in
  // an order unrelated to their paths.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return externalSlashes(a.second) < externalSlashes(b.second);
  });
  const std::string lowerQuery = base::ToLowerUnicode(q);
  std::vector<ExternalFolderRefEntry> out;
  for (const auto& [token, folder] : pairs) {
    if (static_cast<int>(out.size()) >= limit) break;
    if (!externalIsDir(folder)) continue;
    const std::string name = paths::Base(folder);
    if (base::ToLowerUnicode(name).find(lowerQuery) != std::string::npos) {
      out.push_back({.Name = name,
                     .Path = token,
                     .DisplayName = name,
                     .DisplayPath = externalSlashes(folder),
                     .IsDir = true});
      // Leaves before the search below when the folder itself took the last place, so left is at
      // least 1 there.
      if (static_cast<int>(out.size()) >= limit) break;
    }
    const long left = limit - static_cast<long>(out.size());
    for (const fileref::SearchResult& hit : fileref::Search(folder, q, left)) {
      const std::string rel = externalSlashes(hit.Path);
      out.push_back({.Name = rel,
                     .Path = token + "/" + rel,
                     .DisplayName = externalFolderDisplayName(folder, rel),
                     .DisplayPath = externalFolderDisplayPath(folder, rel),
                     .IsDir = hit.IsDir});
      if (static_cast<int>(out.size()) >= limit) break;
    }
  }
  return out;
}

// Built from text alone; the path need not exist.
std::optional<ExternalFolderRefLocation> externalFolderRefs::localPath(
    std::string_view token_path) const {
  auto t = target(token_path);
  if (!t) return std::nullopt;
  std::string local = t->sub == "." ? t->folder : paths::Join({t->folder, t->sub});
  return ExternalFolderRefLocation{std::move(local), externalFolderDisplayPath(t->folder, t->sub)};
}

std::shared_ptr<externalFolderRegistry> chainExternalFolders(
    std::shared_ptr<externalFolderRegistry> first, std::shared_ptr<externalFolderRegistry> second) {
  // With one side missing the other is returned unwrapped, and with both missing the result is
  // null.
  if (!first) return second;
  if (!second) return first;
  return std::make_shared<chainedExternalFolders>(std::move(first), std::move(second));
}

// ---- The controller's operations ------------------------------------------------------------

base::Result<ExternalFolderRegistration> Controller::RegisterExternalFolderRef(
    std::string_view path) {
  return external_folders_->registerFolder(path);
}

std::pair<std::vector<ExternalFolderRefEntry>, bool> Controller::ListExternalFolderRefDir(
    std::string_view token_path) {
  return external_folders_->list(token_path);
}

std::vector<ExternalFolderRefEntry> Controller::SearchExternalFolderRefs(std::string_view query,
                                                                         int limit) {
  return external_folders_->search(query, limit);
}

std::optional<ExternalFolderRefLocation> Controller::ExternalFolderRefLocalPath(
    std::string_view token_path) {
  return external_folders_->localPath(token_path);
}

}  // namespace kestovan::control
