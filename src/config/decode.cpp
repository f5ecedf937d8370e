// TOML decoding of the configuration model (toml++ lives only in this file).

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/fields.h"

namespace kestovan::config {
namespace {

using base::Error;

std::string_view TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// The entries of a table in document order (toml++ keeps them sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> Entries(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  out.reserve(t.size());
  for (auto&& [k, v] : t) out.emplace_back(&k, &v);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return out;
}

// The TOML text of a date, time or date-time.
std::string DateText(const toml::node& n) {
  std::ostringstream os;
  if (auto* d = n.as_date()) {
    os << *d;
  } else if (auto* t = n.as_time()) {
    os << *t;
  } else if (auto* dt = n.as_date_time()) {
    os << *dt;
  }
  return os.str();
}

// Every key path of the document, arrays of tables contributing their keys without positions.
void CollectKeys(const toml::node& n, StringList& path, std::vector<StringList>& out) {
  if (auto* t = n.as_table()) {
    for (auto& [k, v] : Entries(*t)) {
      path.emplace_back(k->str());
      out.push_back(path);
      CollectKeys(*v, path, out);
      path.pop_back();
    }
  } else if (auto* a = n.as_array()) {
    for (const toml::node& e : *a) CollectKeys(e, path, out);
  }
}

class Decoder {
 public:
  explicit Decoder(DecodeMeta& meta) : meta_(meta) {}

  Error Into(const toml::node& n, std::string& out) {
    auto* v = n.as_string();
    if (!v) return TypeError(n, "a string");
    out = v->get();
    return {};
  }

  Error Into(const toml::node& n, bool& out) {
    auto* v = n.as_boolean();
    if (!v) return TypeError(n, "a boolean");
    out = v->get();
    return {};
  }

  Error Into(const toml::node& n, int64_t& out) {
    auto* v = n.as_integer();
    if (!v) return TypeError(n, "an integer");
    out = v->get();
    return {};
  }

  // An integer is taken as a float ("temperature = 1").
  Error Into(const toml::node& n, double& out) {
    if (auto* f = n.as_floating_point()) {
      out = f->get();
      return {};
    }
    if (auto* i = n.as_integer()) {
      out = static_cast<double>(i->get());
      return {};
    }
    return TypeError(n, "a float");
  }

  Error Into(const toml::node& n, AnyValue& out) {
    switch (n.type()) {
      case toml::node_type::string:
        out = AnyValue(n.as_string()->get());
        return {};
      case toml::node_type::integer:
        out = AnyValue(n.as_integer()->get());
        return {};
      case toml::node_type::floating_point:
        out = AnyValue(n.as_floating_point()->get());
        return {};
      case toml::node_type::boolean:
        out = AnyValue(n.as_boolean()->get());
        return {};
      case toml::node_type::date:
      case toml::node_type::time:
      case toml::node_type::date_time:
        out = AnyValue(DateText(n));
        return {};
      case toml::node_type::array: {
        AnyValue::List list;
        return IntoList(*n.as_array(), list,
                        [&](AnyValue::List& l) { out = AnyValue(std::move(l)); });
      }
      case toml::node_type::table: {
        AnyValue::Table table;
        for (auto& [k, v] : Entries(*n.as_table())) {
          Push(k->str());
          AnyValue item;
          Error err = Into(*v, item);
          Pop();
          if (err) return err;
          table[std::string(k->str())] = std::move(item);
        }
        out = AnyValue(std::move(table));
        return {};
      }
      case toml::node_type::none:
        break;
    }
    return TypeError(n, "a value");
  }

  // Present means set, even to the zero value. A record is applied over what is already there.
  template <class T>
  Error Into(const toml::node& n, std::optional<T>& out) {
    T value = out.value_or(T{});
    if (Error err = Into(n, value)) return err;
    out = std::move(value);
    return {};
  }

  // A list is replaced as a whole; each element starts from zero.
  template <class T>
  Error Into(const toml::node& n, std::vector<T>& out) {
    auto* a = n.as_array();
    if (!a) return TypeError(n, "an array");
    std::vector<T> list;
    return IntoList(*a, list, [&](std::vector<T>& l) { out = std::move(l); });
  }

