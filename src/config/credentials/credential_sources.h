// Credential values and where they come from.
//
// A credential is named by a variable (a provider's `api_key_env`, a bot's `app_secret_env` or
// `token_env`, a remote host's `password_env` or `passphrase_env`). Provider API keys are taken
// from the user's credentials file (".env" in the program's home folder) alone; the process
// environment, the workspace ".env" and the ".env" of the user's home folder are only reported as
// other places that hold a different value ("shadowed"). Other credentials (remote host passwords)
// are read from the process environment, into which the configuration load puts the credentials
// file; the tracked-source table remembers which file put which value there.
//
// A provider that a workspace's "kestovan.toml" declares (a cloned repository ships that file) is
// given a credentials-file key only when every URL it would send the key to has the origin of a
// provider of the user file or a built-in provider that uses the same key variable; otherwise the
// key is withheld and a load warning says why.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "config/credentials/dotenv.h"

namespace kestovan::config {

// The label of values found in the credentials file.
inline constexpr std::string_view CredentialsFileSourceLabel = "Kestovan credentials (.env)";

// Key grammar: after trimming, non-empty, an ASCII letter or "_" first, then ASCII letters,
// digits and "_".
bool isCredentialKey(std::string_view key);
bool IsValidCredentialKey(std::string_view key);
// A provider's api_key_env as an error text may show it: the variable's name when it is one,
// else "a valid api_key_env" (a key pasted there in place of its name is never repeated).
std::string CredentialKeyDisplay(std::string_view key);

// The label to show for a source: its label when not blank, else the label of its kind
// ("Kestovan credentials", "project .env", "home .env", "environment variable"), else "".
std::string credentialSourceLabel(const CredentialSource& source);
// The source with its label filled in by credentialSourceLabel.
CredentialSource withCredentialSourceLabel(CredentialSource source);

// JSON: "kind" always, "path" and "label" when not empty.
base::Json ToJson(const CredentialSource& source);
base::Result<CredentialSource> CredentialSourceFromJson(const base::Json& j);

// The value of one credential variable and where it came from.
struct CredentialResolution {
  std::string Name;  // trimmed variable name
  bool Set = false;
  std::string Value;  // never serialised
  CredentialSource Source;
  std::vector<CredentialSource> Shadowed;  // other sources with a different value, in order

  bool operator==(const CredentialResolution&) const = default;
};

// JSON: "name", "set", "source" (always), "shadowed" when not empty. The value is never written.
base::Json ToJson(const CredentialResolution& resolution);
base::Result<CredentialResolution> CredentialResolutionFromJson(const base::Json& j);

// A workspace root as these lookups use it: "" and "." give "."; any other root is cleaned
// lexically but not made absolute.
std::string resolveRoot(std::string_view root);

// Files that may hold a credential, in order: the root's ".env" ("project_env"), the credentials
// file ("credentials", when its path is known) and the ".env" of the user's home folder
// ("home_env", only without KESTOVAN_HOME and when the home folder is known). No labels.
std::vector<CredentialSource> credentialSourceCandidates(std::string_view root);

// Equal kinds, and the same file (samePath) when both paths are set, else equal path texts.
bool sameCredentialSource(const CredentialSource& a, const CredentialSource& b);

// The first candidate whose file holds name with exactly value (label filled in).
std::optional<CredentialSource> inferCredentialSource(std::string_view root, std::string_view name,
                                                      std::string_view value);
// The candidates other than winner whose file holds name (an empty value counts) with a value
// other than value, labels filled in. Unreadable or malformed files contribute nothing, except
// that the credentials file is read with its bad lines skipped. Files are read through files when
// given.
std::vector<CredentialSource> shadowedCredentialSources(std::string_view root,
                                                        std::string_view name,
                                                        std::string_view value,
                                                        const CredentialSource& winner,
                                                        DotEnvFiles* files = nullptr);

// A value found in the credentials file, with its source.
struct StoredCredential {
  std::string value;
  CredentialSource source;  // "credentials", the file, CredentialsFileSourceLabel
};
// The non-empty value of name in the credentials file (bad lines skipped); none when the path is
// unknown, the file cannot be read, or the name is absent or empty.
std::optional<StoredCredential> storedCredentialValue(std::string_view name,
                                                      DotEnvFiles* files = nullptr);

// ---------------------------------------------------------------------------------------------
// Resolution.

// Resolution from the credentials file alone: set when the file holds a non-empty value, with
// the credentials source and the other candidates holding a different value. The process
// environment is not consulted. Files are read through files when given.
CredentialResolution resolveCredentialForRootGlobalFirst(std::string_view root,
                                                         std::string_view name,
                                                         DotEnvFiles* files = nullptr);

// A copy whose Shadowed list is its own.
CredentialResolution cloneCredentialResolution(const CredentialResolution& r);

// Resolves names global-first for one workspace root and caches the answers for its lifetime (so
// one load or one settings view reads each name once). Safe for concurrent use. With a file cache
// (a load's), the files are read through it, else again for every name.
class CredentialResolver {
 public:
  explicit CredentialResolver(std::string_view root, DotEnvFiles* files = nullptr);
  CredentialResolver(const CredentialResolver&) = delete;
  CredentialResolver& operator=(const CredentialResolver&) = delete;

