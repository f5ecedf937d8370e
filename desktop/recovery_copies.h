// How the desktop recognises automatic recovery copies in session listings: by their branch
// metadata ("recovered", a recovery digest) or by their name ("<id>-recovery-<16 hex>"), and
// whether such a copy is still covered by its parent session. The coverage verdict is kept by
// path, size and modification time of the copy, its ".meta" and its parent, so a listing does
// not load both conversations again while none of them changed.
#pragma once

#include <cstddef>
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

// session::RecoveryBranchCoveredByParent(copyPath, dir), answered from the last verdict while the
// copy, its ".meta", its parent and the parent's cleanup-pending marker keep their size and
// modification time. Safe from any thread; the verdicts kept are bounded in number.
bool recoveryCopyCoveredByParent(std::string_view dir, std::string_view copyPath);
// The most verdicts kept; the oldest goes first.
inline constexpr size_t kRecoveryCoverageCacheEntries = 4096;
// How many verdicts are kept now.
size_t recoveryCoverageCacheSize();

}  // namespace kestovan::desktop
