// The client's file and terminal access for a session's built-in tools.
#include "acp/service.h"

namespace kestovan::acp {

void service::bindClientIO(SessionParams&, std::string_view) {}

}  // namespace kestovan::acp
