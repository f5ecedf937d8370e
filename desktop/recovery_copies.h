// How the desktop recognises automatic recovery copies in session listings: by their branch
// metadata ("recovered", a recovery digest) or by their name ("<id>-recovery-<16 hex>"), and
// whether such a copy is still covered by its parent session. The coverage verdict is kept by
// path, size and change time of the copy and of its parent, so a listing does not load both
// conversations again while neither file changed.
#pragma once

#include <string_view>

namespace kestovan::session {
struct SessionInfo;
struct SessionOrderInfo;
}  // namespace kestovan::session

namespace kestovan::desktop {

bool isAutomaticRecoverySessionPath(std::string_view path);
bool sessionInfoIsAutomaticRecovery(const session::SessionInfo& s);
bool sessionOrderInfoIsAutomaticRecovery(const session::SessionOrderInfo& s);
// An automatic recovery copy whose parent still holds its whole content.
bool sessionInfoIsUnmodifiedRecoveryCopy(std::string_view dir, const session::SessionInfo& s);
bool sessionOrderInfoIsUnmodifiedRecoveryCopy(std::string_view dir,
                                              const session::SessionOrderInfo& s);

}  // namespace kestovan::desktop
