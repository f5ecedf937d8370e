/*
 * Works out which value a credential name has, where it came from and which other sources hold a
 * different one. The global-first functions read only the user's credentials file, usually through
 * a caching CredentialResolver, while ResolveCredentialForRoot starts from the process environment
 * and traces the value back to a source. Provider entries get their key through the resolver; for
 * a provider declared only by the project, its URLs are first checked against those the user's and
 * built-in providers use with that key. The record functions note the origin of environment values
 * in a shared table, which ResolveCredentialForRoot consults first.
 */
#include "config/credentials/credential_sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "config/credentials/dotenv.h"
#include "config/tables.h"
#include "netclient/url.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {
namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes above 127
// are no letters.
bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// The value of name in a candidate file; none when the file is missing, unreadable or malformed,
// or does not hold the name. The credentials file is read as everywhere else: its bad lines are
// skipped. Read through files when given.
std::optional<std::string> candidateValue(const CredentialSource& candidate, std::string_view name,
                                          DotEnvFiles* files) {
  if (candidate.Path.empty()) return std::nullopt;
  auto file =
      readDotEnvFileThrough(files, candidate.Path, candidate.Kind == CredentialSourceCredentials);
  if (!file) return std::nullopt;
  auto it = file->values.find(std::string(name));
  if (it == file->values.end()) return std::nullopt;
  return it->second;
}

// Blank text adds no warning.
void appendLoadWarning(Config& cfg, std::string_view text) {
  std::string t = base::Trimmed(text);
  if (!t.empty()) cfg.load_warnings.push_back(std::move(t));
}

// A missing or null member reads as an empty string; another type is an error that names the
// member.
base::Result<std::string> stringMember(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Fail(
        base::NewError(fmt::format("credential source: \"{}\" is not a string", key)));
  }
  return it->get<std::string>();
}

}  // namespace

// Outer blanks are ignored. "_KEY2" is valid; "2KEY" and "A-B" are not. The empty check must come
// first, since front() and begin() + 1 need at least one character.
bool isCredentialKey(std::string_view key) {
  key = base::TrimSpace(key);
  if (key.empty()) return false;
  if (!isASCIILetter(key.front()) && key.front() != '_') return false;
  return std::all_of(key.begin() + 1, key.end(),
                     [](char c) { return isASCIILetter(c) || isASCIIDigit(c) || c == '_'; });
}

bool IsValidCredentialKey(std::string_view key) { return isCredentialKey(base::TrimSpace(key)); }

// An invalid name is replaced by a fixed phrase and not echoed, so a key with a hyphen that was
// pasted in place of a variable name is not shown.
std::string CredentialKeyDisplay(std::string_view key) {
  if (IsValidCredentialKey(key)) return std::string(base::TrimSpace(key));
  return "a valid api_key_env";
}

// A label that is already set wins over the one derived from the kind. An unknown kind gives an
// empty label.
std::string credentialSourceLabel(const CredentialSource& source) {
  if (!base::TrimSpace(source.Label).empty()) return source.Label;
  if (source.Kind == CredentialSourceCredentials) return "Kestovan credentials";
  if (source.Kind == CredentialSourceProjectEnv) return "project .env";
  if (source.Kind == CredentialSourceHomeEnv) return "home .env";
  if (source.Kind == CredentialSourceEnvironment) return "environment variable";
  return "";
}

CredentialSource withCredentialSourceLabel(CredentialSource source) {
  source.Label = credentialSourceLabel(source);
  return source;
}

base::Json ToJson(const CredentialSource& source) {
  base::Json j = base::Json::object();
  j["kind"] = source.Kind;
  if (!source.Path.empty()) j["path"] = source.Path;
  if (!source.Label.empty()) j["label"] = source.Label;
  return j;
}

base::Result<CredentialSource> CredentialSourceFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::NewError("credential source: not an object"));
  CredentialSource out;
  // Pairs each member name with the field it fills. The first member of a wrong type fails the
  // whole object; absent ones leave an empty field.
  for (auto [key, field] : {std::pair{"kind", &out.Kind}, std::pair{"path", &out.Path},
                            std::pair{"label", &out.Label}}) {
    auto v = stringMember(j, key);
    if (!v) return base::Fail(v.error());
    *field = std::move(*v);
  }
  return out;
}

