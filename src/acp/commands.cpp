// The session's slash commands: the available-commands update and the expansion of a prompt
// that begins with "/".
#include "acp/service.h"

namespace kestovan::acp {

std::string service::resolveSlashPrompt(const base::Context&, const std::shared_ptr<acpSession>&,
                                        std::string text) {
  return text;
}
void service::sendAvailableCommands(std::string_view) {}

}  // namespace kestovan::acp
