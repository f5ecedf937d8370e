/*
 * Turns a configuration into TOML by comparing it, key by key, with a baseline and writing what
 * differs. The scope function copies the configuration, cuts the copy down to what the scope may
 * hold, and passes it with the defaults to the renderer, which recurses through nested tables and
 * lists of tables. Values inside a line go through the inline writers, which call themselves for
 * nested lists, maps and records. The set of keys and their order come from fields::Fields alone,
 * for comparing and writing alike. Writing the text to disk is a separate step at the end.
 */
#include "config/render_plain.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/editlock.h"
#include "config/fields.h"
#include "fileutil/atomic.h"

namespace kestovan::config {
namespace {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C>
struct IsMap<std::map<K, V, C>> : std::true_type {
  using Elem = V;
};

template <class T>
concept RecordT = fields::Record<std::remove_const_t<T>>;

// Calls visit(key, member of a, member of b) for every TOML key of two records of one type.
template <class R, class V>
void pairedFields(const R& a, const R& b, V&& visit) {
  // Fields walks one record at a time, so the first walk collects the addresses of b's members and
  // the second pairs them with a's by position. The cast back from void is valid only while Fields
  // visits the same members in the same order for every value of a type, and passes references to
  // the members themselves, not to temporaries.
  std::vector<const void*> members;
  fields::Fields(b, [&](std::string_view, const auto& m) { members.push_back(&m); });
  size_t i = 0;
  fields::Fields(a, [&](std::string_view key, const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    visit(key, m, *static_cast<const M*>(members[i++]));
  });
}

// Deep equality over the TOML keys only (fields the file does not hold take no part).
template <class T>
bool same(const T& a, const T& b) {
  if constexpr (RecordT<T>) {
    // A return inside the visitor leaves only that call, so the walk goes on to the end; once eq
    // is false the remaining comparisons are skipped.
    bool eq = true;
    pairedFields(a, b, [&](std::string_view, const auto& x, const auto& y) {
      if (eq && !same(x, y)) eq = false;
    });
    return eq;
  } else if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || same(*a, *b);
  } else if constexpr (IsMap<T>::value) {
    if (a.size() != b.size()) return false;
    // Both maps are ordered alike, so equal maps meet the same key at every step and no lookup is
    // needed.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !same(ia->second, ib->second)) return false;
    }
    return true;
  } else {
    // A NaN is unequal to itself, so a float setting holding one counts as changed and is written.
    return a == b;
  }
}

// ---------------------------------------------------------------------------------------------
// TOML values.

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t cp = base::DecodeRune(s, i, n);
    i += n;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<uint32_t>(cp));
        } else {
          // Invalid UTF-8 becomes U+FFFD: TOML text must be UTF-8 to be read back at all.
          base::AppendRune(out, cp);
        }
    }
  }
  out.push_back('"');
}

void appendKey(std::string& out, std::string_view key) {
  // A key with any other character must be quoted: unquoted, the dot in "mimo-v2.5" would split it
  // into two nested keys. An empty key is quoted too, since a bare key needs at least one
  // character.
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (bare) {
    out += key;
  } else {
    appendString(out, key);
  }
}

void appendFloat(std::string& out, double d) {
  // NaN and infinity are handled first, because the check for a decimal point below would turn
  // "nan" into "nan.0".
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  std::string s = fmt::format("{}", d);
  // TOML reads a bare 2 as an integer, so 2.0, which formats as "2", gets its ".0" back. Text such
  // as "0.02" or "1e+20" is already a float and stays.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  out += s;
}

// An AnyValue holding nothing has no TOML form. Lists and maps test this before writing the
// separator or key, as the value writer would emit nothing and leave a broken line.
bool renderable(const AnyValue& v) { return !std::holds_alternative<std::monostate>(v.value); }

// Declared ahead because the two overloads call each other for nested values. For an AnyValue the
// plain overload is chosen over the template, which has no branch for it.
void appendInline(std::string& out, const AnyValue& v);
template <class T>
void appendInline(std::string& out, const T& v);

// One "key = value" entry of an inline table after its "{": " " before the first entry, ", "
// between entries (the table then closes with "}" when empty, else " }").
template <class V>
void appendInlineEntry(std::string& out, bool& first, std::string_view key, const V& value) {
  out += first ? " " : ", ";
  first = false;
  appendKey(out, key);
  out += " = ";
  appendInline(out, value);
}

