#include "mcpregistry/cache.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json_decode.h"
#include "fileutil/atomic.h"
#include "mcpregistry/text.h"

namespace kestovan::mcpregistry {

namespace jd = base::jsondecode;
using base::Json;

namespace {

// How a zero time is written by the registry tools of other languages; read as no time.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A time of the file; none is the zero time.
using CacheTime = std::optional<base::Time>;

struct CacheFile {
  CacheTime FetchedAt;
  std::map<std::string, CacheTime> QueryFetchedAt;
  std::map<std::string, std::vector<Entry>> Queries;
};

base::Error decodeTime(const Json& v, std::string_view path, CacheTime& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return jd::TypeError(v, path, "time.Time");
  const auto& text = v.get_ref<const std::string&>();
  if (text == kZeroTime) {
    out.reset();
    return {};
  }
  auto t = base::ParseRfc3339(text);
  if (!t) return t.error();
  out = *t;
  return {};
}

std::string formatTime(const CacheTime& t) {
  return t ? base::FormatRfc3339(*t) : std::string(kZeroTime);
}

// Every key of a map member (null or absent: none).
template <typename Fn>
base::Error forEachMember(const Json* v, std::string_view path, std::string_view type, Fn fn) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return jd::TypeError(*v, path, type);
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (base::Error err = fn(it.key(), it.value())) return err;
  }
  return {};
}

base::Result<CacheFile> decodeCache(std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed) return base::Fail(parsed.error());
  CacheFile cache;
  const Json& root = *parsed;
  if (root.is_null()) return cache;
  if (!root.is_object()) return base::Fail(jd::TypeError(root, "cache", "cacheFile"));
  if (const Json* v = jd::Field(root, "fetchedAt")) {
    if (base::Error err = decodeTime(*v, "fetchedAt", cache.FetchedAt)) return base::Fail(err);
  }
  base::Error err =
      forEachMember(jd::Field(root, "queryFetchedAt"), "queryFetchedAt", "map[string]time.Time",
                    [&](const std::string& key, const Json& v) {
                      return decodeTime(v, "queryFetchedAt", cache.QueryFetchedAt[key]);
                    });
  if (err) return base::Fail(err);
  err = forEachMember(jd::Field(root, "queries"), "queries", "map[string][]Entry",
                      [&](const std::string& key, const Json& v) -> base::Error {
                        std::vector<Entry> entries;
                        if (!v.is_null()) {
                          if (!v.is_array()) return jd::TypeError(v, "queries", "[]Entry");
                          entries.reserve(v.size());
                          for (const Json& item : v) {
                            auto e = EntryFromJson(item);
                            if (!e) return e.error();
                            entries.push_back(std::move(*e));
                          }
                        }
                        cache.Queries[key] = std::move(entries);
                        return {};
                      });
  if (err) return base::Fail(err);
  return cache;
}

std::string encodeCache(const CacheFile& cache) {
  Json root = Json::object();
  root["fetchedAt"] = formatTime(cache.FetchedAt);
  if (!cache.QueryFetchedAt.empty()) {
    Json times = Json::object();
    for (const auto& [key, t] : cache.QueryFetchedAt) times[key] = formatTime(t);
    root["queryFetchedAt"] = std::move(times);
  }
  Json queries = Json::object();
  for (const auto& [key, entries] : cache.Queries) {
    if (entries.empty()) {
      queries[key] = nullptr;
      continue;
    }
    Json list = Json::array();
    for (const Entry& e : entries) list.push_back(EntryToJson(e));
    queries[key] = std::move(list);
  }
  root["queries"] = std::move(queries);
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  return base::WriteJson(root, opts);
}

std::optional<CacheFile> readCache(const std::string& path) {
  auto data = fileutil::ReadFile(path);
  if (!data) return std::nullopt;
  auto cache = decodeCache(*data);
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

}  // namespace

std::string cacheKey(std::string_view query, int limit) {
  std::string key = lowerUnicode(base::TrimSpace(query));
  key += '\0';
  key += fmt::format("{}", limit);
  return key;
}

std::optional<std::vector<Entry>> loadCache(const std::string& path, std::string_view key,
                                            base::Time now) {
  if (path.empty()) return std::nullopt;
  auto cache = readCache(path);
  if (!cache) return std::nullopt;
  auto found = cache->Queries.find(std::string(key));
  if (found == cache->Queries.end()) return std::nullopt;
  CacheTime at;
  if (auto t = cache->QueryFetchedAt.find(found->first); t != cache->QueryFetchedAt.end()) {
    at = t->second;
  }
  if (!at) at = cache->FetchedAt;
  if (!at) return std::nullopt;
  // A time in the future counts as fresh.
  if (now > base::AddClamped(*at, kCacheFreshness)) return std::nullopt;
  return std::move(found->second);
}

void storeCache(const base::Context& ctx, const std::string& path, std::string_view key,
                const std::vector<Entry>& entries, base::Time now) {
  if (path.empty()) return;
  CacheFile cache = readCache(path).value_or(CacheFile{});
  if (!cache.FetchedAt) cache.FetchedAt = now;
  cache.QueryFetchedAt[std::string(key)] = now;
  cache.Queries[std::string(key)] = entries;
  // Caching never fails a search: a write that fails leaves the old file.
  (void)fileutil::AtomicWriteFile(ctx, path, encodeCache(cache), 0600);
}

}  // namespace kestovan::mcpregistry
