/*
 * Gives a saved session its short title: sessionTitle looks in the cache, then has the session's
 * own model write one, and falls back to the shortened preview. The cache reads its file at the
 * first get or put and works from memory when the file is missing or damaged. titleProviders
 * remembers the outcome for each model reference, failures included; unlike the cache it has no
 * lock, so calls on one object must not overlap. No error reaches the caller: a failure ends as a
 * null provider or an empty title.
 */
#include "serve/titles.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "boot/provider.h"
#include "config/accessors.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/paths.h"
#include "provider/registry.h"
#include "session/meta.h"

namespace kestovan::serve {

namespace jd = base::jsondecode;

namespace {

constexpr std::string_view kTitleInstruction =
    "Generate a very short title (3-5 words max) for this conversation based on the user's "
    "first message. Use the same language as the user's message. Reply with ONLY the title, no "
    "quotes, no punctuation at the end.";
constexpr size_t kTitleInputRunes = 300;
constexpr int64_t kTitleMaxTokens = 20;

}  // namespace

titleCache::titleCache(std::string dir) : dir_(std::move(dir)) {}

void titleCache::load() {
  if (loaded_) return;
  // Set before the read, so a missing or damaged file is not read again on every call.
  loaded_ = true;
  if (dir_.empty()) return;
  auto text = fileutil::encoding::ReadFileUTF8(paths::Join({dir_, kTitleCacheFile}));
  if (!text) return;
  auto parsed = base::ParseJsonKeepNumbers(*text);
  if (!parsed || !parsed->is_object()) return;
  // Entries that decode are kept, the others dropped: a damaged entry costs one title.
  for (const auto& [name, v] : parsed->items()) {
    titleEntry e;
    if (!v.is_object() || jd::DecodeString(jd::Field(v, "title"), e.Title, "title") ||
        jd::DecodeInt(jd::Field(v, "mod"), e.Mod, "mod")) {
      continue;
    }
    entries_[name] = std::move(e);
  }
}

std::optional<std::string> titleCache::get(std::string_view name, int64_t mod) {
  std::lock_guard lock(mu_);
  load();
  auto it = entries_.find(std::string(name));
  // Another modification time means the transcript has changed since. The old entry counts as
  // absent and stays until put replaces it.
  if (it == entries_.end() || it->second.Mod != mod) return std::nullopt;
  return it->second.Title;
}

void titleCache::put(std::string_view name, std::string title, int64_t mod) {
  std::lock_guard lock(mu_);
  // The whole file is rewritten from the map below, so titles already on disk must be read in
  // first or they would be lost.
  load();
  entries_[std::string(name)] = titleEntry{std::move(title), mod};
  // Without a folder the titles live in memory only.
  if (dir_.empty()) return;
  base::Json doc = base::Json::object();
  for (const auto& [n, e] : entries_) {  // std::map: names in byte order
    doc[n] = base::Json{{"title", e.Title}, {"mod", e.Mod}};
  }
  // A cache: a failed write only means the title is asked for again next time.
  (void)fileutil::AtomicWriteFile(base::Background(), paths::Join({dir_, kTitleCacheFile}),
                                  base::CompactJson(doc), 0600);
}

std::string previewTitle(std::string_view preview) {
  // A preview of 50 characters stays whole; one of 51 becomes 47 plus the three dots, 50 again.
  if (base::RuneCount(preview) > 50) return std::string(base::FirstRunes(preview, 47)) + "...";
  return std::string(preview);
}

std::string generateTitle(const base::Context& ctx, provider::Provider& prov,
                          std::string_view text) {
  if (base::TrimSpace(text).empty()) return {};
  std::string input(text);
  // The dots come on top of the limit, so the model gets at most 303 characters.
  if (base::RuneCount(text) > kTitleInputRunes) {
    input = std::string(base::FirstRunes(text, kTitleInputRunes)) + "...";
  }
  provider::Message system;
  system.Role = std::string(provider::RoleSystem);
  system.Content = std::string(kTitleInstruction);
  provider::Message user;
  user.Role = std::string(provider::RoleUser);
  user.Content = std::move(input);
  provider::Request req;
  req.Messages = provider::SharedMessages({std::move(system), std::move(user)});
  req.Temperature = 0.0;
  req.MaxTokens = kTitleMaxTokens;
  auto stream = prov.Stream(ctx, req);
  if (!stream || !*stream) return {};
  std::string out;
  while (auto chunk = (*stream)->Recv(ctx)) {
    // An error discards the text received so far, because part of a title is not used.
    if (chunk->Type == provider::ChunkError) return {};
    if (chunk->Type == provider::ChunkText) out += chunk->Text;
  }
  // The channel also ends early when ctx does: a cut-off reply is no title.
  if (ctx.Err()) return {};
  std::string_view t = base::TrimSpace(out);
  // One pair of matching quotes is removed. The size check keeps a reply that is a single quote
  // mark from matching itself at both ends and making size() - 2 wrap around.
  if (t.size() >= 2 &&
      ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    t = base::TrimSpace(t.substr(1, t.size() - 2));
  }
  return std::string(t);
}

std::shared_ptr<provider::Provider> titleProviders::forSession(std::string_view path) {
  std::optional<std::string> ref = session::LoadSessionModel(path);
  if (!ref) return nullptr;
  // The entry found may be null: a model that could not be built is not tried again.
  if (auto it = byRef_.find(*ref); it != byRef_.end()) return it->second;
  if (!loaded_) {
    // Set before loading, so a configuration that fails to load is not loaded again for the next
    // session; cfg_ then stays empty and new references give null.
    loaded_ = true;
    auto cfg = config::LoadForRootReadOnly(root_.empty() ? "." : root_);
    if (cfg) cfg_ = std::move(*cfg);
  }
  std::shared_ptr<provider::Provider> prov;
  if (cfg_) {
    if (std::optional<config::ProviderEntry> entry = config::ResolveModel(&*cfg_, *ref)) {
      // Effort "off" where the dialect has it; the generic dialect refuses the word, and there
      // the effort is left out (the vendor's default) rather than the title given up.
      const boot::ProviderOptions opts =
          boot::providerOptions(*entry, config::NetworkProxySpec(&*cfg_));
      for (const char* effort : {"off", ""}) {
        // Each attempt gets its own copy, since the options are moved into the call.
        boot::ProviderOptions o = opts;
        o[std::string(provider::ExtraEffort)] = std::string(effort);
        if (auto built = boot::NewProviderWithOptions(*entry, std::move(o))) {
          prov = std::move(*built);
          break;
        }
      }
    }
  }
  // Stored even when null, which is how a failure is remembered.
  byRef_.emplace(*ref, prov);
  return prov;
}

std::string sessionTitle(const base::Context& ctx, base::Clock& clock, titleCache& cache,
                         titleProviders& providers, std::string_view path, std::string_view name,
                         std::string_view preview, int64_t mod) {
  if (std::optional<std::string> cached = cache.get(name, mod)) return *cached;
  std::string title;
  if (std::shared_ptr<provider::Provider> prov = providers.forSession(path)) {
    // The one limit covers opening the stream and reading the whole reply.
    auto [tctx, cancel] = base::WithTimeout(ctx, kTitleTimeout, clock);
    title = generateTitle(tctx, *prov, preview);
    cancel();
  }
  if (title.empty()) return previewTitle(preview);
  cache.put(name, title, mod);
  return title;
}

}  // namespace kestovan::serve
