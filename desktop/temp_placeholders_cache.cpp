// Link placeholders for functions other branches build; removed once their code is merged.
#include <string>
#include <string_view>

#include "desktop/projects.h"
#include "desktop/recovery_copies.h"

namespace kestovan::desktop {

std::string projectRootKey(std::string_view) { return ""; }
bool sessionInfoIsAutomaticRecovery(const session::SessionInfo&) { return false; }
bool sessionInfoIsUnmodifiedRecoveryCopy(std::string_view, const session::SessionInfo&) {
  return false;
}

}  // namespace kestovan::desktop
