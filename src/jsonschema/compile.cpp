// Compiling: documents are indexed when added and compiled into a graph of nodes, with
// references resolved and patterns compiled with RE2. Nothing is ever loaded from outside: a
// reference resolves only to an added document or to one of the official meta-schemas built in.
#include "jsonschema/compile.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "jsonschema/decimal.h"
#include "jsonschema/graph.h"
#include "jsonschema/metaschemas.h"
#include "jsonschema/uri.h"

namespace kestovan::jsonschema::detail {

namespace {

std::string_view draftName(Draft d) {
  switch (d) {
    case Draft::k3:
      return "draft-03";
    case Draft::k4:
      return "draft-04";
    case Draft::k6:
      return "draft-06";
    case Draft::k7:
      return "draft-07";
    case Draft::k2019:
      return "draft 2019-09";
    case Draft::k2020:
      return "draft 2020-12";
  }
  return "";
}

// The canonical URI (without fragment) of a draft's meta-schema.
std::string_view metaSchemaURI(Draft d) {
  switch (d) {
    case Draft::k3:
      return "http://json-schema.org/draft-03/schema";
    case Draft::k4:
      return "http://json-schema.org/draft-04/schema";
    case Draft::k6:
      return "http://json-schema.org/draft-06/schema";
    case Draft::k7:
      return "http://json-schema.org/draft-07/schema";
    case Draft::k2019:
      return "https://json-schema.org/draft/2019-09/schema";
    case Draft::k2020:
      return "https://json-schema.org/draft/2020-12/schema";
  }
  return "";
}

// Drops a leading http or https so that identifiers compare equal under both schemes; other text
// comes back unchanged.
std::string_view stripScheme(std::string_view s) {
  if (s.starts_with("http://")) return s.substr(7);
  if (s.starts_with("https://")) return s.substr(8);
  return s;
}

// The draft a "$schema" value names; none for a dialect we do not know.
std::optional<Draft> draftOfDialect(std::string_view s) {
  s = base::TrimSpace(s);
  // One empty fragment is accepted: "json-schema.org/draft-07/schema#" under either scheme names
  // draft 7.
  if (s.ends_with('#')) s.remove_suffix(1);
  s = stripScheme(s);
  if (s == "json-schema.org/draft-03/schema") return Draft::k3;
  if (s == "json-schema.org/draft-04/schema") return Draft::k4;
  if (s == "json-schema.org/draft-06/schema") return Draft::k6;
  if (s == "json-schema.org/draft-07/schema") return Draft::k7;
  if (s == "json-schema.org/draft/2019-09/schema") return Draft::k2019;
  if (s == "json-schema.org/draft/2020-12/schema") return Draft::k2020;
  // The unversioned identifier names the current draft.
  if (s == "json-schema.org/schema") return Draft::k2020;
  // The indexer turns this into a dialect error on the document, which checkDocuments reports
  // later.
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The official meta-schemas, built in so that no meta-schema is ever fetched: the data files
// under metaschemas/ (embedded at build time), by the canonical URI of each.

struct BuiltinDoc {
  std::string_view uri;
  std::string_view file;
};

// The position in this table is also the index into builtinDocs(), which is filled in the same
// order, and it is what builtinIndex returns.
constexpr BuiltinDoc kBuiltins[] = {
    {"http://json-schema.org/draft-03/schema", "draft-03.json"},
    {"http://json-schema.org/draft-04/schema", "draft-04.json"},
    {"http://json-schema.org/draft-06/schema", "draft-06.json"},
    {"http://json-schema.org/draft-07/schema", "draft-07.json"},
    {"https://json-schema.org/draft/2019-09/schema", "draft-2019-09.json"},
    {"https://json-schema.org/draft/2019-09/meta/core", "draft-2019-09-core.json"},
    {"https://json-schema.org/draft/2019-09/meta/applicator", "draft-2019-09-applicator.json"},
    {"https://json-schema.org/draft/2019-09/meta/validation", "draft-2019-09-validation.json"},
    {"https://json-schema.org/draft/2019-09/meta/meta-data", "draft-2019-09-meta-data.json"},
    {"https://json-schema.org/draft/2019-09/meta/format", "draft-2019-09-format.json"},
    {"https://json-schema.org/draft/2019-09/meta/content", "draft-2019-09-content.json"},
    {"https://json-schema.org/draft/2020-12/schema", "draft-2020-12.json"},
    {"https://json-schema.org/draft/2020-12/meta/core", "draft-2020-12-core.json"},
    {"https://json-schema.org/draft/2020-12/meta/applicator", "draft-2020-12-applicator.json"},
    {"https://json-schema.org/draft/2020-12/meta/unevaluated", "draft-2020-12-unevaluated.json"},
    {"https://json-schema.org/draft/2020-12/meta/validation", "draft-2020-12-validation.json"},
    {"https://json-schema.org/draft/2020-12/meta/meta-data", "draft-2020-12-meta-data.json"},
    {"https://json-schema.org/draft/2020-12/meta/format-annotation",
     "draft-2020-12-format-annotation.json"},
    {"https://json-schema.org/draft/2020-12/meta/content", "draft-2020-12-content.json"},
};

// The parsed built-in documents, shared read-only by every compiler.
const std::vector<std::shared_ptr<const Json>>& builtinDocs() {
  // Built once, on first use, under the language's guard for local statics. The vector is
  // deliberately not freed, so the documents outlast other static objects that point into them.
  static const auto* docs = [] {
    auto* out = new std::vector<std::shared_ptr<const Json>>();
    for (const auto& b : kBuiltins) {
      auto parsed = base::ParseJsonKeepNumbers(MetaSchemaFile(b.file));
      // The texts are fixed; a missing file or a parse failure is a fault of this build.
      if (!parsed) std::abort();
      out->push_back(std::make_shared<const Json>(std::move(*parsed)));
    }
    return out;
  }();
  return *docs;
}

// The index of the built-in document for a resource URI (either scheme), or -1.
int builtinIndex(std::string_view uri) {
  const std::string_view bare = stripScheme(uri);
  for (size_t i = 0; i < std::size(kBuiltins); ++i) {
    if (stripScheme(kBuiltins[i].uri) == bare) return static_cast<int>(i);
  }
  return -1;
}

// Gives the form used in error messages: document "a.json" and pointer "/properties/x" become
// "a.json#/properties/x". The root has an empty pointer and ends in "#".
std::string locationOf(const NodeInfo& info) { return info.doc + "#" + info.ptr; }

// The result is one bit of a type mask. No value means an unknown name, which types() rejects
// except in draft 3; "any" is known in draft 3 alone.
std::optional<unsigned> typeBit(std::string_view name, Draft d) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "number") return kNumber;
  if (name == "integer") return kInteger;
  if (name == "string") return kString;
  if (name == "any" && d == Draft::k3) return kAny;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The keywords whose values are subschemas, by draft.

struct SubschemaSink {
  virtual ~SubschemaSink() = default;
  // The suffix is the JSON pointer from the parent schema to the child, with its leading slash.
  virtual void Visit(const Json& child, std::string suffix) = 0;
};

// Reports the direct subschemas of one schema. Values that are neither objects nor booleans are
// passed over silently, because judging malformed keywords is left to the meta-schema check and to
// GraphBuilder. A keyword missing here would leave ids and anchors below it unindexed.
void forEachSubschema(const Json& j, Draft d, SubschemaSink& sink) {
  auto single = [&](std::string_view kw) {
    if (const Json* v = member(j, kw); v && (v->is_object() || v->is_boolean())) {
      sink.Visit(*v, "/" + std::string(kw));
    }
  };
  auto array = [&](std::string_view kw) {
    if (const Json* v = member(j, kw); v && v->is_array()) {
      for (size_t i = 0; i < v->size(); ++i) {
        if ((*v)[i].is_object() || (*v)[i].is_boolean()) {
          sink.Visit((*v)[i], "/" + std::string(kw) + "/" + std::to_string(i));
        }
      }
    }
  };
  auto map = [&](std::string_view kw) {
    if (const Json* v = member(j, kw); v && v->is_object()) {
      for (const auto& [key, value] : v->items()) {
        if (value.is_object() || value.is_boolean()) {
          // The key is escaped as a pointer token: property "a/b" gives "/properties/a~1b".
          sink.Visit(value, "/" + std::string(kw) + "/" + escapePointerToken(key));
        }
      }
    }
  };
  single("additionalProperties");
  map("properties");
  map("patternProperties");
  // Before 2020-12 "items" is either one schema or a list. Both calls are made, and the one whose
  // form does not match does nothing.
  if (d != Draft::k2020) {
    single("additionalItems");
    single("items");
    array("items");
  } else {
    single("items");
    array("prefixItems");
  }
  // In draft 3 "type" and "disallow" may list schemas among the type names; the names are strings
  // and are skipped.
  if (d == Draft::k3) {
    single("extends");
    array("extends");
    array("type");
    array("disallow");
  }
  // These ordered comparisons need the Draft enumerators to rise from the oldest draft to the
  // newest.
  if (d >= Draft::k4) {
    single("not");
    array("allOf");
    array("anyOf");
    array("oneOf");
    map("definitions");
  }
  // A dependency given as a list of property names is an array, so map passes over it.
  if (d <= Draft::k7) map("dependencies");
  if (d >= Draft::k6) {
    single("contains");
    single("propertyNames");
  }
  if (d >= Draft::k7) {
    single("if");
    single("then");
    single("else");
  }
  if (d >= Draft::k2019) {
    map("$defs");
    map("dependentSchemas");
    single("unevaluatedItems");
    single("unevaluatedProperties");
    single("contentSchema");
  }
}

class Indexer : public SubschemaSink {
 public:
  // One schema still to be visited. Its base and draft are inherited from the parent and may yet
  // be changed by its own "$id" and "$schema".
  struct Item {
    const Json* j;
    std::string base;
    Draft draft;
    std::string ptr;
    int depth;
    bool doc_root;
  };

