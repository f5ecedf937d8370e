#include "mcpregistry/cache.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>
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

// A time of the file; none is the zero time.
using CacheTime = std::optional<base::Time>;

struct CacheFile {
  CacheTime FetchedAt;
  std::map<std::string, CacheTime> QueryFetchedAt;
  std::map<std::string, std::vector<Entry>> Queries;
};

// Unset times are written as the zero time and read back from it.
base::Error timeFromText(std::string_view text, CacheTime& out) {
  auto t = base::ParseOptionalRfc3339(text);
  if (!t) return t.error();
  out = *t;
  return {};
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

// ---- Reading: simdjson first ----
//
// The file is rewritten whole on every search and grows by a key per distinct query, so it is
// read with simdjson's DOM (about ten times the speed of the value tree). Any text simdjson
// refuses goes to the tree reader, whose verdict wins; the records are decoded by the same rules
// either way (keys of records matched without regard to ASCII case, the last match used, null
// leaving a value as it was; exact keys in maps, a later one winning).

namespace dom = simdjson::dom;

// The last member of obj matching each name, without regard to case.
template <size_t N>
std::array<std::optional<dom::element>, N> recordFields(
    dom::object obj, const std::array<std::string_view, N>& names) {
  std::array<std::optional<dom::element>, N> out;
  for (dom::key_value_pair member : obj) {
    for (size_t i = 0; i < N; ++i) {
      if (jd::KeyMatches(member.key, names[i])) out[i] = member.value;
    }
  }
  return out;
}

const base::Error kFastTypeError = base::NewError("registry cache: value of the wrong type");

// Checks a text and, given a place, stores it.
base::Error fastString(const std::optional<dom::element>& v, std::string* out) {
  if (!v || v->is_null()) return {};
  std::string_view s;
  if (v->get_string().get(s) != simdjson::SUCCESS) return kFastTypeError;
  if (out != nullptr) out->assign(s);
  return {};
}

base::Error fastTime(dom::element v, CacheTime& out) {
  if (v.is_null()) return {};
  std::string_view text;
  if (v.get_string().get(text) != simdjson::SUCCESS) return kFastTypeError;
  return timeFromText(text, out);
}

// Checks an entry and, given one, fills it.
base::Error fastEntry(dom::element v, Entry* e) {
  if (v.is_null()) return {};
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return kFastTypeError;
  static constexpr std::array<std::string_view, 12> kNames = {
      "name",        "suggestedName",     "title",     "description", "version", "repositoryUrl",
      "installable", "unavailableReason", "transport", "command",     "args",    "url"};
  const auto f = recordFields(obj, kNames);
  constexpr size_t kInstallable = 6, kArgs = 10;
  std::array<std::string*, kNames.size()> texts{};
  if (e != nullptr) {
    texts = {&e->Name,      &e->SuggestedName, &e->Title, &e->Description,
             &e->Version,   &e->RepositoryURL, nullptr,   &e->UnavailableReason,
             &e->Transport, &e->Command,       nullptr,   &e->URL};
  }
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (i == kInstallable || i == kArgs) continue;
    if (base::Error err = fastString(f[i], texts[i])) return err;
  }
  if (f[kInstallable] && !f[kInstallable]->is_null()) {
    bool b = false;
    if (f[kInstallable]->get_bool().get(b) != simdjson::SUCCESS) return kFastTypeError;
    if (e != nullptr) e->Installable = b;
  }
  if (f[kArgs]) {
    if (e != nullptr) e->Args.clear();
    if (!f[kArgs]->is_null()) {
      dom::array args;
      if (f[kArgs]->get_array().get(args) != simdjson::SUCCESS) return kFastTypeError;
      for (dom::element a : args) {
        std::string arg;
        if (base::Error err = fastString(a, e != nullptr ? &arg : nullptr)) return err;
        if (e != nullptr) e->Args.push_back(std::move(arg));
      }
    }
  }
  return {};
}

// The cache decoded with simdjson; none when simdjson refuses the text. With `wanted`, only that
// key's entries are kept (the others are checked, and listed without entries).
std::optional<base::Result<CacheFile>> decodeCacheFast(const std::string& data,
                                                       const std::string* wanted) {
  dom::parser parser;
  dom::element root;
  if (parser.parse(data).get(root) != simdjson::SUCCESS) return std::nullopt;
  CacheFile cache;
  if (root.is_null()) return cache;
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return base::Fail(kFastTypeError);
  static constexpr std::array<std::string_view, 3> kNames = {"fetchedAt", "queryFetchedAt",
                                                             "queries"};
  const auto f = recordFields(obj, kNames);
  if (f[0]) {
    if (base::Error err = fastTime(*f[0], cache.FetchedAt)) return base::Fail(err);
  }
  dom::object times;
  if (f[1] && !f[1]->is_null()) {
    if (f[1]->get_object().get(times) != simdjson::SUCCESS) return base::Fail(kFastTypeError);
    for (dom::key_value_pair member : times) {
      if (base::Error err = fastTime(member.value, cache.QueryFetchedAt[std::string(member.key)])) {
        return base::Fail(err);
      }
    }
  }
  dom::object queries;
  if (f[2] && !f[2]->is_null()) {
    if (f[2]->get_object().get(queries) != simdjson::SUCCESS) return base::Fail(kFastTypeError);
    for (dom::key_value_pair member : queries) {
      const bool keep = wanted == nullptr || member.key == *wanted;
      std::vector<Entry> entries;
      if (!member.value.is_null()) {
        dom::array list;
        if (member.value.get_array().get(list) != simdjson::SUCCESS) {
          return base::Fail(kFastTypeError);
        }
        if (keep) entries.reserve(list.size());
        for (dom::element item : list) {
          Entry e;
          if (base::Error err = fastEntry(item, keep ? &e : nullptr)) return base::Fail(err);
          if (keep) entries.push_back(std::move(e));
        }
      }
      cache.Queries[std::string(member.key)] = std::move(entries);
    }
  }
  return cache;
}