template <class T>
void appendInline(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    appendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out += fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, double>) {
    appendFloat(out, v);
  } else if constexpr (IsOptional<T>::value) {
    // Dereferenced without a check, so the optional must hold a value; the table writer returns
    // before this point for an empty one.
    appendInline(out, *v);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(item)>, AnyValue>) {
        // The item is dropped, not left as a gap, so the ones after it move up. As first changes
        // only when something is written, a dropped leading item leaves no stray comma.
        if (!renderable(item)) continue;
      }
      if (!first) out += ", ";
      first = false;
      appendInline(out, item);
    }
    out.push_back(']');
  } else if constexpr (IsMap<T>::value) {
    out += "{";
    bool first = true;
    for (const auto& [key, item] : v) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(item)>, AnyValue>) {
        if (!renderable(item)) continue;
      }
      appendInlineEntry(out, first, key, item);
    }
    out += first ? "}" : " }";
  } else if constexpr (RecordT<T>) {
    // Inline records decode from zero, so zero fields are left out.
    const T zero{};
    out += "{";
    bool first = true;
    pairedFields(v, zero, [&](std::string_view key, const auto& m, const auto& z) {
      if (!same(m, z)) appendInlineEntry(out, first, key, m);
    });
    out += first ? "}" : " }";
  } else {
    // The condition depends on T, so it fires only when a type without a branch is actually used.
    // A new field type, such as an int that is not int64_t, then stops the build here.
    static_assert(sizeof(T) == 0, "no TOML form");
  }
}

void appendInline(std::string& out, const AnyValue& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (!std::is_same_v<X, std::monostate>) appendInline(out, x);
      },
      v.value);
}

// ---------------------------------------------------------------------------------------------
// Tables.

template <class T>
struct TableArrayTrait : std::false_type {};
template <class T>
requires RecordT<T>
struct TableArrayTrait<std::vector<T>> : std::true_type {
};
// Lists of records are written as [[...]] sections, other lists on one line. The two passes of the
// renderer both ask this, so each member is handled by exactly one of them.
template <class T>
constexpr bool IsTableArray = TableArrayTrait<T>::value;

class Renderer {
 public:
  std::string Take() { return std::move(out_); }

  // Writes record r at the table path, leaving out what equals base. An array element always gets
  // its header, even when empty, so the element exists.
  template <class R>
  void Table(const R& r, const R& base, const std::vector<std::string_view>& path,
             bool array_element, const std::vector<std::string_view>& always = {}) {
    // Plain keys are gathered first and sub-tables follow in a second pass, because in TOML a key
    // standing after a sub-table's header would belong to that sub-table. Buffering the lines also
    // shows whether the header is needed at all.
    std::string lines;
    pairedFields(r, base, [&](std::string_view key, const auto& m, const auto& b) {
      using M = std::remove_cvref_t<decltype(m)>;
      const bool forced = std::find(always.begin(), always.end(), key) != always.end();
      if constexpr (RecordT<M>) {
        return;
      } else if constexpr (IsTableArray<M>) {
        // An empty list over a non-empty baseline must be spelled out as "= []"; leaving it out
        // would bring the default entries back on reading.
        if (!m.empty() || same(m, b)) return;  // non-empty lists are written as [[tables]]
        appendKey(lines, key);
        lines += " = []\n";
      } else {
        if (!forced && same(m, b)) return;
        if constexpr (IsOptional<M>::value) {
          if (!m.has_value()) return;  // absent cannot be written; the default stays
        }
        appendKey(lines, key);
        lines += " = ";
        appendInline(lines, m);
        lines += '\n';
      }
    });
    // The root has no path and so no header. A table whose only changes lie deeper gets none
    // either, since a header like [a.b] creates a implicitly.
    if (array_element || (!lines.empty() && !path.empty())) header(path, array_element);
    out_ += lines;

    pairedFields(r, base, [&](std::string_view key, const auto& m, const auto& b) {
      using M = std::remove_cvref_t<decltype(m)>;
      if constexpr (RecordT<M> || IsTableArray<M>) {
        if (same(m, b)) return;
        // Every child works on its own copy of the path, so siblings do not pile up in it. The
        // forced keys are not passed on: they apply to the top level only.
        std::vector<std::string_view> sub = path;
        sub.push_back(key);
        if constexpr (RecordT<M>) {
          Table(m, b, sub, false);
        } else {
          if (m.empty()) return;
          using E = typename IsVector<M>::Elem;
          // Elements are compared with a zero record, not with the default list, since a list is
          // written whole once any part of it differs. Each element's sub-tables are finished
          // before the next header, because TOML attaches them to the latest element.
          const E zero{};
          for (const E& item : m) Table(item, zero, sub, true);
        }
      }
    });
  }

