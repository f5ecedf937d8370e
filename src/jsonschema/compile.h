// The compiler: documents, their index (identifiers, anchors, which draft each subschema
// follows) and the building of the graph. Internal to the jsonschema package.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "jsonschema/graph.h"
#include "jsonschema/jsonschema.h"

namespace kestovan::jsonschema::detail {

// Where a schema sits and how it is read.
struct NodeInfo {
  std::string base;  // URI of the schema resource it belongs to
  Draft draft = Draft::k7;
  std::string doc;  // URI of its document
  std::string ptr;  // JSON pointer within that document
};

struct AnchorEntry {
  const Json* node = nullptr;
  NodeInfo info;
  bool dynamic = false;
};

struct ResourceEntry {
  const Json* node = nullptr;
  NodeInfo info;
};

struct DocEntry {
  std::shared_ptr<const Json> json;
  Draft draft = Draft::k7;    // of its root
  bool checked = false;       // checked against its meta-schema (built-in ones need not be)
  std::string dialect_error;  // a "$schema" we cannot read
};

struct SchemaCompilerImpl {
  Draft default_draft = Draft::k7;
  std::map<std::string, DocEntry, std::less<>> docs;
  std::unordered_map<const Json*, NodeInfo> nodes;
  std::map<std::string, ResourceEntry, std::less<>> resources;
  std::map<std::pair<std::string, std::string>, AnchorEntry> anchors;
  std::map<std::string, Regex, std::less<>> regexes;

  Error addDocument(const std::string& uri, std::shared_ptr<const Json> doc, Draft draft,
                    bool builtin);
  const ResourceEntry* findResource(const std::string& key);
  base::Result<std::pair<const Json*, NodeInfo>> resolve(std::string_view ref,
                                                         const NodeInfo& from);
  base::Result<Regex> regex(const std::string& pattern, const NodeInfo& at, std::string_view kw);
  base::Result<JsonSchema> compileAt(const Json* root, const NodeInfo& info);
  Error checkAgainstMeta(const Json& schema, Draft draft, std::string_view what);
  Error checkDocuments();
};

}  // namespace kestovan::jsonschema::detail
