#include "desktop/display_turns.h"

#include "desktop/app.h"
#include "desktop/tab_sink.h"

namespace kestovan::desktop {

void tabEventSink::resetDisplayTurn(App*) {}
void tabEventSink::recordDisplay(App*, const event::Event&) {}
void tabEventSink::flushDisplay(App*, bool) {}

}  // namespace kestovan::desktop
