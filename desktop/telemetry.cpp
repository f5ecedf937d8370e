#include "desktop/telemetry.h"

#include "desktop/app.h"
#include "desktop/tab_sink.h"

namespace kestovan::desktop {

void tabEventSink::recordTelemetry(App*, const event::Event&) {}
void tabEventSink::recordReadTelemetry(App*, const event::Event&) {}

}  // namespace kestovan::desktop
