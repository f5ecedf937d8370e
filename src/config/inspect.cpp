/*
 * Answers each question by decoding into a local Config that is then dropped. The answer comes
 * from the decoded record or from the metadata, which knows which keys the text itself defined.
 */
#include "config/inspect.h"

#include <set>

#include "base/format.h"
#include "config/editlock.h"
#include "config/tomlfile.h"

namespace kestovan::config {

base::Error ValidateBytes(std::string_view data) {
  Config scratch = Default();
  auto meta = decodeTOMLBytes(data, scratch);
  if (!meta) return base::Errorf("config: {}", meta.error());
  return {};
}

base::Result<ConfigFileDeclarations> InspectConfigFileDeclarations(std::string_view path) {
  std::string trimmed(base::TrimSpace(path));
  ConfigFileDeclarations out;
  if (trimmed.empty()) return out;
  auto st = statConfigPath(trimmed);
  if (!st) return base::Fail(st.error());
  if (!st->exists) return out;
  Config alone;
  auto meta = decodeTOMLFile(trimmed, alone);
  if (!meta) return base::Fail(base::Errorf("config {}: {}", trimmed, meta.error()));
  std::set<std::string, std::less<>> seen;
  for (const ProviderEntry& p : alone.providers) {
    std::string name(base::TrimSpace(p.name));
    // " a " and "a" trim to the same name and count once. insert takes a copy, so name can still
    // be moved below.
    if (name.empty() || !seen.insert(name).second) continue;
    out.provider_names.push_back(std::move(name));
  }
  // The record cannot answer this: an empty list looks like a missing key, yet provider_access =
  // [] is a declaration.
  out.declares_provider_access = meta->IsDefined({"desktop", "provider_access"});
  return out;
}

bool tomlFileDefinesKey(std::string_view path, const StringList& key_path) {
  if (key_path.empty()) return false;
  Config alone;
  auto meta = decodeTOMLFile(path, alone);
  return meta && meta->IsDefined(key_path);
}

}  // namespace kestovan::config
