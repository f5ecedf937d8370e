#include <string>
#include <string_view>

#include "remote/bootstrap/bootstrap.h"

namespace kestovan::remote::bootstrap {

base::Result<StatusResult> Status(const base::Context& ctx, Conn& conn,
                                  std::string_view workspace) {
  auto fs = conn.SFTP();
  if (!fs) return base::Fail(fs.error());
  auto home = (*fs)->RealPath(ctx, "~");
  if (!home) return base::Fail(home.error());
  const std::string resolved = resolveWorkspace(ctx, fs->get(), workspace, *home);
  const StatePaths paths = pathsFor(*home, resolved);

  StatusResult result;
  auto state = readState(ctx, **fs, paths.StateJSON);
  // Nothing recorded (no file, unreadable, not a record) is an answer, not a failure.
  if (!state) return result;
  result.State = std::move(*state);
  // Cheapest first: no remote command runs for another workspace or an unusable address.
  result.Running = result.State.Workspace == resolved && validServeAddr(result.State.Addr) &&
                   pidIsServe(ctx, conn, result.State.PID, paths);
  return result;
}

}  // namespace kestovan::remote::bootstrap
