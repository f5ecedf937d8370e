// The fast check of JSON text (rpcwire::ValidJSON) against the reader it stands in for.
//
// Property: ValidJSON gives the answer of base::ValidJson on every input.
#include "rpcwire/json_check.h"

#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"

namespace {

void run(std::string_view text) {
  const bool fast = kestovan::rpcwire::ValidJSON(text);
  const bool want = kestovan::base::ValidJson(text);
  FUZZ_CHECK(fast == want, "ValidJSON {} \"{}\", base::ValidJson {} it",
             fast ? "accepts" : "refuses", kestovan::fuzz::Escaped(text),
             want ? "accepts" : "refuses");
}

}  // namespace

KESTOVAN_FUZZ_ENTRY(run)