// The credential's value is deliberately not among the members, so serialized resolutions tell
// whether and where a key is set but not what it is.
base::Json ToJson(const CredentialResolution& resolution) {
  base::Json j = base::Json::object();
  j["name"] = resolution.Name;
  j["set"] = resolution.Set;
  j["source"] = ToJson(resolution.Source);
  if (!resolution.Shadowed.empty()) {
    base::Json list = base::Json::array();
    for (const CredentialSource& s : resolution.Shadowed) list.push_back(ToJson(s));
    j["shadowed"] = std::move(list);
  }
  return j;
}

// Value has no member in the JSON and stays empty even if "set" is true, so a result read back
// cannot serve as a key. Absent or null members keep their defaults, while one malformed shadowed
// entry fails the whole call.
base::Result<CredentialResolution> CredentialResolutionFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::NewError("credential resolution: not an object"));
  CredentialResolution out;
  auto name = stringMember(j, "name");
  if (!name) return base::Fail(base::Errorf("credential resolution: {}", name.error()));
  out.Name = std::move(*name);
  if (auto it = j.find("set"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return base::Fail(base::NewError("credential resolution: \"set\" is not a boolean"));
    }
    out.Set = it->get<bool>();
  }
  if (auto it = j.find("source"); it != j.end() && !it->is_null()) {
    auto source = CredentialSourceFromJson(*it);
    if (!source) return base::Fail(base::Errorf("credential resolution: {}", source.error()));
    out.Source = std::move(*source);
  }
  if (auto it = j.find("shadowed"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      return base::Fail(base::NewError("credential resolution: \"shadowed\" is not an array"));
    }
    for (const base::Json& e : *it) {
      auto source = CredentialSourceFromJson(e);
      if (!source) return base::Fail(base::Errorf("credential resolution: {}", source.error()));
      out.Shadowed.push_back(std::move(*source));
    }
  }
  return out;
}

// An empty root means the current directory.
std::string resolveRoot(std::string_view root) {
  if (root.empty() || root == ".") return ".";
  return paths::CleanPath(root);
}

// The order is project file, credentials file, home file. It matters to inferCredentialSource,
// which takes the first match.
std::vector<CredentialSource> credentialSourceCandidates(std::string_view root) {
  std::vector<CredentialSource> out;
  out.push_back(
      {std::string(CredentialSourceProjectEnv), paths::Join({resolveRoot(root), ".env"}), {}});
  if (std::string path = paths::UserCredentialsPath(); !path.empty()) {
    out.push_back({std::string(CredentialSourceCredentials), std::move(path), {}});
  }
  // With an isolated home directory in use, the real home's .env is left out.
  if (paths::IsolatedHomeDir().empty()) {
    if (std::string home = paths::userHomeDir(); !home.empty()) {
      out.push_back({std::string(CredentialSourceHomeEnv), paths::Join({home, ".env"}), {}});
    }
  }
  return out;
}

// If only one side has a path, the sources differ; if neither has one, the kind alone decides.
bool sameCredentialSource(const CredentialSource& a, const CredentialSource& b) {
  if (a.Kind != b.Kind) return false;
  if (!a.Path.empty() && !b.Path.empty()) return paths::samePath(a.Path, b.Path);
  return a.Path == b.Path;
}

// Finds the origin by comparing values: the first candidate that holds exactly this value under
// the name is taken. If two files hold the same value, the earlier one is named, whichever was
// really loaded.
std::optional<CredentialSource> inferCredentialSource(std::string_view root, std::string_view name,
                                                      std::string_view value) {
  for (const CredentialSource& candidate : credentialSourceCandidates(root)) {
    auto found = candidateValue(candidate, name, nullptr);
    if (found && *found == value) return withCredentialSourceLabel(candidate);
  }
  return std::nullopt;
}

