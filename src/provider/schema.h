// Tool parameter schemas: one canonical byte form, the check of schemas that come from outside,
// the rewrite of the legacy tuple form of "items" for vendors that read draft 2020-12, and the
// mapping of a vendor's complaint about a numbered tool to the tool it means.
//
// ValidateToolSchema checks with our own JSON Schema engine (package jsonschema), which never
// loads a document from outside.
#pragma once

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

}  // namespace kestovan::provider
