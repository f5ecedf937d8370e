// Our own JSON Schema engine: drafts 3, 4, 6, 7, 2019-09 and 2020-12. It never loads a document
// from outside: only the resources added to a compiler and the official meta-schemas built into
// it (metaschemas/, embedded at build time) can be referenced. Patterns are RE2 expressions.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::jsonschema {

enum class SchemaDraft { Draft3, Draft4, Draft6, Draft7, Draft2019_09, Draft2020_12 };

namespace detail {
struct SchemaGraph;
struct SchemaNode;
struct SchemaCompilerImpl;
}  // namespace detail

// A compiled schema. Immutable; copies share the compiled form and may validate from several
// threads at once.
class JsonSchema {
 public:
  // No error when the instance is valid; otherwise an error naming the first failure found
  // ("at "#/a/0": ..."). Numbers may be raw JSON (base::ParseJsonKeepNumbers) or native.
  base::Error Validate(const base::Json& instance) const;

 private:
  friend struct detail::SchemaCompilerImpl;
  std::shared_ptr<const detail::SchemaGraph> graph_;
  const detail::SchemaNode* root_ = nullptr;
};

// Collects schema documents and compiles them. Not safe for concurrent use.
class SchemaCompiler {
 public:
  SchemaCompiler();
  ~SchemaCompiler();
  SchemaCompiler(const SchemaCompiler&) = delete;
  SchemaCompiler& operator=(const SchemaCompiler&) = delete;

  // The draft of documents added afterwards that name no "$schema" (draft 7 by default).
  void SetDefaultDraft(SchemaDraft draft);

  // Adds a document under an absolute URI and indexes its identifiers and anchors. Fails on a
  // URI already in use and on identifiers or anchors defined twice.
  base::Error AddResource(std::string_view uri, base::Json doc);

  // Compiles the schema at uri (a resource added before, optionally with a fragment). Checks
  // every added document against its draft's meta-schema, resolves every reference (a
  // reference outside the added resources and the built-in meta-schemas fails) and compiles
  // every pattern.
  base::Result<JsonSchema> Compile(std::string_view uri);

 private:
  std::unique_ptr<detail::SchemaCompilerImpl> impl_;
};

}  // namespace kestovan::jsonschema
