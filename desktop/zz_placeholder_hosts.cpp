// Temporary stand-ins for the manager's file, forward and server operations until their own file
// lands here.
#include <memory>
#include <string>
#include <vector>

#include "desktop/remote_app.h"

namespace kestovan::desktop {

namespace {
// Answers the manager's file, forward and server calls with fixed results and does no remote work.
// Every operation whose return type can carry a failure reports the error built here, wrapped in
// base::Fail for a base::Result and returned bare for a base::Error. The two queries without an
// error channel give an empty value instead. Arguments are left unnamed because nothing reads
// them, so no call depends on an earlier one.
base::Error notYet() { return base::NewError("remote: not available in this build"); }
}  // namespace

base::Result<std::vector<RemoteDirEntry>> desktopRemoteManager::ListDir(const base::Context&,
                                                                        const std::string&,
                                                                        const std::string&) {
  return base::Fail(notYet());
}
base::Result<RemoteFilePreview> desktopRemoteManager::ReadFile(const base::Context&,
                                                               const std::string&,
                                                               const std::string&) {
  return base::Fail(notYet());
}
base::Result<RemoteWriteResult> desktopRemoteManager::WriteFile(const base::Context&,
                                                                const std::string&,
                                                                const std::string&, std::string,
                                                                int64_t) {
  // The string taken by value is dropped on return and nothing is written, so the error is the
  // caller's only sign that its data was not stored.
  return base::Fail(notYet());
}
base::Error desktopRemoteManager::Mkdir(const base::Context&, const std::string&,
                                        const std::string&) {
  return notYet();
}
base::Error desktopRemoteManager::Rename(const base::Context&, const std::string&,
                                         const std::string&, const std::string&) {
  return notYet();
}
base::Error desktopRemoteManager::Delete(const base::Context&, const std::string&,
                                         const std::string&, bool) {
  return notYet();
}
// nullopt is distinct from an engaged but empty vector, so a caller can tell "no list" from "a
// list with no forwards".
std::optional<std::vector<RemoteForwardView>> desktopRemoteManager::Forwards(const std::string&) {
  return std::nullopt;
}
base::Result<RemoteForwardView> desktopRemoteManager::AddForward(const std::string&,
                                                                 const RemoteForwardInput&) {
  return base::Fail(notYet());
}
base::Error desktopRemoteManager::RemoveForward(const std::string&, const std::string&) {
  return notYet();
}
base::Result<ensuredRemoteServer> desktopRemoteManager::EnsureServer(const base::Context&,
                                                                     const std::string&,
                                                                     const std::string&) {
  return base::Fail(notYet());
}
base::Error desktopRemoteManager::StopServer(const std::string&) { return notYet(); }
// Gives default field values, since the return type has no room for an error; StopServer and
// ServerLogs do fail.
RemoteServerView desktopRemoteManager::ServerStatus(const std::string&) { return {}; }
base::Result<std::string> desktopRemoteManager::ServerLogs(const base::Context&, const std::string&,
                                                           int) {
  return base::Fail(notYet());
}

}  // namespace kestovan::desktop
