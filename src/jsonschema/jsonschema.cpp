// The JSON Schema engine (drafts 3, 4, 6, 7, 2019-09, 2020-12).
//
// Documents are indexed when added (identifiers, anchors, which draft each subschema follows),
// compiled into a graph of nodes (references resolved, patterns compiled with RE2) and then
// evaluated recursively. Nothing is ever loaded from outside: a reference resolves only to an
// added document or to one of the official meta-schemas built in (metaschemas/). Numbers are
// compared as exact decimals, so raw JSON numbers keep their precision. "format" and the content
// keywords are annotations only.
//
// The engine's parts: exact decimal numbers (decimal.h), URI references (uri.h), the compiled
// graph shared by compiling and evaluating (graph.h), the compiler (compile.h, compile.cpp) and
// the evaluator (evaluate.cpp). This file holds the public API.
#include "jsonschema/jsonschema.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "jsonschema/compile.h"
#include "jsonschema/graph.h"
#include "jsonschema/uri.h"

namespace kestovan::jsonschema {

using base::Error;
using base::Json;
using detail::Draft;
using detail::NodeInfo;
using detail::parseUri;
using detail::ResourceEntry;
using detail::Uri;
using detail::uriKey;

namespace {

Draft toDraft(SchemaDraft d) {
  switch (d) {
    case SchemaDraft::Draft3:
      return Draft::k3;
    case SchemaDraft::Draft4:
      return Draft::k4;
    case SchemaDraft::Draft6:
      return Draft::k6;
    case SchemaDraft::Draft7:
      return Draft::k7;
    case SchemaDraft::Draft2019_09:
      return Draft::k2019;
    case SchemaDraft::Draft2020_12:
      return Draft::k2020;
  }
  return Draft::k7;
}

}  // namespace

Error JsonSchema::Validate(const Json& instance) const {
  if (root_ == nullptr) return base::NewError("jsonschema: schema not compiled");
  return detail::Evaluate(*graph_, *root_, instance);
}

SchemaCompiler::SchemaCompiler() : impl_(std::make_unique<detail::SchemaCompilerImpl>()) {}
SchemaCompiler::~SchemaCompiler() = default;

void SchemaCompiler::SetDefaultDraft(SchemaDraft draft) { impl_->default_draft = toDraft(draft); }

Error SchemaCompiler::AddResource(std::string_view uri, Json doc) {
  const Uri parsed = parseUri(uri);
  if (parsed.scheme.empty()) {
    return base::Errorf("resource URI {} is not absolute", base::Quote(uri));
  }
  return impl_->addDocument(uriKey(parsed), std::make_shared<const Json>(std::move(doc)),
                            impl_->default_draft, false);
}

base::Result<JsonSchema> SchemaCompiler::Compile(std::string_view uri) {
  if (Error err = impl_->checkDocuments()) return base::Fail(err);
  const Uri parsed = parseUri(uri);
  const std::string key = uriKey(parsed);
  const ResourceEntry* res = impl_->findResource(key);
  if (res == nullptr) return base::Fail(base::Errorf("no schema resource {}", base::Quote(key)));
  const NodeInfo from = res->info;
  if (parsed.fragment && !parsed.fragment->empty()) {
    auto target = impl_->resolve(std::string("#") + *parsed.fragment, from);
    if (!target) return base::Fail(target.error());
    return impl_->compileAt(target->first, target->second);
  }
  return impl_->compileAt(res->node, from);
}

}  // namespace kestovan::jsonschema