  Indexer(SchemaCompilerImpl& c, const std::string& doc_uri) : c_(c), doc_(doc_uri) {}

  // Walks the document with an explicit stack, so deep nesting does not use up the call stack.
  // Children pushed by Visit are handled last in, first out.
  Error Run(const Json& root, Draft draft) {
    stack_.push_back({&root, doc_, draft, "", 0, true});
    while (!stack_.empty()) {
      Item item = std::move(stack_.back());
      stack_.pop_back();
      if (Error err = visitItem(item)) return err;
    }
    return {};
  }

  // Called back from forEachSubschema while visitItem handles the parent. It reads current_, so a
  // child inherits the base and draft as the parent's own "$id" and "$schema" left them.
  void Visit(const Json& child, std::string suffix) override {
    stack_.push_back(
        {&child, current_.base, current_.draft, current_.ptr + suffix, current_depth_ + 1, false});
  }

 private:
  Error visitItem(const Item& item) {
    // The root has depth 0 and a depth equal to the limit is still accepted.
    if (item.depth > kMaxSchemaDepth) {
      return base::Errorf("schema nesting exceeds {} levels at {}", kMaxSchemaDepth,
                          base::Quote(doc_ + "#" + item.ptr));
    }
    const Json& j = *item.j;
    NodeInfo info{item.base, item.draft, doc_, item.ptr};
    if (j.is_boolean()) {
      c_.nodes.try_emplace(&j, info);
      return {};
    }
    if (!j.is_object()) return {};
    // The document root, and from 2019-09 on every embedded resource, may name its dialect.
    if (item.doc_root || (info.draft >= Draft::k2019 && member(j, "$id") != nullptr)) {
      if (const Json* s = member(j, "$schema"); s && s->is_string()) {
        if (auto d = draftOfDialect(s->get<std::string>())) {
          info.draft = *d;
        } else {
          // The error is stored and not returned, so adding the document succeeds and
          // checkDocuments reports it. The first one found is kept.
          auto& doc = c_.docs[doc_];
          if (doc.dialect_error.empty()) {
            doc.dialect_error = fmt::format(
                "unsupported $schema {} at {}: only drafts 3, 4, 6, 7, 2019-09 and 2020-12 are "
                "known and no meta-schema is loaded from elsewhere",
                base::Quote(s->get<std::string>()), base::Quote(locationOf(info)));
          }
        }
      }
    }
    // Up to draft 7 "$ref" replaces its siblings, "$id" included.
    if (info.draft <= Draft::k7 && member(j, "$ref") != nullptr) {
      // The siblings are not entered, so ids and anchors below them stay unknown. A JSON pointer
      // can still reach them, because resolve walks the JSON itself.
      c_.nodes.try_emplace(&j, info);
      return {};
    }
    // Drafts 3 and 4 spell the keyword without the dollar sign.
    const Json* id = member(j, info.draft <= Draft::k4 ? "id" : "$id");
    if (id != nullptr && id->is_string()) {
      // The id is resolved against the enclosing base: with a base ending in "dir/a.json", the id
      // "b.json" gives a key ending in "dir/b.json".
      const Uri resolved = resolveUri(parseUri(info.base), parseUri(id->get<std::string>()));
      const std::string key = uriKey(resolved);
      // An id that is just a fragment, such as "#item", leaves the base as it was and starts no
      // new resource; up to draft 7 it becomes an anchor below.
      if (key != info.base) {
        info.base = key;
        if (Error err = addResource(key, j, info)) return err;
      }
      const std::string fragment = resolved.fragment.value_or("");
      // A fragment that starts with a slash is a JSON pointer and not a name, so it is not
      // registered.
      if (info.draft <= Draft::k7 && !fragment.empty() && fragment[0] != '/') {
        if (Error err = addAnchor(info.base, fragment, j, info, false)) return err;
      }
    }
    if (info.draft >= Draft::k2019) {
      if (const Json* a = member(j, "$anchor"); a && a->is_string()) {
        if (Error err = addAnchor(info.base, a->get<std::string>(), j, info, false)) return err;
      }
    }
    if (info.draft == Draft::k2020) {
      if (const Json* a = member(j, "$dynamicAnchor"); a && a->is_string()) {
        // A dynamic anchor goes into the same table as plain ones, so an ordinary "$ref" can find
        // it by name too.
        if (Error err = addAnchor(info.base, a->get<std::string>(), j, info, true)) return err;
      }
    }
    // Stores the info as changed by "$id" and "$schema", which is what childInfo and resolve read
    // back later.
    c_.nodes.insert_or_assign(&j, info);
    // Both fields must be set before forEachSubschema runs, because Visit builds the children's
    // items from them.
    current_ = info;
    current_depth_ = item.depth;
    forEachSubschema(j, info.draft, *this);
    return {};
  }

