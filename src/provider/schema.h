// Tool parameter schemas: one canonical byte form, the check of schemas that come from outside,
// the rewrite of the legacy tuple form of "items" for vendors that read draft 2020-12, and the
// mapping of a vendor's complaint about a numbered tool to the tool it means.
//
// The JSON Schema engine behind ValidateToolSchema is our own (drafts 3, 4, 6, 7, 2019-09 and
// 2020-12). It never loads a document from outside: only the resources added to a compiler and
// the official meta-schemas built into it can be referenced. Patterns are RE2 expressions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/types.h"

namespace kestovan::provider {

// The resource name under which ValidateToolSchema compiles a schema.
inline constexpr std::string_view ToolSchemaResource = "urn:kestovan:tool-schema";

// The canonical bytes of a tool schema: members sorted, "required" lists sorted, an object
// schema completed with "type" and "properties". Never fails: input that is not JSON is
// returned unchanged; empty input and null give {"properties":{},"type":"object"}.
std::string CanonicalizeSchema(std::string_view schema);

// Checks a schema from outside: one JSON object whose "type" is "object" and that compiles
// against its draft's meta-schema (draft 7 when it names none) without any external load.
base::Error ValidateToolSchema(std::string_view schema);

// Rewrites the tuple form of "items" (an array, with "additionalItems") into "prefixItems" and
// "items", upgrading an older "$schema" above a rewritten node to draft 2020-12. Never fails:
// input it cannot read, and input with nothing to rewrite, is returned unchanged.
std::string NormalizeLegacyTupleItemsForDraft202012(std::string_view schema);

// For an APIError (found by unwrapping) with status 400 or 422 whose body names "tool N
// function", a copy of that APIError whose ToolContext names the N-th tool of the request;
// every other error is returned unchanged.
base::Error AnnotateToolSchemaError(const base::Error& err, const std::vector<ToolSchema>& tools);

// ---------------------------------------------------------------------------------------------
// JSON Schema engine.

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

}  // namespace kestovan::provider