 private:
  void header(const std::vector<std::string_view>& path, bool array_element) {
    if (!out_.empty()) out_ += '\n';
    out_ += array_element ? "[[" : "[";
    for (size_t i = 0; i < path.size(); ++i) {
      if (i > 0) out_ += '.';
      appendKey(out_, path[i]);
    }
    out_ += array_element ? "]]\n" : "]\n";
  }

  std::string out_;
};

std::string normalizedCredentialsStore(std::string_view mode) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  if (m == "file" || m == "keyring") return m;
  return "auto";
}

bool pluginInScope(const PluginEntry& p, std::string_view scope) {
  // A server without a source is kept in every scope. For the user and project scopes another
  // source must match exactly; the full scope keeps them all.
  if (p.source.empty()) return true;
  if (scope == "user") return p.source == MCPSourceUserConfig;
  if (scope == "project") return p.source == MCPSourceProjectConfig;
  return true;
}

// The project's view: user-file providers out, the project providers they shadowed back in.
std::vector<ProviderEntry> projectProviders(const Config& cfg) {
  std::vector<ProviderEntry> out;
  for (const ProviderEntry& p : cfg.providers) {
    const std::string name(base::TrimSpace(p.name));
    auto src = cfg.provider_sources.find(name);
    // A provider with no recorded source counts as the project's own. One from the user file is
    // replaced at the same position by the first shadowed project provider of that trimmed name,
    // or dropped if there is none.
    if (src == cfg.provider_sources.end() || src->second != "user") {
      out.push_back(p);
      continue;
    }
    for (const ProviderEntry& shadowed : cfg.shadowed_project_providers) {
      if (base::TrimSpace(shadowed.name) == name) {
        out.push_back(shadowed);
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::string renderPlainTOMLForScope(const Config* cfg, std::string_view scope) {
  const Config defaults = Default();
  // Works on a copy, so the trimming below never reaches the caller's configuration.
  Config view = cfg != nullptr ? *cfg : defaults;
  if (scope != "user" && scope != "project") scope = "full";

  std::erase_if(view.plugins, [&](const PluginEntry& p) { return !pluginInScope(p, scope); });
  if (scope == "project") {
    view.providers = projectProviders(view);
    // Setting the user-only sections to their defaults makes them equal to the baseline, so the
    // renderer writes nothing for them.
    view.credentials_store = defaults.credentials_store;
    view.cli = defaults.cli;
    // Must be taken out before the desktop section is overwritten on the next line, or the
    // project's provider access would be lost.
    std::optional<StringList> access = std::move(view.desktop.provider_access);
    view.desktop = defaults.desktop;
    view.desktop.provider_access = std::move(access);
    view.telemetry = defaults.telemetry;
    view.notifications = defaults.notifications;
    view.secrets = defaults.secrets;
    view.remote = defaults.remote;
  } else {
    view.credentials_store = normalizedCredentialsStore(view.credentials_store);
  }
  // The version is written even when it equals the default, so a missing or negative one is
  // replaced first and never reaches the text.
  if (view.config_version < 1) view.config_version = defaults.config_version;

  Renderer r;
  std::vector<std::string_view> always = {"config_version", "default_model"};
  // For a project the store was reset to its default above; forcing it would put a user-only key
  // into the project file.
  if (scope != "project") always.push_back("credentials_store");
  r.Table(view, defaults, {}, false, always);
  return r.Take();
}

base::Error atomicWriteToConfigFile(const base::Context& ctx, std::string_view path,
                                    std::string_view text, mode_t mode) {
  // Resolution comes first and its error ends the call before anything is written. The mode
  // applies to the resolved file, and an empty error means success.
  auto resolved = resolveConfigReadPath(path);
  if (!resolved) return resolved.error();
  if (base::Error err = fileutil::AtomicWriteFile(ctx, *resolved, text, mode)) {
    return base::Errorf("write symlink target {}: {}", base::Quote(*resolved), err);
  }
  return {};
}

}  // namespace kestovan::config
