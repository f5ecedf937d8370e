#include "rpcwire/json_check.h"

#include "base/json.h"

namespace kestovan::rpcwire {

bool ValidJSON(std::string_view text) { return base::ValidJson(text); }

}  // namespace kestovan::rpcwire
