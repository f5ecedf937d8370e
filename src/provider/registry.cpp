/*
 * Keeps one table from kind name to factory for the whole process, with a mutex held around each
 * access. Register fills it; New copies a factory out, runs it on the config and turns a missing
 * provider into an error.
 */
#include "provider/registry.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "nilutil/nil.h"

namespace kestovan::provider {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Factory, std::less<>> factories;
};

Registry& TheRegistry() {
  // Built on first use, so a Register call made during static initialisation in another source
  // file finds it ready.
  static Registry r;
  return r;
}

}  // namespace

void Register(std::string kind, Factory factory) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  if (r.factories.contains(kind)) {
    // A programming error in program start-up: stop at once, loudly.
    std::string msg = "provider: duplicate kind " + kind;
    base::log::Error(msg);
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  r.factories.emplace(std::move(kind), std::move(factory));
}

std::vector<std::string> Kinds() {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  out.reserve(r.factories.size());
  for (const auto& [kind, f] : r.factories) out.push_back(kind);
  return out;
}

base::Result<std::shared_ptr<Provider>> New(std::string_view kind, const Config& cfg) {
  std::optional<Factory> factory;
  {
    // The lock ends with this block. Kinds() below takes the same non-recursive mutex, and a
    // factory that used the registry would deadlock if it ran under the lock.
    auto& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.factories.find(kind);
    if (it != r.factories.end()) factory = it->second;
  }
  if (!factory) {
    return base::Fail(base::NewError(fmt::format("provider: unknown kind {} (registered: {})",
                                                 base::Quote(kind), base::FormatList(Kinds()))));
  }
  base::Result<std::shared_ptr<Provider>> p = std::shared_ptr<Provider>();
  // Calling an empty std::function would throw; skipping it leaves p null, which is reported below
  // as a nil provider.
  if (*factory) p = (*factory)(cfg);
  if (!p) return base::Fail(p.error());
  if (nilutil::IsNil(*p)) {
    return base::Fail(base::NewError(
        fmt::format("provider: factory {} returned nil provider", base::Quote(kind))));
  }
  return p;
}

}  // namespace kestovan::provider
