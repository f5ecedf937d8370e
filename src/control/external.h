// Folders outside the workspace that a session may show the agent: each registered folder gets a
// stable reference token ("__kestovan_external_folder/" + 12 hex digits of the SHA-256 of the
// folder's cleaned path + "/" + a safe form of its last name). A token, optionally followed by "/"
// and a sub-path, stands in prompts after "@", names a read root of the file tools, and is what
// front ends browse and search the folder through.
//
// The registry only grows while its controller lives. Its lock guards the map alone: lookups and
// registration hold it for the map access only, the search copies the pairs and works on the file
// system after releasing it, and the file tools are told of a new folder outside it. Lookups never
// fail loudly: a malformed or unknown token path, or a sub-path that leaves its folder, gives
// nothing. Every read below a folder goes through a fileutil::ConfinedRoot, and links are never
// listed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/extensions.h"

namespace kestovan::control {

inline constexpr std::string_view kExternalFolderRefPrefix = "__kestovan_external_folder/";

// An empty folder text.
inline const base::Error ErrExternalFolderInvalid = base::NewError("invalid argument");

// One listed or found entry.
struct ExternalFolderRefEntry {
  std::string Name;         // the name; for a search hit below a folder its relative path
  std::string Path;         // the token path: the token, "/" and the relative path, or the token
  std::string DisplayName;  // the name; for a search hit the folder's name joined with the path
  std::string DisplayPath;  // the absolute path with forward slashes
  bool IsDir = false;

  bool operator==(const ExternalFolderRefEntry&) const = default;
};

// The answer of a registration.
struct ExternalFolderRegistration {
  std::string Token;
  std::string Path;  // the normalised folder with forward slashes
};

// Where a token path leads.
struct ExternalFolderRefLocation {
  std::string LocalPath;    // platform form
  std::string DisplayPath;  // forward slashes
};

// The registered folder a token path names and the clean sub-path below it.
struct externalFolderTarget {
  std::string token;
  std::string sub;  // "." for the folder itself
  std::string folder;
};

// The file tools' side of a registration: the token becomes a named read root.
class externalFolderToolRefs {
 public:
  virtual ~externalFolderToolRefs() = default;
  virtual void RegisterReadRoot(std::string_view token, std::string_view folder) = 0;
};

// ---- Pure helpers ---------------------------------------------------------------------------

// The folder made absolute, cleaned, its links resolved (when that succeeds) and checked to be a
// folder: ErrExternalFolderInvalid for a blank text, "<text> is not a directory" naming the text
// as given, or the system's error.
base::Result<std::string> normalizeExternalFolderRoot(std::string_view path);
std::string externalFolderRefToken(std::string_view folder);
// ASCII letters, digits, "-", "." and "_" kept, every run of other characters one "-", "." and
// "-" trimmed from the ends; "folder" for what is left empty (also "", "." and "\").
std::string safeExternalFolderRefComponent(std::string_view name);
// Trimmed, one leading "@" dropped, "\" as "/", trailing "/" dropped.
std::string normalizeExternalFolderRefToken(std::string_view text);
// The clean sub-path with forward slashes ("." for the folder itself); none when it would leave
// the folder.
std::optional<std::string> cleanExternalFolderSubpath(std::string_view sub);
std::string externalFolderDisplayPath(std::string_view folder, std::string_view sub);
std::string externalFolderDisplayName(std::string_view folder, std::string_view sub);

// ---- The registry ---------------------------------------------------------------------------

class externalFolderRefs final : public externalFolderRegistry {
 public:
  // tools (may be null) is told of every registration.
  explicit externalFolderRefs(std::shared_ptr<externalFolderToolRefs> tools)
      : tools_(std::move(tools)) {}

  base::Result<ExternalFolderRegistration> registerFolder(std::string_view path);
  std::optional<externalFolderTarget> target(std::string_view token_path) const;
  std::optional<externalFolderMatch> externalFolderRef(std::string_view token) override;
  // The entries of one folder (folders first, each group by lower-cased name); the flag is false
  // only when the token path names no registered folder.
  std::pair<std::vector<ExternalFolderRefEntry>, bool> list(std::string_view token_path) const;
  // Folders and entries below them whose names hold the query, over every registered folder in
  // order of their paths, at most limit of them.
  std::vector<ExternalFolderRefEntry> search(std::string_view query, int limit) const;
  std::optional<ExternalFolderRefLocation> localPath(std::string_view token_path) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> refs_;  // token -> folder
  const std::shared_ptr<externalFolderToolRefs> tools_;
};

// Lookups through first, then second (the controller's own registry behind a given one).
std::shared_ptr<externalFolderRegistry> chainExternalFolders(
    std::shared_ptr<externalFolderRegistry> first, std::shared_ptr<externalFolderRegistry> second);

}  // namespace kestovan::control