  Error addResource(const std::string& key, const Json& j, const NodeInfo& info) {
    // The official meta-schemas cannot be redefined: their identifiers always name the
    // built-in documents.
    if (builtinIndex(key) >= 0 && !c_.docs[doc_].checked) return {};
    // Meeting the same node again under its key is no conflict, as with a root that addDocument
    // has already registered. A different node under that key is an error.
    auto [it, inserted] = c_.resources.try_emplace(key, ResourceEntry{&j, info});
    if (!inserted && it->second.node != &j) {
      return base::Errorf("schema id {} at {} is already in use", base::Quote(key),
                          base::Quote(locationOf(info)));
    }
    return {};
  }

  // Names are kept per resource, so two embedded resources may use the same anchor name. Within
  // one resource a name must belong to one node.
  Error addAnchor(const std::string& res, const std::string& name, const Json& j,
                  const NodeInfo& info, bool dynamic) {
    auto [it, inserted] = c_.anchors.try_emplace({res, name}, AnchorEntry{&j, info, dynamic});
    if (!inserted && it->second.node != &j) {
      return base::Errorf("anchor {} is defined twice in {}", base::Quote(name), base::Quote(res));
    }
    // One schema may carry "$anchor" and "$dynamicAnchor" with the same name. The first call
    // registered it as plain, and this upgrades the entry.
    if (dynamic) it->second.dynamic = true;
    return {};
  }