  // A table of free keys keeps the keys it does not write; each written key is replaced whole.
  template <class T>
  Error Into(const toml::node& n, std::map<std::string, T>& out) {
    auto* t = n.as_table();
    if (!t) return TypeError(n, "a table");
    for (auto& [k, v] : Entries(*t)) {
      Push(k->str());
      T item{};
      Error err = Into(*v, item);
      Pop();
      if (err) return err;
      out[std::string(k->str())] = std::move(item);
    }
    return {};
  }

  // A record table is applied key by key; keys without a field are recorded and skipped.
  template <fields::Record R>
  Error Into(const toml::node& n, R& out) {
    auto* t = n.as_table();
    if (!t) return TypeError(n, "a table");
    for (auto& [k, v] : Entries(*t)) {
      const std::string_view key = k->str();
      const toml::node& value = *v;
      Push(key);
      bool known = false;
      Error err;
      fields::Fields(out, [&](std::string_view name, auto& member) {
        if (known || name != key) return;
        known = true;
        err = Into(value, member);
      });
      if (!known) meta_.undecoded.push_back(Names());
      Pop();
      if (err) return err;
    }
    return {};
  }

 private:
  template <class T, class Done>
  Error IntoList(const toml::array& a, std::vector<T>& list, Done&& done) {
    list.reserve(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      Push(fmt::format("[{}]", i), /*index=*/true);
      T item{};
      Error err = Into(*a.get(i), item);
      Pop();
      if (err) return err;
      list.push_back(std::move(item));
    }
    done(list);
    return {};
  }

  void Push(std::string_view name, bool index = false) {
    path_.push_back({std::string(name), index});
  }
  void Pop() { path_.pop_back(); }

  // The key path as names, array positions left out.
  StringList Names() const {
    StringList out;
    for (const auto& s : path_) {
      if (!s.index) out.push_back(s.name);
    }
    return out;
  }

  // The key path as shown in messages: "providers[1].price.input".
  std::string Display() const {
    std::string out;
    for (const auto& s : path_) {
      if (!s.index && !out.empty()) out += '.';
      out += s.name;
    }
    return out;
  }

  Error TypeError(const toml::node& n, std::string_view want) const {
    const auto& at = n.source().begin;
    return base::NewError(fmt::format("toml: line {}: {}: expected {}, found {}", at.line,
                                      Display(), want, TypeName(n.type())));
  }

  struct Step {
    std::string name;
    bool index = false;
  };
  DecodeMeta& meta_;
  std::vector<Step> path_;
};

}  // namespace

bool DecodeMeta::IsDefined(const StringList& path) const {
  if (path.empty()) return false;
  return std::find(keys.begin(), keys.end(), path) != keys.end();
}

struct TOMLDocument::Tree {
  toml::table table;
};

std::optional<std::string> TOMLDocument::TopLevelString(std::string_view key) const {
  return tree_->table[key].value<std::string>();
}

base::Result<TOMLDocument> ParseTOML(std::string_view text) {
  auto tree = std::make_shared<TOMLDocument::Tree>();
  try {
    tree->table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return base::Fail(base::NewError(
        fmt::format("toml: line {}, column {}: {}", at.line, at.column, e.description())));
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(fmt::format("toml: {}", e.what())));
  }
  return TOMLDocument(std::move(tree));
}

base::Result<DecodeMeta> DecodeTOMLValues(const TOMLDocument& doc, Config& into) {
  DecodeMeta meta;
  Decoder decoder(meta);
  if (Error err = decoder.Into(doc.tree().table, into)) return base::Fail(err);
  return meta;
}

base::Result<DecodeMeta> DecodeTOML(const TOMLDocument& doc, Config& into) {
  DecodeMeta meta;
  StringList path;
  CollectKeys(doc.tree().table, path, meta.keys);
  Decoder decoder(meta);
  if (Error err = decoder.Into(doc.tree().table, into)) return base::Fail(err);
  return meta;
}

base::Result<DecodeMeta> DecodeTOML(std::string_view text, Config& into) {
  auto doc = ParseTOML(text);
  if (!doc) return base::Fail(doc.error());
  return DecodeTOML(*doc, into);
}

}  // namespace kestovan::config
