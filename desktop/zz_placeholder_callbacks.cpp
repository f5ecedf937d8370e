// Placeholder definitions, replaced by workbench_callbacks.cpp.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/views.h"
#include "desktop/workbench.h"

namespace kestovan::desktop {

// Ignores both arguments and returns a default Callbacks, so nothing is captured from the App and
// no handler is set here.
wbclient::Callbacks App::workbenchClientCallbacks(uint64_t, std::string) { return {}; }

}  // namespace kestovan::desktop