std::vector<CredentialSource> shadowedCredentialSources(std::string_view root,
                                                        std::string_view name,
                                                        std::string_view value,
                                                        const CredentialSource& winner,
                                                        DotEnvFiles* files) {
  std::vector<CredentialSource> out;
  for (const CredentialSource& candidate : credentialSourceCandidates(root)) {
    // The winner's own file is skipped, as it does not shadow itself.
    if (sameCredentialSource(candidate, winner)) continue;
    auto found = candidateValue(candidate, name, files);
    // Only a differing value counts: with "x" as the winning value, a project file holding "x" is
    // not listed, while one holding "y" is.
    if (found && *found != value) out.push_back(withCredentialSourceLabel(candidate));
  }
  return out;
}

// Looks in the user's credentials file only, not in the environment or in a project file. An empty
// value counts as not stored.
std::optional<StoredCredential> storedCredentialValue(std::string_view name, DotEnvFiles* files) {
  const std::string key = base::Trimmed(name);
  if (key.empty()) return std::nullopt;
  const std::string path = paths::UserCredentialsPath();
  if (path.empty()) return std::nullopt;
  std::optional<std::string> value = envFileValue(path, key, files);
  if (!value || value->empty()) return std::nullopt;
  return StoredCredential{
      std::move(*value),
      {std::string(CredentialSourceCredentials), path, std::string(CredentialsFileSourceLabel)}};
}

// ---------------------------------------------------------------------------------------------
// Resolution.

CredentialResolution resolveCredentialForRootGlobalFirst(std::string_view root,
                                                         std::string_view name,
                                                         DotEnvFiles* files) {
  // The root affects only the Shadowed list; the value comes from the credentials file whatever
  // the project holds. On a miss, the result carries the trimmed name and everything else at its
  // default.
  CredentialResolution out;
  out.Name = base::Trimmed(name);
  if (out.Name.empty()) return out;
  std::optional<StoredCredential> stored = storedCredentialValue(out.Name, files);
  if (!stored) return out;
  out.Set = true;
  out.Value = std::move(stored->value);
  out.Source = std::move(stored->source);
  out.Shadowed = shadowedCredentialSources(root, out.Name, out.Value, out.Source, files);
  return out;
}

CredentialResolution cloneCredentialResolution(const CredentialResolution& r) {
  // Value members copy deeply; the function exists so callers say what they rely on.
  return r;
}

// The files pointer is kept, not owned, so what it points to must outlive the resolver. It may be
// null.
CredentialResolver::CredentialResolver(std::string_view root, DotEnvFiles* files)
    : root_(resolveRoot(root)), files_(files) {}

CredentialResolution CredentialResolver::ResolveGlobalFirst(std::string_view name) {
  const std::string key = base::Trimmed(name);
  if (key.empty()) return {};
  // Held across the file reads too, so threads asking for the same name at once read it only once.
  std::lock_guard lock(mu_);
  if (!cache_) cache_.emplace();
  // Misses are cached as well. A credential stored after the first lookup is therefore not seen by
  // this resolver; a new one is needed.
  if (auto it = cache_->find(key); it != cache_->end())
    return cloneCredentialResolution(it->second);
  CredentialResolution resolved = resolveCredentialForRootGlobalFirst(root_, key, files_);
  cache_->emplace(key, cloneCredentialResolution(resolved));
  return resolved;
}

std::unique_ptr<CredentialResolver> NewCredentialResolverForRoot(std::string_view root) {
  return std::make_unique<CredentialResolver>(root);
}

CredentialResolution ResolveGlobalFirst(CredentialResolver* resolver, std::string_view name) {
  // Without a resolver, the lookup runs against the current directory and is not cached.
  if (resolver == nullptr) return resolveCredentialForRootGlobalFirst(".", name);
  return resolver->ResolveGlobalFirst(name);
}

CredentialResolution ResolveCredentialForRootGlobalFirst(std::string_view root,
                                                         std::string_view name) {
  // The temporary resolver lives until the end of this statement, and the result is returned by
  // value.
  return NewCredentialResolverForRoot(root)->ResolveGlobalFirst(name);
}

