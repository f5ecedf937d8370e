// Link placeholders for functions other parts of the tree provide; zero results, no behaviour.
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.h"
#include "desktop/tab.h"
#include "desktop/telemetry.h"
#include "desktop/views.h"

namespace kestovan::desktop {

void WorkspaceTab::syncTelemetryToSession(std::string_view) {}
void WorkspaceTab::resetTelemetry(std::string_view) {}
tabTelemetrySnapshot WorkspaceTab::telemetrySnapshot() const { return {}; }
void App::repriceTabUsageForCurrentCurrency(const std::shared_ptr<WorkspaceTab>&) {}
base::Json ToJson(const usageSourceStats&) { return base::Json::object(); }
std::string telemetryPathFor(std::string_view) { return {}; }
base::Error saveTelemetry(std::string_view, const tabTelemetrySnapshot&) { return {}; }

}  // namespace kestovan::desktop
