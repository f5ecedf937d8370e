#include "cli/remote_connect.h"

#include <cstdio>

namespace kestovan::cli {

namespace {
int notBuiltYet(std::FILE* err) {
  std::fputs("error: not built yet\n", err);
  return 1;
}
}  // namespace

int remoteConnectCLI(const ArgList&, std::string_view, std::FILE*, std::FILE* err) {
  return notBuiltYet(err);
}
int remoteServeCLI(const ArgList&, std::string_view, std::FILE*, std::FILE* err) {
  return notBuiltYet(err);
}
int remoteStatusCLI(const ArgList&, std::FILE*, std::FILE* err) { return notBuiltYet(err); }
int remoteFSCLI(const ArgList&, std::FILE*, std::FILE* err) { return notBuiltYet(err); }

base::Error applyConfiguredForwards(remote::Client&, const config::RemoteHostEntry&) {
  return base::NewError("not built yet");
}
base::Result<std::string> forwardServe(remote::Client&, const std::string&, int,
                                       const std::string&) {
  return base::Fail(base::NewError("not built yet"));
}
base::Result<std::string> fetchRemoteCLIBinary(const base::Context&, std::string_view,
                                               std::string_view, std::string_view) {
  return base::Fail(base::NewError("not built yet"));
}
base::Error openInBrowser(const std::string&) { return base::NewError("not built yet"); }

}  // namespace kestovan::cli