// Starts from the environment, unlike the global-first functions, and explains its value in three
// steps: the recorded source if the value is still the recorded one, then the first candidate file
// holding the same value, then the plain environment.
CredentialResolution ResolveCredentialForRoot(std::string_view root, std::string_view name) {
  CredentialResolution out;
  out.Name = base::Trimmed(name);
  if (out.Name.empty()) return out;
  std::string value = base::env::Get(out.Name);
  if (value.empty()) return out;
  out.Set = true;
  CredentialSource source;
  if (auto tracked = trackedCredential(out.Name, value)) {
    source = std::move(*tracked);
  } else if (auto inferred = inferCredentialSource(root, out.Name, value)) {
    source = std::move(*inferred);
  } else {
    source.Kind = std::string(CredentialSourceEnvironment);
  }
  out.Source = withCredentialSourceLabel(std::move(source));
  out.Shadowed = shadowedCredentialSources(root, out.Name, value, out.Source);
  // Moved last, because the shadowing check above still needs the value.
  out.Value = std::move(value);
  return out;
}

CredentialResolution ResolveCredential(std::string_view name) {
  return ResolveCredentialForRoot(".", name);
}

// ---------------------------------------------------------------------------------------------
// Declared names.

StringList credentialEnvNamesFromConfig(const Config& cfg) {
  // The set removes duplicates and sorts the names, so the result does not depend on the order of
  // entries in the configuration.
  std::set<std::string> names;
  auto add = [&](std::string_view name) {
    std::string n = base::Trimmed(name);
    if (!n.empty()) names.insert(std::move(n));
  };
  for (const ProviderEntry& p : cfg.providers) add(p.api_key_env);
  add(cfg.bot.qq.app_secret_env);
  add(cfg.bot.feishu.app_secret_env);
  add(cfg.bot.weixin.token_env);
  for (const BotConnectionConfig& c : cfg.bot.connections) {
    add(c.credential.app_secret_env);
    add(c.credential.token_env);
  }
  for (const RemoteHostEntry& h : cfg.remote.hosts) {
    add(h.passphrase_env);
    add(h.password_env);
  }
  return StringList(names.begin(), names.end());
}

// Adds the names found in the user's credentials file to the declared ones, so stored keys that no
// entry refers to are listed too. An unreadable file adds nothing.
StringList CredentialEnvNames(const Config& cfg) {
  StringList declared = credentialEnvNamesFromConfig(cfg);
  std::set<std::string> names(declared.begin(), declared.end());
  if (std::string path = paths::UserCredentialsPath(); !path.empty()) {
    if (auto file = readDotEnvFileSkippingBadLines(path)) {
      for (const auto& [key, value] : file->values) {
        if (isCredentialKey(key)) names.insert(base::Trimmed(key));
      }
    }
  }
  return StringList(names.begin(), names.end());
}

// ---------------------------------------------------------------------------------------------
// Provider keys.

std::optional<std::string> credentialURLOrigin(std::string_view url) {
  // The path and query play no part in an origin. Text that does not parse, an opaque URL or one
  // without a host has no origin.
  auto parsed = netclient::ParseURL(base::TrimSpace(url));
  if (!parsed || !parsed->opaque.empty() || parsed->host.empty()) return std::nullopt;
  const std::string scheme = base::ToLowerASCII(parsed->scheme);
  if (scheme.empty()) return std::nullopt;
  std::string port = parsed->port;
  // Filling in the default port makes https without a port and https with port 443 the same
  // origin, and keeps it apart from http on port 80.
  if (port.empty()) {
    if (scheme == "https" || scheme == "wss") port = "443";
    if (scheme == "http" || scheme == "ws") port = "80";
  }
  const std::string host = base::ToLowerASCII(parsed->host);
  if (port.empty())
    return scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  return scheme + "://" + netclient::JoinHostPort(host, port);
}

