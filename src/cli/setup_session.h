// The staging area of the provider setup manager, and its conflict-safe commit.
//
// providerSetupSession holds a configuration loaded for editing from one file (the user
// configuration or a project "kestovan.toml") and applies every edit to it at once, so later
// menus see the edited state; beside that it records each edit as a providerSetupOperation that
// states what the edit changed from and to. API keys are staged apart from the configuration.
//
// The commit never writes the working copy: under the configuration edit lock it loads the file
// afresh and replays the recorded operations onto that copy, each first checking that the value
// it changes still holds what it held when the user changed it; any mismatch refuses the whole
// save and names what changed (providerSetupConflictError). Settings the session never touched
// keep what other writers gave them. Staged keys go to the user credentials file afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::cli {

enum class providerSetupOperationKind : uint8_t {
  opProvider = 0,        // a provider table added (no before), changed, or removed (no after)
  opDefaultModel = 1,    // "default_model" from beforeString to afterString
  opLanguage = 2,        // "language" from beforeString to afterString
  opAccessDeclared = 3,  // the empty, undeclared access list filled with the providers in use
  opAccessMember = 4,    // accessName entered (afterBool) or left the access list
};

// One recorded edit. Provider snapshots are detached copies without the run-time-only members.
struct providerSetupOperation {
  providerSetupOperationKind kind = providerSetupOperationKind::opProvider;
  std::string providerName;
  std::optional<config::ProviderEntry> beforeProvider;
  std::optional<config::ProviderEntry> afterProvider;
  std::string beforeString;
  std::string afterString;
  std::string accessName;
  bool projectScoped = false;
  bool beforeBool = false;
  bool afterBool = false;
};

class providerSetupSession {
 public:
  config::Config cfg;  // the working copy
  std::map<std::string, config::ProviderEntry> originalProviders;
  std::string originalDefault;
  std::map<std::string, std::string> pendingCredentials;  // key variable -> key
  std::set<std::string> removed;
  bool accessDeclared = false;
  bool projectScoped = false;
  std::vector<std::string> declaredProviders;
  std::vector<providerSetupOperation> operations;
  // Where repairDanglingDefaultFor reports a failure (standard error when null); the manager
  // points it at its own error stream.
  std::ostream* err = nullptr;

  // Fills in the default vendor's official prices and records the provider tables it changed.
  void applyOrcaLumeOfficialDefaultPricing();
  // originalProviders from the tables as they stand now (by name; a later table wins).
  void resetOriginalProviders();
  // Records an opLanguage and sets "language" (the setup wizard's language choice).
  void setLanguage(std::string_view code);
  // Replaces the table of the entry's name in cfg without checks and records an opProvider
  // (the manager's key-variable repair).
  void replaceProviderRecorded(const config::ProviderEntry& repaired);

  base::Error upsert(const std::vector<config::ProviderEntry>& entries);
  // Fails with the exists message when a name is taken (or repeated); nothing stored then.
  base::Error add(const std::vector<config::ProviderEntry>& entries);
  base::Error remove(std::string_view name);
  void repairDanglingDefaultFor(const config::ProviderEntry& entry);
  void addProviderAccess(const std::vector<config::ProviderEntry>& entries);
  void removeProviderAccess(std::string_view name);
  void recordAccessTransition(const config::StringList& previous);
  // Refuses an invalid variable name, a value with CR or LF, and a value the credentials file
  // cannot hold (NUL, invalid UTF-8).
  base::Error setCredential(std::string_view key_env, std::string_view value);
  base::Error setDefaultModel(std::string_view ref);
  bool providerUsable(const config::ProviderEntry* entry) const;
  bool defaultModelUsable() const;
  void promoteDefaultToNewProviders(const std::vector<config::ProviderEntry>& entries);
  // One line per staged key in the credentials file's own quoting, sorted by key variable.
  std::vector<std::string> credentialLines() const;
  std::vector<std::string> summary() const;

  // Replays the operations onto a fresh configuration (see the file comment); the first failure
  // or conflict is returned.
  base::Error replayOperations(config::Config& fresh, bool& declares_access,
                               const config::StringList& declared) const;
};

std::unique_ptr<providerSetupSession> newProviderSetupSessionForPath(config::Config cfg,
                                                                     std::string_view path);

// The fields a setup edit can change: name, kind, base_url, model, models, default, api_key_env.
bool providerSetupEqual(const config::ProviderEntry& a, const config::ProviderEntry& b);
// Its "models" list or its "model" is non-empty.
bool providerSetupHasModel(const config::ProviderEntry& entry);
// Makes an empty, undeclared access list explicit: for a project file the declared providers
// that exist, are configured and have a model; else the providers in use
// (NormalizeLegacyDesktopProviderAccess). An explicit empty list when nothing qualifies.
void providerSetupFillAccess(config::Config& cfg, bool project_scoped,
                             const config::StringList& declared);
// Some element, trimmed, equals the trimmed name.
bool providerSetupAccessContains(const config::StringList& list, std::string_view name);

// What changed under the session: "configuration file", "provider \"x\"", "default_model",
// "language", "desktop.provider_access", "desktop.provider_access[\"x\"]".
class providerSetupConflictError final : public base::ErrorObject {
 public:
  explicit providerSetupConflictError(std::string field) : field_(std::move(field)) {}
  std::string Message() const override { return field_; }
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

struct providerSetupFileSnapshot {
  bool exists = false;
  std::string bytes;
  bool operator==(const providerSetupFileSnapshot&) const = default;
};
base::Result<providerSetupFileSnapshot> readProviderSetupFileSnapshot(std::string_view path);

// Saved flag, or the error; nothing is written without operations. (The "Save and exit" flow
// around it, saveProviderSetupSession, is in setup.h.)
base::Result<bool> commitProviderSetupSession(const providerSetupSession& session,
                                              std::string_view path);
// Seams of the commit for tests; each runs while the commit holds the edit lock.
struct providerSetupCommitHooks {
  std::function<void()> beforeSecondSnapshot;  // after the replay, before the second snapshot
};
base::Result<bool> commitProviderSetupSessionWith(const providerSetupSession& session,
                                                  std::string_view path,
                                                  const providerSetupCommitHooks& hooks);

}  // namespace kestovan::cli