  SchemaCompilerImpl& c_;
  std::string doc_;
  std::vector<Item> stack_;
  NodeInfo current_;
  int current_depth_ = 0;
};

}  // namespace

Error SchemaCompilerImpl::addDocument(const std::string& uri, std::shared_ptr<const Json> doc,
                                      Draft draft, bool builtin) {
  if (docs.contains(uri) || resources.contains(uri)) {
    return base::Errorf("resource {} already exists", base::Quote(uri));
  }
  // Taken before doc is moved into the table. The move passes on ownership and leaves the JSON
  // where it is, so the reference and the node pointers stay good.
  const Json& root = *doc;
  docs.emplace(uri, DocEntry{std::move(doc), draft, builtin, {}});
  // The root is registered before indexing, so the document can be found under its own URI even
  // when its "$id" names another one.
  resources.emplace(uri, ResourceEntry{&root, NodeInfo{uri, draft, uri, ""}});
  Indexer indexer(*this, uri);
  if (Error err = indexer.Run(root, draft)) return err;
  // The root's draft may have come from its "$schema".
  if (auto it = nodes.find(&root); it != nodes.end()) {
    // Brings the entry made above up to date with the base and draft found while indexing;
    // references into the document start from this info.
    resources[uri].info = it->second;
    docs[uri].draft = it->second.draft;
  }
  return {};
}

// Looks among the added resources first. A meta-schema that is asked for and not there yet is
// added on the spot, so a lookup can enlarge docs, resources, nodes and anchors.
const ResourceEntry* SchemaCompilerImpl::findResource(const std::string& key) {
  if (auto it = resources.find(key); it != resources.end()) return &it->second;
  const int b = builtinIndex(key);
  if (b < 0) return nullptr;
  const std::string canonical(kBuiltins[b].uri);
  if (!docs.contains(canonical)) {
    // Built-in documents name their own draft; the fallback is never used.
    if (addDocument(canonical, builtinDocs()[b], Draft::k2020, true)) return nullptr;
  }
  // The other scheme of a meta-schema URI names the same document.
  auto it = resources.find(canonical);
  if (it == resources.end()) return nullptr;
  // The alias copies the canonical entry, whose info keeps the canonical base. The anchor lookup
  // in resolve falls back on that base.
  if (key != canonical) return &resources.emplace(key, it->second).first->second;
  return &it->second;
}

// Finds the JSON and its info for a reference, in two steps: the URI without its fragment selects
// the resource, then the fragment selects a place in it. The fragment may be empty, an anchor name
// or a JSON pointer.
base::Result<std::pair<const Json*, NodeInfo>> SchemaCompilerImpl::resolve(std::string_view ref,
                                                                           const NodeInfo& from) {
  const Uri target = resolveUri(parseUri(from.base), parseUri(ref));
  const std::string key = uriKey(target);
  const std::string fragment = target.fragment.value_or("");
  const ResourceEntry* res = findResource(key);
  if (res == nullptr) {
    return base::Fail(base::Errorf(
        "cannot resolve $ref {} at {}: {} is not a known schema and loading external documents "
        "is disabled",
        base::Quote(ref), base::Quote(locationOf(from)), base::Quote(key)));
  }
  // Both a bare URI and one that ends in "#" mean the whole resource.
  if (fragment.empty()) return std::make_pair(res->node, res->info);
  if (fragment[0] != '/') {
    const auto it = anchors.find({key, fragment});
    if (it == anchors.end()) {
      // An anchor of a meta-schema reached under its other scheme.
      const auto canonical = anchors.find({res->info.base, fragment});
      if (canonical == anchors.end()) {
        return base::Fail(base::Errorf("cannot resolve $ref {} at {}: no anchor {} in {}",
                                       base::Quote(ref), base::Quote(locationOf(from)),
                                       base::Quote(fragment), base::Quote(key)));
      }
      return std::make_pair(canonical->second.node, canonical->second.info);
    }
    return std::make_pair(it->second.node, it->second.info);
  }
  // A JSON pointer, percent-decoded, walked from the resource's root.
  const std::string pointer = percentDecode(fragment);
  const Json* cur = res->node;
  NodeInfo info = res->info;
  // Starts after the leading slash. For "/a/b" the tokens are read at 1 and 3, and the walk stops
  // at 5. The bound includes the size, so "/" yields one empty token, which names the member with
  // the empty key.
  size_t pos = 1;
  while (pos <= pointer.size()) {
    size_t next = pointer.find('/', pos);
    if (next == std::string::npos) next = pointer.size();
    std::string token;
    for (size_t i = pos; i < next; ++i) {
      // Decodes in a single pass, so "~01" gives "~1" and is not decoded again to a slash. A tilde
      // without 0 or 1 after it is kept as it is.
      if (pointer[i] == '~' && i + 1 < next && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    pos = next + 1;
    const Json* step = nullptr;
    if (cur->is_object()) {
      step = member(*cur, token);
    } else if (cur->is_array() && !token.empty() &&
               std::all_of(token.begin(), token.end(), isDigit) &&
               (token.size() == 1 || token[0] != '0') && token.size() < 10) {
      // The checks above leave one to nine digits without a leading zero, at most 999999999, so
      // the conversion cannot fail. An index past the end leaves step null and ends in the error
      // below.
      const size_t index = std::stoul(token);
      if (index < cur->size()) step = &(*cur)[index];
    }
    if (step == nullptr) {
      return base::Fail(base::Errorf("cannot resolve $ref {} at {}: no {} in {}", base::Quote(ref),
                                     base::Quote(locationOf(from)), base::Quote("#" + fragment),
                                     base::Quote(key)));
    }
    cur = step;
    info.ptr += "/" + escapePointerToken(token);
    // An indexed schema brings its own info, so a walk that crosses into an embedded resource
    // takes over its base and draft. Elsewhere the info of the last indexed schema is kept, with
    // the longer pointer.
    if (auto it = nodes.find(cur); it != nodes.end()) info = it->second;
  }
  return std::make_pair(cur, info);
}

// Compiled patterns are cached by their text and shared by the graphs this compiler builds. The
// location and keyword serve just the error message, and a failed pattern is not cached.
base::Result<Regex> SchemaCompilerImpl::regex(const std::string& pattern, const NodeInfo& at,
                                              std::string_view kw) {
  if (auto it = regexes.find(pattern); it != regexes.end()) return it->second;
  re2::RE2::Options opts;
  // RE2 would otherwise log the failure itself, while here it is returned to the caller.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) {
    return base::Fail(base::Errorf("invalid regular expression {} in {} at {}: {}",
                                   base::Quote(pattern), base::Quote(kw),
                                   base::Quote(locationOf(at)), re->error()));
  }
  regexes.emplace(pattern, re);
  return Regex(re);
}

namespace {

// Builds the node graph reachable from one schema: a work list of nodes to fill, so that
// neither deep documents nor long reference chains recurse.
class GraphBuilder {
 public:
  explicit GraphBuilder(SchemaCompilerImpl& c) : c_(c), g_(std::make_shared<SchemaGraph>()) {}

  // Queues the root and fills nodes in the order they were found until none is pending. Filling a
  // node queues the schemas it refers to. The returned pointer belongs to the graph, so the caller
  // must keep Graph() along with it.
  base::Result<const SchemaNode*> Build(const Json* root, const NodeInfo& info) {
    auto node = nodeFor(root, info);
    if (!node) return base::Fail(node.error());
    while (!pending_.empty()) {
      auto [n, ninfo] = std::move(pending_.front());
      pending_.pop_front();
      if (Error err = fill(*n, ninfo)) return base::Fail(err);
    }
    // Nodes hold raw pointers into the JSON documents, so the graph shares ownership of the
    // documents and can outlive the compiler.
    for (const auto& [uri, doc] : c_.docs) g_->docs.push_back(doc.json);
    return *node;
  }

  std::shared_ptr<const SchemaGraph> Graph() const { return g_; }

 private:
  // Returns the one node for a piece of JSON, creating and queuing it on first sight. The node may
  // still be unfilled when its address is handed out. This requires g_->nodes to keep its elements
  // in place while it grows.
  base::Result<SchemaNode*> nodeFor(const Json* j, const NodeInfo& info) {
    if (auto it = memo_.find(j); it != memo_.end()) return it->second;
    SchemaNode& n = g_->nodes.emplace_back();
    // Remembered before anything is resolved, so a schema that refers to itself gets this same
    // node and the work ends.
    memo_.emplace(j, &n);
    n.json = j;
    n.draft = info.draft;
    n.location = locationOf(info);
    pending_.emplace_back(&n, info);
    auto res = resourceId(info.base);
    if (!res) return base::Fail(res.error());
    n.res = *res;
    return &n;
  }

  // The graph's number for a resource; its root and dynamic anchors join the graph with it,
  // since the dynamic scope may reach them.
  base::Result<int> resourceId(const std::string& uri) {
    // The id is recorded before the root's node is made. nodeFor on the root asks for the same
    // resource again and finds the id here, which stops the mutual recursion.
    if (auto it = res_ids_.find(uri); it != res_ids_.end()) return it->second;
    const int id = static_cast<int>(g_->resources.size());
    res_ids_.emplace(uri, id);
    g_->resources.emplace_back().uri = uri;
    const ResourceEntry* entry = c_.findResource(uri);
    if (entry == nullptr) return id;
    auto root = nodeFor(entry->node, entry->info);
    if (!root) return base::Fail(root.error());
    // Indexed afresh by id, because the nodeFor call above may have added resources and moved the
    // elements of the list.
    g_->resources[id].root = *root;
    // Anchors are sorted by resource and then by name. The empty name sorts first, so this starts
    // at the resource's first anchor and stops at the next resource.
    for (auto it = c_.anchors.lower_bound({uri, ""});
         it != c_.anchors.end() && it->first.first == uri; ++it) {
      if (!it->second.dynamic) continue;
      auto anchor = nodeFor(it->second.node, it->second.info);
      if (!anchor) return base::Fail(anchor.error());
      g_->resources[id].dynamic_anchors.emplace(it->first.second, *anchor);
    }
    return id;
  }

  // Prefers what the indexer recorded, since that includes the child's own "$id" and "$schema". A
  // child it did not record takes the parent's base and draft with the pointer extended.
  NodeInfo childInfo(const NodeInfo& parent, const Json& child, std::string_view suffix) {
    if (auto it = c_.nodes.find(&child); it != c_.nodes.end()) return it->second;
    return NodeInfo{parent.base, parent.draft, parent.doc, parent.ptr + std::string(suffix)};
  }

  Error invalid(const NodeInfo& info, std::string_view what) {
    return base::Errorf("invalid schema at {}: {}", base::Quote(locationOf(info)), what);
  }

  // Turns a keyword's value into a linked node. The value is not filled here, just queued, so
  // nested schemas cause no recursion into fill.
  base::Result<const SchemaNode*> sub(const NodeInfo& parent, const Json& child,
                                      std::string_view suffix) {
    const NodeInfo info = childInfo(parent, child, suffix);
    if (!child.is_object() && !child.is_boolean()) {
      return base::Fail(invalid(info, "a schema must be an object or a boolean"));
    }
    auto n = nodeFor(&child, info);
    if (!n) return base::Fail(n.error());
    return *n;
  }

  // Like sub, but the target comes from a reference and may lie in another document. If the target
  // is no schema, the error names the target's location and not that of the reference.
  base::Result<const SchemaNode*> ref(const NodeInfo& info, const Json& value,
                                      std::string_view kw) {
    if (!value.is_string()) {
      return base::Fail(invalid(info, fmt::format("{} must be a string", base::Quote(kw))));
    }
    auto target = c_.resolve(value.get<std::string>(), info);
    if (!target) return base::Fail(target.error());
    if (!target->first->is_object() && !target->first->is_boolean()) {
      return base::Fail(invalid(target->second, "a schema must be an object or a boolean"));
    }
    auto n = nodeFor(target->first, target->second);
    if (!n) return base::Fail(n.error());
    return *n;
  }

  // Nodes are appended in the order of the array, and the first bad element ends the work. The
  // third element of "allOf" has the suffix "/allOf/2".
  Error schemaList(const NodeInfo& info, const Json& v, std::string_view kw,
                   std::vector<const SchemaNode*>& out) {
    if (!v.is_array()) {
      return invalid(info, fmt::format("{} must be an array of schemas", base::Quote(kw)));
    }
    for (size_t i = 0; i < v.size(); ++i) {
      auto s = sub(info, v[i], fmt::format("/{}/{}", kw, i));
      if (!s) return s.error();
      out.push_back(*s);
    }
    return {};
  }

  Error bound(const NodeInfo& info, const Json& v, std::string_view kw, std::optional<Bound>& out) {
    auto d = decimalOf(v);
    if (!isNumber(v) || !d)
      return invalid(info, fmt::format("{} must be a number", base::Quote(kw)));
    // Keeps the parsed decimal together with the number's text as numberText gives it.
    out = Bound{std::move(*d), numberText(v)};
    return {};
  }

  // Reads a size limit. A number is judged by its value and not by its spelling, so 2e3 counts as
  // the integer 2000.
  Error count(const NodeInfo& info, const Json& v, std::string_view kw,
              std::optional<uint64_t>& out) {
    auto d = decimalOf(v);
    // The test for zero lets -0 through, while other negative numbers are refused.
    if (!isNumber(v) || !d || !d->IsInteger() || (d->neg && !d->IsZero())) {
      return invalid(info, fmt::format("{} must be a non-negative integer", base::Quote(kw)));
    }
    if (d->IsZero()) {
      out = 0;
    } else if (static_cast<int64_t>(d->digits.size()) + d->exp > 19) {
      // Numbers of more than 19 digits are capped at the maximum, as the largest 64-bit value has
      // 20 digits. For example, 1e19 has one digit and exponent 19, which makes 20.
      out = std::numeric_limits<uint64_t>::max();
    } else {
      // Writes the exponent out as zeros: digits "2" with exponent 3 become "2000". At most 19
      // digits are left here, which fits in 64 bits.
      out = std::stoull(d->digits + std::string(static_cast<size_t>(d->exp), '0'));
    }
    return {};
  }

  // Reads "type" or "disallow", given as one value or as a list. Type names are gathered as bits
  // in mask, and the schemas that draft 3 allows among them are appended to schemas.
  Error types(const NodeInfo& info, const Json& v, std::string_view kw, unsigned& mask,
              std::vector<const SchemaNode*>& schemas) {
    auto one = [&](const Json& t, size_t index) -> Error {
      if (t.is_string()) {
        const auto bit = typeBit(t.get<std::string>(), info.draft);
        // Draft 3 lets unknown type names through (they match nothing).
        if (!bit && info.draft != Draft::k3) {
          return invalid(info, fmt::format("unknown type {}", base::Quote(t.get<std::string>())));
        }
        mask |= bit.value_or(0);
        return {};
      }
      if (info.draft == Draft::k3 && t.is_object()) {
        auto s = sub(info, t, fmt::format("/{}/{}", kw, index));
        if (!s) return s.error();
        schemas.push_back(*s);
        return {};
      }
      return invalid(info, fmt::format("{} must name types", base::Quote(kw)));
    };
    if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (Error err = one(v[i], i)) return err;
      }
      return {};
    }
    return one(v, 0);
  }

  Error fill(SchemaNode& n, const NodeInfo& info);

  SchemaCompilerImpl& c_;
  std::shared_ptr<SchemaGraph> g_;
  // One node per JSON value, keyed by its address; this is what makes shared and circular
  // references meet in the same node.
  std::unordered_map<const Json*, SchemaNode*> memo_;
  std::map<std::string, int, std::less<>> res_ids_;
  // Nodes that exist but have not been filled. Build is finished when this is empty.
  std::deque<std::pair<SchemaNode*, NodeInfo>> pending_;
};

// Reads the keywords of one schema into its node, by the rules of its draft. Later passes should
// find one shape for all drafts, so older spellings are stored in the fields of the newer ones.
// Keywords that are not looked up here have no effect, and the first malformed one ends the build.
Error GraphBuilder::fill(SchemaNode& n, const NodeInfo& info) {
  const Json& j = *n.json;
  if (j.is_boolean()) {
    n.is_bool = true;
    n.bool_value = j.get<bool>();
    return {};
  }
  // sub and ref have already refused such values; this catches a root handed straight to
  // compileAt.
  if (!j.is_object()) return invalid(info, "a schema must be an object or a boolean");
  const Draft d = info.draft;
  auto kw = [&](std::string_view key) { return member(j, key); };

  if (const Json* r = kw("$ref")) {
    auto target = ref(info, *r, "$ref");
    if (!target) return target.error();
    n.ref = *target;
    // Up to draft 7 the other keywords beside "$ref" are ignored, so the node is finished. From
    // 2019-09 on the reference is one more condition and reading goes on.
    if (d <= Draft::k7) {
      n.ref_only = true;
      return {};
    }
  }
  if (d == Draft::k2019) {
    if (const Json* r = kw("$recursiveRef")) {
      auto target = ref(info, *r, "$recursiveRef");
      if (!target) return target.error();
      n.recursive_ref = *target;
    }
    if (const Json* a = kw("$recursiveAnchor"); a && a->is_boolean()) {
      n.recursive_anchor = a->get<bool>();
    }
  }
  if (d == Draft::k2020) {
    if (const Json* r = kw("$dynamicRef")) {
      auto target = ref(info, *r, "$dynamicRef");
      if (!target) return target.error();
      n.dynamic_ref = *target;
      // Only a plain-name fragment that lands on a matching $dynamicAnchor goes dynamic.
      const Uri u = parseUri(r->get<std::string>());
      const std::string fragment = u.fragment.value_or("");
      if (!fragment.empty() && fragment[0] != '/') {
        // With "#node", a target that carries "$dynamicAnchor": "node" sets dynamic_anchor. A
        // target that has the name through a plain "$anchor" leaves it empty.
        const Json* anchor = member(*(*target)->json, "$dynamicAnchor");
        if (anchor != nullptr && anchor->is_string() && anchor->get<std::string>() == fragment) {
          n.dynamic_anchor = fragment;
        }
      }
    }
  }

  if (const Json* t = kw("type")) {
    // Needed beside the mask: a draft 3 schema whose type names are all unknown has a mask of 0,
    // which must differ from having no "type".
    n.has_type = true;
    if (Error err = types(info, *t, "type", n.types, n.type_schemas)) return err;
  }
  if (d == Draft::k3) {
    if (const Json* t = kw("disallow")) {
      n.has_disallow = true;
      if (Error err = types(info, *t, "disallow", n.disallow, n.disallow_schemas)) return err;
    }
  }
  if (const Json* e = kw("enum")) {
    if (!e->is_array()) return invalid(info, "\"enum\" must be an array");
    // Points into the document, which the graph keeps alive.
    n.enum_values = e;
  }
  // A null pointer means that there is no "const"; a const of JSON null is a real pointer to a
  // null value.
  if (d >= Draft::k6) n.const_value = kw("const");

  // Numbers.
  if (const Json* m = kw(d == Draft::k3 ? "divisibleBy" : "multipleOf")) {
    // The "divisibleBy" of draft 3 shares this field, and errors name it "multipleOf" as well.
    if (Error err = bound(info, *m, "multipleOf", n.multiple_of)) return err;
    if (n.multiple_of->value.IsZero() || n.multiple_of->value.neg) {
      return invalid(info, "\"multipleOf\" must be greater than 0");
    }
  }
  if (const Json* m = kw("minimum")) {
    if (Error err = bound(info, *m, "minimum", n.minimum)) return err;
  }
  if (const Json* m = kw("maximum")) {
    if (Error err = bound(info, *m, "maximum", n.maximum)) return err;
  }
  if (d <= Draft::k4) {
    // Boolean modifiers of minimum and maximum.
    if (const Json* e = kw("exclusiveMinimum"); e && e->is_boolean() && e->get<bool>()) {
      // Moves the limit over, so "minimum": 5 with "exclusiveMinimum": true is stored like
      // "exclusiveMinimum": 5 in later drafts. Without a minimum there is nothing to move and both
      // stay empty.
      n.exclusive_minimum = std::move(n.minimum);
      // An optional that has been moved from still counts as holding a value, so without the reset
      // both limits would be set.
      n.minimum.reset();
    }
    if (const Json* e = kw("exclusiveMaximum"); e && e->is_boolean() && e->get<bool>()) {
      n.exclusive_maximum = std::move(n.maximum);
      n.maximum.reset();
    }
  } else {
    if (const Json* m = kw("exclusiveMinimum")) {
      if (Error err = bound(info, *m, "exclusiveMinimum", n.exclusive_minimum)) return err;
    }
    if (const Json* m = kw("exclusiveMaximum")) {
      if (Error err = bound(info, *m, "exclusiveMaximum", n.exclusive_maximum)) return err;
    }
  }

  // Strings.
  if (const Json* m = kw("minLength")) {
    if (Error err = count(info, *m, "minLength", n.min_length)) return err;
  }
  if (const Json* m = kw("maxLength")) {
    if (Error err = count(info, *m, "maxLength", n.max_length)) return err;
  }
  if (const Json* p = kw("pattern")) {
    if (!p->is_string()) return invalid(info, "\"pattern\" must be a string");
    auto re = c_.regex(p->get<std::string>(), info, "pattern");
    if (!re) return re.error();
    n.pattern = *re;
    n.pattern_text = p->get<std::string>();
  }

  // Arrays.
  if (d == Draft::k2020) {
    // In 2020-12 the positional schemas have their own keyword and "items" is a single schema.
    // They go into the same two fields that the older list form fills below.
    if (const Json* p = kw("prefixItems")) {
      if (Error err = schemaList(info, *p, "prefixItems", n.prefix_items)) return err;
    }
    if (const Json* i = kw("items")) {
      auto s = sub(info, *i, "/items");
      if (!s) return s.error();
      n.items = *s;
    }
  } else if (const Json* i = kw("items")) {
    if (i->is_array()) {
      if (Error err = schemaList(info, *i, "items", n.prefix_items)) return err;
      // "additionalItems" is read just beside a list in "items". It takes the items field, as the
      // schema for the elements after the listed ones.
      if (const Json* a = kw("additionalItems")) {
        auto s = sub(info, *a, "/additionalItems");
        if (!s) return s.error();
        n.items = *s;
      }
    } else {
      auto s = sub(info, *i, "/items");
      if (!s) return s.error();
      n.items = *s;
    }
  }
  if (const Json* m = kw("minItems")) {
    if (Error err = count(info, *m, "minItems", n.min_items)) return err;
  }
  if (const Json* m = kw("maxItems")) {
    if (Error err = count(info, *m, "maxItems", n.max_items)) return err;
  }
  if (const Json* u = kw("uniqueItems")) {
    if (!u->is_boolean()) return invalid(info, "\"uniqueItems\" must be a boolean");
    n.unique_items = u->get<bool>();
  }
  if (d >= Draft::k6) {
    if (const Json* c = kw("contains")) {
      auto s = sub(info, *c, "/contains");
      if (!s) return s.error();
      n.contains = *s;
    }
  }
  if (d >= Draft::k2019) {
    if (const Json* m = kw("minContains")) {
      if (Error err = count(info, *m, "minContains", n.min_contains)) return err;
    }
    if (const Json* m = kw("maxContains")) {
      if (Error err = count(info, *m, "maxContains", n.max_contains)) return err;
    }
  }

  // Objects.
  if (const Json* p = kw("properties")) {
    if (!p->is_object()) return invalid(info, "\"properties\" must be an object");
    for (const auto& [name, schema] : p->items()) {
      auto s = sub(info, schema, "/properties/" + escapePointerToken(name));
      if (!s) return s.error();
      n.properties.emplace(name, *s);
      // Draft 3 marks a required property inside its own schema.
      if (d == Draft::k3) {
        // Draft 3 has a boolean here, so the name is collected into the parent's list, where later
        // drafts put it directly.
        if (const Json* r = member(schema, "required"); r && r->is_boolean() && r->get<bool>()) {
          n.required.push_back(name);
        }
      }
    }
  }
  if (const Json* p = kw("patternProperties")) {
    if (!p->is_object()) return invalid(info, "\"patternProperties\" must be an object");
    for (const auto& [pattern, schema] : p->items()) {
      auto re = c_.regex(pattern, info, "patternProperties");
      if (!re) return re.error();
      auto s = sub(info, schema, "/patternProperties/" + escapePointerToken(pattern));
      if (!s) return s.error();
      // Kept as a list of pairs, in the order the document's members are iterated.
      n.pattern_properties.emplace_back(*re, *s);
    }
  }
  if (const Json* a = kw("additionalProperties")) {
    auto s = sub(info, *a, "/additionalProperties");
    if (!s) return s.error();
    n.additional_properties = *s;
  }
  // Draft 3 is left out because its "required" is a boolean inside the property's own schema and
  // was read above.
  if (d >= Draft::k4) {
    if (const Json* r = kw("required")) {
      if (!r->is_array()) return invalid(info, "\"required\" must be an array of strings");
      for (const Json& name : *r) {
        if (!name.is_string()) return invalid(info, "\"required\" must be an array of strings");
        n.required.push_back(name.get<std::string>());
      }
    }
    if (const Json* m = kw("minProperties")) {
      if (Error err = count(info, *m, "minProperties", n.min_properties)) return err;
    }
    if (const Json* m = kw("maxProperties")) {
      if (Error err = count(info, *m, "maxProperties", n.max_properties)) return err;
    }
  }
  // Reads a list of property names. Draft 3 may give one name as a plain string. On false, out can
  // hold the names read before the bad element, so callers must discard it.
  auto names = [&](const Json& v, std::vector<std::string>& out) -> bool {
    if (v.is_string() && d == Draft::k3) {
      out.push_back(v.get<std::string>());
      return true;
    }
    if (!v.is_array()) return false;
    for (const Json& e : v) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  if (d <= Draft::k7) {
    if (const Json* deps = kw("dependencies")) {
      if (!deps->is_object()) return invalid(info, "\"dependencies\" must be an object");
      for (const auto& [name, value] : deps->items()) {
        // The old keyword mixes two kinds, which are separated here: {"a": ["b"], "c": {}} puts a
        // into dependent_required and c into dependent_schemas.
        if (value.is_object() || value.is_boolean()) {
          auto s = sub(info, value, "/dependencies/" + escapePointerToken(name));
          if (!s) return s.error();
          n.dependent_schemas.emplace_back(name, *s);
          continue;
        }
        std::vector<std::string> list;
        if (!names(value, list)) {
          return invalid(info, "\"dependencies\" values must be schemas or property lists");
        }
        n.dependent_required.emplace_back(name, std::move(list));
      }
    }
  } else {
    // From 2019-09 on the two kinds have keywords of their own and "dependencies" is no longer
    // read. The results land in the same two fields.
    if (const Json* deps = kw("dependentRequired")) {
      if (!deps->is_object()) return invalid(info, "\"dependentRequired\" must be an object");
      for (const auto& [name, value] : deps->items()) {
        std::vector<std::string> list;
        if (!names(value, list)) {
          return invalid(info, "\"dependentRequired\" values must be arrays of strings");
        }
        n.dependent_required.emplace_back(name, std::move(list));
      }
    }
    if (const Json* deps = kw("dependentSchemas")) {
      if (!deps->is_object()) return invalid(info, "\"dependentSchemas\" must be an object");
      for (const auto& [name, value] : deps->items()) {
        auto s = sub(info, value, "/dependentSchemas/" + escapePointerToken(name));
        if (!s) return s.error();
        n.dependent_schemas.emplace_back(name, *s);
      }
    }
  }
  if (d >= Draft::k6) {
    if (const Json* p = kw("propertyNames")) {
      auto s = sub(info, *p, "/propertyNames");
      if (!s) return s.error();
      n.property_names = *s;
    }
  }

  // Applicators.
  if (d == Draft::k3) {
    // "extends" asks that the value match the given schemas as well, which is what all_of
    // expresses. A single schema becomes a list of one.
    if (const Json* e = kw("extends")) {
      if (e->is_array()) {
        if (Error err = schemaList(info, *e, "extends", n.all_of)) return err;
      } else {
        auto s = sub(info, *e, "/extends");
        if (!s) return s.error();
        n.all_of.push_back(*s);
      }
    }
  } else {
    if (const Json* a = kw("allOf")) {
      if (Error err = schemaList(info, *a, "allOf", n.all_of)) return err;
    }
    if (const Json* a = kw("anyOf")) {
      if (Error err = schemaList(info, *a, "anyOf", n.any_of)) return err;
    }
    if (const Json* a = kw("oneOf")) {
      if (Error err = schemaList(info, *a, "oneOf", n.one_of)) return err;
    }
    if (const Json* a = kw("not")) {
      auto s = sub(info, *a, "/not");
      if (!s) return s.error();
      n.not_schema = *s;
    }
  }
  if (d >= Draft::k7) {
    // Pairs each keyword with the node field it fills. "then" and "else" are compiled even without
    // an "if", so errors inside them are still found.
    const std::pair<std::string_view, const SchemaNode**> conditionals[] = {
        {"if", &n.if_schema}, {"then", &n.then_schema}, {"else", &n.else_schema}};
    for (const auto& [key, slot] : conditionals) {
      if (const Json* c = kw(key)) {
        auto s = sub(info, *c, "/" + std::string(key));
        if (!s) return s.error();
        *slot = *s;
      }
    }
  }
  if (d >= Draft::k2019) {
    if (const Json* u = kw("unevaluatedItems")) {
      auto s = sub(info, *u, "/unevaluatedItems");
      if (!s) return s.error();
      n.unevaluated_items = *s;
    }
    if (const Json* u = kw("unevaluatedProperties")) {
      auto s = sub(info, *u, "/unevaluatedProperties");
      if (!s) return s.error();
      n.unevaluated_properties = *s;
    }
  }
  return {};
}

}  // namespace

// Builds a fresh graph per call; the documents and compiled patterns of this compiler are reused.
// The result holds the graph and the root together, so the root pointer lives as long as the
// schema does.
base::Result<JsonSchema> SchemaCompilerImpl::compileAt(const Json* root, const NodeInfo& info) {
  GraphBuilder builder(*this);
  auto node = builder.Build(root, info);
  if (!node) return base::Fail(node.error());
  JsonSchema out;
  out.graph_ = builder.Graph();
  out.root_ = *node;
  return out;
}

namespace {

// The compiled meta-schema of a draft. They depend on built-in documents only, so one compiled
// form serves every compiler in the process.
base::Result<JsonSchema> metaSchemaFor(Draft draft) {
  static std::mutex mu;
  static auto* cache = new std::map<Draft, JsonSchema>();
  {
    std::lock_guard lock(mu);
    if (auto it = cache->find(draft); it != cache->end()) return it->second;
  }
  // Works on its own compiler with the lock released, so a slow build does not hold up other
  // drafts. compileAt is called directly, without a check against a meta-schema, which would lead
  // back into this function.
  SchemaCompilerImpl builtins;
  const std::string uri(metaSchemaURI(draft));
  const ResourceEntry* meta = builtins.findResource(uri);
  if (meta == nullptr)
    return base::Fail(base::Errorf("meta-schema {} is missing", base::Quote(uri)));
  auto compiled = builtins.compileAt(meta->node, meta->info);
  if (!compiled) return base::Fail(compiled.error());
  std::lock_guard lock(mu);
  // Two threads may have compiled the same draft at once. emplace keeps the entry that came first,
  // and both callers return that one.
  return cache->emplace(draft, std::move(*compiled)).first->second;
}

}  // namespace

Error SchemaCompilerImpl::checkAgainstMeta(const Json& schema, Draft draft, std::string_view what) {
  auto meta = metaSchemaFor(draft);
  if (!meta) return meta.error();
  if (Error err = meta->Validate(schema)) {
    // The error names the schema through what, which is the caller's description of the document
    // or embedded resource.
    return base::Errorf("{} does not conform to the {} meta-schema: {}", what, draftName(draft),
                        err.Message());
  }
  return {};
}

// Checks every added document, and every embedded resource that names its own dialect,
// against its meta-schema (once).
Error SchemaCompilerImpl::checkDocuments() {
  for (auto& [uri, doc] : docs) {
    // Built-in documents are entered as checked, so they are passed over here.
    if (doc.checked) continue;
    if (!doc.dialect_error.empty()) return base::NewError(doc.dialect_error);
    const Json& root = *doc.json;
    if (Error err = checkAgainstMeta(root, doc.draft, fmt::format("schema {}", base::Quote(uri)))) {
      return err;
    }
    for (const auto& [key, res] : resources) {
      // Passes over the root, which was checked above, resources of other documents, and drafts
      // before 2019-09, where an embedded "$schema" is not read.
      if (res.node == &root || res.info.doc != uri || res.info.draft < Draft::k2019) continue;
      // Without a "$schema" of its own the resource follows its parent's dialect and gets no
      // separate check.
      if (member(*res.node, "$schema") == nullptr) continue;
      if (Error err =
              checkAgainstMeta(*res.node, res.info.draft,
                               fmt::format("schema {}", base::Quote(locationOf(res.info))))) {
        return err;
      }
    }
    // Set after the embedded resources have passed too, so a document that failed is checked
    // again, and fails again, on the next call.
    doc.checked = true;
  }
  return {};
}

}  // namespace kestovan::jsonschema::detail