base::Error projectProviderCredentialDenial(const ProviderEntry& entry,
                                            const std::vector<ProviderEntry>& trusted) {
  // Returns an empty error when the key may be used and otherwise one that says why not. An entry
  // that names no key has nothing to withhold.
  const std::string key = base::Trimmed(entry.api_key_env);
  if (key.empty()) return {};

  // Origins the user's own and the built-in providers send this key to. An empty base URL (the
  // kind's default endpoint) is its own origin "".
  std::set<std::string> allowed;
  bool any = false;
  auto consider = [&](const ProviderEntry& t) {
    if (base::Trimmed(t.api_key_env) != key) return;
    any = true;
    if (base::TrimSpace(t.base_url).empty()) allowed.insert("");
    // Each URL of a matching provider adds its origin, so one provider may allow several hosts.
    // URLs that do not parse add nothing.
    for (const std::string* url : {&t.base_url, &t.chat_url, &t.balance_url, &t.models_url}) {
      if (base::TrimSpace(*url).empty()) continue;
      if (auto origin = credentialURLOrigin(*url)) allowed.insert(std::move(*origin));
    }
  };
  // The user's providers and the built-in ones count alike, so a key that only a built-in provider
  // uses can still be matched.
  for (const ProviderEntry& t : trusted) consider(t);
  for (const ProviderEntry& t : OfficialProviders()) consider(t);

  constexpr std::string_view kAdvice = "declare the provider in the user config to use this key";
  if (!any) {
    return base::NewError(
        fmt::format("{} from the credentials file is withheld: no provider of the user config and "
                    "no built-in provider uses that key; {}",
                    key, kAdvice));
  }
  struct Target {
    std::string_view what;
    const std::string* url;
  };
  for (const Target& t :
       {Target{"base URL", &entry.base_url}, Target{"chat URL", &entry.chat_url},
        Target{"balance URL", &entry.balance_url}, Target{"model-list URL", &entry.models_url}}) {
    const bool blank = base::TrimSpace(*t.url).empty();
    // A blank base URL stands for the default endpoint and has to be checked; the other URLs are
    // optional, and a blank one names no target.
    if (blank && t.url != &entry.base_url) continue;
    std::optional<std::string> origin =
        blank ? std::optional<std::string>("") : credentialURLOrigin(*t.url);
    // A URL that does not parse cannot be compared with the allowed origins, so it is refused.
    if (!origin) {
      return base::NewError(fmt::format(
          "{} from the credentials file is withheld: the project config's {} does not parse; {}",
          key, t.what, kAdvice));
    }
    // Every target has to match, and the first one that does not decides the message. If the
    // user's provider sends the key to one host over https, a project entry with the same host
    // over http or on another port is refused, since scheme and port are part of the origin.
    if (!allowed.contains(*origin)) {
      const std::string shown = origin->empty() ? "the default endpoint" : *origin;
      return base::NewError(
          fmt::format("{} from the credentials file is withheld: the project config's {} points "
                      "to {}, where no provider of the user config or built-in provider sends "
                      "that key; {}",
                      key, t.what, shown, kAdvice));
    }
  }
  return {};
}

// The mark is kept in the kind of the entry's key source, so it travels with copies of the entry.
bool CredentialWithheld(const ProviderEntry& entry) {
  return entry.api_key_source.Kind == CredentialSourceWithheld;
}

void resolveProviderCredentialWithResolver(ProviderEntry& entry, CredentialResolver* resolver) {
  // A withheld entry stays withheld: without this check, a later single resolve, such as
  // ResolveAPIKeyForRoot, would fill in the key that was refused before.
  if (CredentialWithheld(entry)) {
    entry.resolved_api_key.clear();
    return;
  }
  const std::string name = base::Trimmed(entry.api_key_env);
  if (!name.empty()) {
    // Declared outside the if so that a resolver made here still exists when it is used below.
    std::unique_ptr<CredentialResolver> fresh;
    if (resolver == nullptr) {
      fresh = NewCredentialResolverForRoot(".");
      resolver = fresh.get();
    }
    CredentialResolution r = resolver->ResolveGlobalFirst(name);
    if (r.Set && !r.Value.empty()) {
      entry.resolved_api_key = std::move(r.Value);
      entry.api_key_source = std::move(r.Source);
      return;
    }
  }
  // Without a name or a stored value, both fields are reset, so no key from an earlier resolve is
  // left behind.
  entry.resolved_api_key.clear();
  entry.api_key_source = {};
}

