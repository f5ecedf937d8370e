// Placeholder definitions, replaced by workbench_requests.cpp and workbench_history.cpp.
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

// Answers submit and profile requests without acting on them. Both return a false flag with an
// empty error, so a caller that tests only the error sees no failure and must read the flag too.
std::pair<bool, base::Error> App::workbenchSubmit(std::string_view, std::string_view,
                                                  std::string_view, bool,
                                                  const std::vector<control::InvocationRequest>&) {
  return {false, {}};
}
std::pair<bool, base::Error> App::workbenchSetProfile(const workbenchProfileChange&) {
  return {false, {}};
}
// The snapshot is not read; the result is a default Meta for any input.
Meta workbenchMeta(std::string_view, const remote::protocol::SessionSnapshot&) { return {}; }
std::string workbenchBaseName(std::string_view p) { return std::string(p); }

}  // namespace kestovan::desktop
