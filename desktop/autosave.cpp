#include "desktop/app.h"
#include "desktop/tab_sink.h"

namespace kestovan::desktop {

void tabEventSink::scheduleAutosave(App*) {}

}  // namespace kestovan::desktop
