// The memory tools of the model: `remember` (save or update a fact), `memory` (search, list and
// read facts; read-only) and `forget` (archive a fact), over one Store. After a successful save or
// archive, `remember` and `forget` leave a note with the memory queue of the call's context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "memory/memory.h"
#include "tool/tool.h"

namespace kestovan::memory {

// Each tool keeps its own copy of the store's two folders; all are immutable and shareable.
tool::ToolPtr NewRecallTool(const Store& store);  // the tool named "memory"
tool::ToolPtr NewRememberTool(const Store& store);
tool::ToolPtr NewForgetTool(const Store& store);

// The arguments of a `remember` call (JSON keys exactly as the field comments say).
struct rememberRequest {
  std::string id;                 // "id"
  int64_t expected_revision = 0;  // "expected_revision"
  std::string name;               // "name"
  std::string title;              // "title"
  std::string description;        // "description"
  std::string type;               // "type"
  std::string scope;              // "scope"
  std::string body;               // "body"
};

// Decodes the arguments; the error is the decoder's ("json: ...").
base::Result<rememberRequest> parseRememberRequest(std::string_view args);
// The name a save uses: the trimmed name; else, without an id, the slug of the title (or of the
// description when the title is empty); else "".
std::string rememberRequestName(const rememberRequest& req);
// The stable reference of a fact: "<normalised scope>/<slug of name>.md".
std::string providerMemoryReference(const Memory& m);

}  // namespace kestovan::memory