  // A blank name gives {Name: ""} without locking. Results are copies the caller may change.
  CredentialResolution ResolveGlobalFirst(std::string_view name);
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
  DotEnvFiles* files_;
  std::mutex mu_;
  std::optional<std::map<std::string, CredentialResolution, std::less<>>> cache_;
};

std::unique_ptr<CredentialResolver> NewCredentialResolverForRoot(std::string_view root);
// resolver->ResolveGlobalFirst, or an uncached resolution for root "." without a resolver.
CredentialResolution ResolveGlobalFirst(CredentialResolver* resolver, std::string_view name);
// A fresh resolver for root, then ResolveGlobalFirst.
CredentialResolution ResolveCredentialForRootGlobalFirst(std::string_view root,
                                                         std::string_view name);

// Resolution from the process environment: set when the variable is non-empty; its source is the
// tracked source when the tracked value is the current one, else the first candidate file holding
// exactly that value, else "environment"; plus the shadowing candidates.
CredentialResolution ResolveCredentialForRoot(std::string_view root, std::string_view name);
CredentialResolution ResolveCredential(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Declared names.

// Every credential variable name the configuration declares (provider keys, bot secrets and
// tokens, remote host passwords and passphrases), trimmed, without blanks and repeats, sorted.
StringList credentialEnvNamesFromConfig(const Config& cfg);
// The declared names plus every valid key of the credentials file, sorted. Runtime assembly
// registers them with childenv::RegisterCredentialEnvKeys.
StringList CredentialEnvNames(const Config& cfg);

// ---------------------------------------------------------------------------------------------
// Provider keys.

// The provider tables each configuration file declared, as the provider section merge read
// them. Which scope declared an entry decides whether it may receive a credentials-file key.
struct ProviderDeclarations {
  std::vector<ProviderEntry> user;     // tables of the user file
  std::vector<ProviderEntry> project;  // tables of the workspace's project file
};

// scheme://host:port of a URL (scheme and host lower-cased, the scheme's default port filled in);
// none when the URL does not parse or names no host.
std::optional<std::string> credentialURLOrigin(std::string_view url);

// Why entry, declared by a project file, may not receive the credentials-file value of its
// `api_key_env`; no error when it may. It may when a provider of `trusted` (the user file's
// providers) or a built-in provider uses the same key variable and every URL entry sends the key
// to (its base URL, and its chat, balance and model-list URLs when set) has the origin of one of
// the URLs of those providers. The message names the first foreign origin, never a key.
base::Error projectProviderCredentialDenial(const ProviderEntry& entry,
                                            const std::vector<ProviderEntry>& trusted);

// Whether the entry's key was withheld from a project provider (APIKey must then not fall back to
// the credentials file).
bool CredentialWithheld(const ProviderEntry& entry);

// Gives the entry its key from the resolver (a fresh one for "." when null): the credentials-file
// value of its `api_key_env` and that source, or both cleared. An entry whose key was withheld
// stays withheld.
void resolveProviderCredentialWithResolver(ProviderEntry& entry, CredentialResolver* resolver);

// Gives every provider of cfg its key with one resolver for root. An entry whose trimmed name the
// project tables declare and the user tables do not is a project provider: when the credentials
// file holds its key variable and projectProviderCredentialDenial (trusted: declared.user) refuses,
// the key is withheld (no key, source kind "withheld") and a load warning is added to cfg. Files
// are read through files when given.
void resolveProviderCredentialsForRoot(std::string_view root, Config& cfg,
                                       const ProviderDeclarations& declared,
                                       DotEnvFiles* files = nullptr);
// The same with the scopes taken from cfg.provider_sources ("user" / "project"), as the provider
// section merge records them.
void resolveProviderCredentialsForRoot(std::string_view root, Config& cfg);

// The entry's key with a fresh resolver for root (the entry's scope is not known here; a withheld
// key stays withheld).
void ResolveAPIKeyForRoot(ProviderEntry& entry, std::string_view root);

// ---------------------------------------------------------------------------------------------
// Tracked sources (which file put which value into the process environment).

// Records {kind, path, label filled in} for name and value; a blank name or empty value records
// nothing.
void recordCredentialSource(std::string_view name, std::string_view value, std::string_view kind,
                            std::string_view path, std::string_view label);
// Records that the environment's current value of name is the one in force ("environment"),
// unless name is already tracked or has no value.
void recordExistingCredentialSource(std::string_view name);
// The tracked source of name when its tracked value is exactly value.
std::optional<CredentialSource> trackedCredential(std::string_view name, std::string_view value);

}  // namespace kestovan::config