// Resolves all providers with one resolver, so entries that share a key name read it once. A
// refusal becomes a load warning and does not stop the other entries.
void resolveProviderCredentialsForRoot(std::string_view root, Config& cfg,
                                       const ProviderDeclarations& declared, DotEnvFiles* files) {
  std::set<std::string> user_names, project_names;
  // Names are trimmed on both sides, as the comparison below is exact.
  for (const ProviderEntry& p : declared.user) user_names.insert(base::Trimmed(p.name));
  for (const ProviderEntry& p : declared.project) project_names.insert(base::Trimmed(p.name));

  CredentialResolver resolver(root, files);
  for (ProviderEntry& entry : cfg.providers) {
    // Clears an earlier withheld mark as well, so the decision is made anew from the current
    // declarations.
    entry.resolved_api_key.clear();
    entry.api_key_source = {};
    const std::string name = base::Trimmed(entry.name);
    // A name declared by both the user and the project counts as the user's, and the project check
    // does not apply to it.
    const bool from_project = project_names.contains(name) && !user_names.contains(name);
    const std::string key = base::Trimmed(entry.api_key_env);
    if (from_project && !key.empty()) {
      CredentialResolution r = resolver.ResolveGlobalFirst(key);
      // The check runs only if the key is really stored; with nothing to withhold, the user gets
      // no warning.
      if (r.Set && !r.Value.empty()) {
        if (base::Error why = projectProviderCredentialDenial(entry, declared.user)) {
          entry.api_key_source.Kind = std::string(CredentialSourceWithheld);
          appendLoadWarning(cfg, fmt::format("provider {}: {}", base::Quote(name), why.Message()));
          // Skips the resolve below, so the entry ends with no key and the withheld mark.
          continue;
        }
      }
    }
    // For a project entry that passed the check, this lookup is answered from the resolver's
    // cache.
    resolveProviderCredentialWithResolver(entry, &resolver);
  }
}

// Rebuilds the two declaration lists from the recorded source of each provider. Entries with no
// recorded source, or with another one, go into neither list.
void resolveProviderCredentialsForRoot(std::string_view root, Config& cfg) {
  ProviderDeclarations declared;
  for (const ProviderEntry& p : cfg.providers) {
    auto it = cfg.provider_sources.find(base::Trimmed(p.name));
    if (it == cfg.provider_sources.end()) continue;
    if (it->second == "user") declared.user.push_back(p);
    if (it->second == "project") declared.project.push_back(p);
  }
  resolveProviderCredentialsForRoot(root, cfg, declared);
}

// Resolves one entry without the project check; it relies on the withheld mark set by an earlier
// pass.
void ResolveAPIKeyForRoot(ProviderEntry& entry, std::string_view root) {
  auto resolver = NewCredentialResolverForRoot(root);
  resolveProviderCredentialWithResolver(entry, resolver.get());
}

// ---------------------------------------------------------------------------------------------
// Tracked sources.

void recordCredentialSource(std::string_view name, std::string_view value, std::string_view kind,
                            std::string_view path, std::string_view label) {
  std::string key = base::Trimmed(name);
  // An empty value is not recorded. A record made earlier then stays, but no longer matches once
  // the variable has another value.
  if (key.empty() || value.empty()) return;
  CredentialSource source{std::string(kind), std::string(path), std::string(label)};
  TrackedCredentialSources().Set(
      std::move(key), {withCredentialSourceLabel(std::move(source)), std::string(value)});
}

// Notes a variable that was set before any file supplied it. Unset and empty variables are left
// out.
void recordExistingCredentialSource(std::string_view name) {
  std::string key = base::Trimmed(name);
  if (key.empty()) return;
  std::string value = base::env::Get(key);
  if (value.empty()) return;
  // An existing record is kept: a variable that came from the credentials file is not relabelled
  // as environment when a later .env file names it too.
  if (TrackedCredentialSources().Get(key)) return;
  TrackedCredentialSources().Set(
      std::move(key),
      {{std::string(CredentialSourceEnvironment), "", "environment variable"}, std::move(value)});
}

std::optional<CredentialSource> trackedCredential(std::string_view name, std::string_view value) {
  auto tracked = TrackedCredentialSources().Get(base::TrimSpace(name));
  // The record holds only while the variable still has the recorded value. If "a" was recorded and
  // the variable is now "b", the caller has to find the source in another way.
  if (!tracked || tracked->value != value) return std::nullopt;
  return std::move(tracked->source);
}

}  // namespace kestovan::config
