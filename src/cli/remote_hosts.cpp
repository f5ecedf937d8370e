#include "cli/remote_hosts.h"

#include <cstdio>

namespace kestovan::cli {

namespace {
int notBuilt(std::FILE* err) {
  std::fputs("error: not built yet\n", err);
  return 1;
}
}  // namespace

int remoteAddCLI(const ArgList&, std::FILE*, std::FILE* err) { return notBuilt(err); }
int remoteListCLI(std::FILE*, std::FILE* err) { return notBuilt(err); }
int remoteRemoveCLI(const ArgList&, std::FILE*, std::FILE* err) { return notBuilt(err); }
int remoteImportCLI(const ArgList&, std::FILE*, std::FILE* err) { return notBuilt(err); }
int remoteTestCLI(const ArgList&, std::FILE*, std::FILE* err) { return notBuilt(err); }
int remoteForwardCLI(const ArgList&, std::FILE*, std::FILE* err) { return notBuilt(err); }

base::Error editUserConfig(const std::function<base::Error(config::Config&)>&) {
  return base::NewError("not built yet");
}

}  // namespace kestovan::cli