base::Result<CacheFile> decodeCacheTree(std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed) return base::Fail(parsed.error());
  CacheFile cache;
  const Json& root = *parsed;
  if (root.is_null()) return cache;
  if (!root.is_object()) return base::Fail(jd::TypeError(root, "cache", "cacheFile"));
  if (const Json* v = jd::Field(root, "fetchedAt")) {
    if (base::Error err = jd::DecodeOptionalTime(v, cache.FetchedAt, "fetchedAt"))
      return base::Fail(err);
  }
  base::Error err = forEachMember(
      jd::Field(root, "queryFetchedAt"), "queryFetchedAt", "map[string]time.Time",
      [&](const std::string& key, const Json& v) {
        return jd::DecodeOptionalTime(&v, cache.QueryFetchedAt[key], "queryFetchedAt");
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

// ---- Writing ----
//
// The bytes base::WriteJson writes for the file's value with a two-space indent (the tests hold
// the two to each other), written straight from the records without building a value tree.

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void appendMemberName(std::string& out, std::string_view name, int depth, bool& first) {
  if (!first) out += ',';
  first = false;
  newline(out, depth);
  base::AppendJsonString(out, name);
  out += ": ";
}

void appendEntry(std::string& out, const Entry& e, int depth) {
  out += '{';
  bool first = true;
  auto text = [&](std::string_view key, const std::string& v, bool always = false) {
    if (v.empty() && !always) return;
    appendMemberName(out, key, depth + 1, first);
    base::AppendJsonString(out, v);
  };
  text("name", e.Name, true);
  text("suggestedName", e.SuggestedName, true);
  text("title", e.Title);
  text("description", e.Description);
  text("version", e.Version);
  text("repositoryUrl", e.RepositoryURL);
  appendMemberName(out, "installable", depth + 1, first);
  out += e.Installable ? "true" : "false";
  text("unavailableReason", e.UnavailableReason);
  text("transport", e.Transport);
  text("command", e.Command);
  if (!e.Args.empty()) {
    appendMemberName(out, "args", depth + 1, first);
    out += '[';
    for (size_t i = 0; i < e.Args.size(); ++i) {
      if (i > 0) out += ',';
      newline(out, depth + 2);
      base::AppendJsonString(out, e.Args[i]);
    }
    newline(out, depth + 1);
    out += ']';
  }
  text("url", e.URL);
  newline(out, depth);
  out += '}';
}

// A map member: "{}" when empty, else one line per key in byte order.
template <typename Map, typename Fn>
void appendMap(std::string& out, const Map& m, int depth, Fn value) {
  out += '{';
  if (m.empty()) {
    out += '}';
    return;
  }
  bool first = true;
  for (const auto& [key, v] : m) {
    appendMemberName(out, key, depth + 1, first);
    value(v);
  }
  newline(out, depth);
  out += '}';
}

std::string encodeCache(const CacheFile& cache) {
  std::string out;
  out += '{';
  bool first = true;
  appendMemberName(out, "fetchedAt", 1, first);
  base::AppendJsonString(out, base::FormatRfc3339OrZero(cache.FetchedAt));
  if (!cache.QueryFetchedAt.empty()) {
    appendMemberName(out, "queryFetchedAt", 1, first);
    appendMap(out, cache.QueryFetchedAt, 1, [&](const CacheTime& t) {
      base::AppendJsonString(out, base::FormatRfc3339OrZero(t));
    });
  }
  appendMemberName(out, "queries", 1, first);
  appendMap(out, cache.Queries, 1, [&](const std::vector<Entry>& entries) {
    if (entries.empty()) {
      out += "null";
      return;
    }
    out += '[';
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ',';
      newline(out, 3);
      appendEntry(out, entries[i], 3);
    }
    newline(out, 2);
    out += ']';
  });
  out += "\n}";
  return out;
}

// The cache file; with `wanted`, possibly without the entries of other keys.
std::optional<CacheFile> readCache(const std::string& path, const std::string* wanted = nullptr) {
  auto data = fileutil::ReadFile(path);
  if (!data) return std::nullopt;
  auto cache = decodeCacheFast(*data, wanted);
  if (!cache) cache = decodeCacheTree(*data);
  if (!*cache) return std::nullopt;
  return std::move(**cache);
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
  const std::string wanted(key);
  auto cache = readCache(path, &wanted);
  if (!cache) return std::nullopt;
  auto found = cache->Queries.find(wanted);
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
