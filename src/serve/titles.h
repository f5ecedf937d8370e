// Short titles of the saved sessions in the browser's session list, and the cache that keeps them
// in ".session-titles.json" of the session folder.
//
// A title is written by the model the session itself ran on (its ".meta" "model", resolved by the
// workspace's configuration, reasoning effort "off"); a session without a usable model, a failed
// or empty reply and a request that passes its time limit all give the preview-based title, which
// is not cached. The cache file is private (0600) and replaced atomically on every new title.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "provider/types.h"

namespace kestovan::serve {

inline constexpr std::string_view kTitleCacheFile = ".session-titles.json";
// The limit of one title request.
inline constexpr base::Duration kTitleTimeout = std::chrono::seconds(10);

// The cached titles of one session folder, keyed by transcript file name (with its ".jsonl").
class titleCache {
 public:
  explicit titleCache(std::string dir);

  // The title stored for name with exactly this modification time (Unix nanoseconds).
  std::optional<std::string> get(std::string_view name, int64_t mod);
  // Stores the title and rewrites the file; a failed write is ignored.
  void put(std::string_view name, std::string title, int64_t mod);

 private:
  struct titleEntry {
    std::string Title;  // "title"
    int64_t Mod = 0;    // "mod"
  };
  void load();  // under mu_: reads the file the first time only

  std::mutex mu_;
  const std::string dir_;
  bool loaded_ = false;
  std::map<std::string, titleEntry> entries_;
};

// The preview itself, or its first 47 characters and "..." when it has more than 50.
std::string previewTitle(std::string_view preview);

// The title the provider writes for the first message (empty on any failure or blank text).
std::string generateTitle(const base::Context& ctx, provider::Provider& prov,
                          std::string_view text);

// Finds the title provider of each session of one listing: the configuration is loaded at the
// first need and each model is built once.
class titleProviders {
 public:
  explicit titleProviders(std::string workspaceRoot) : root_(std::move(workspaceRoot)) {}
  // The provider of the session at path; null when it has no model or the model does not resolve.
  std::shared_ptr<provider::Provider> forSession(std::string_view path);

 private:
  std::string root_;
  bool loaded_ = false;
  std::optional<config::Config> cfg_;
  std::map<std::string, std::shared_ptr<provider::Provider>, std::less<>> byRef_;
};

// The session's title: the cached one for this modification time, else a new one from its own
// model (stored when not empty), else previewTitle of the preview.
std::string sessionTitle(const base::Context& ctx, base::Clock& clock, titleCache& cache,
                         titleProviders& providers, std::string_view path, std::string_view name,
                         std::string_view preview, int64_t mod);

}  // namespace kestovan::serve
