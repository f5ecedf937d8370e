// libssh is loaded when the first SSH loop starts, not when the program does: a program that
// never reaches a remote host (or only prints its version) maps none of it. The remote package
// defines the ssh_* functions it calls itself; each forwards through a table of function pointers
// that LibsshLibrary resolves with dlopen/dlsym, once per process.
#pragma once

#include <memory>

#include "base/error.h"

namespace kestovan::remote {

struct LibsshTable;

// One loaded copy of libssh and its resolved entry points.
class LibsshLibrary {
 public:
  // Loads soname and resolves every function the remote package calls. Fails naming the library
  // and the loader's reason, or the first missing function.
  static base::Result<std::unique_ptr<LibsshLibrary>> Open(const char* soname);
  ~LibsshLibrary();
  LibsshLibrary(const LibsshLibrary&) = delete;
  LibsshLibrary& operator=(const LibsshLibrary&) = delete;

  const LibsshTable& Table() const { return *table_; }

 private:
  LibsshLibrary(void* handle, std::unique_ptr<LibsshTable> table);
  void* handle_;
  std::unique_ptr<LibsshTable> table_;
};

// Whether this process has tried to load libssh yet (LoadLibssh or the first ssh_* call).
bool LibsshLoadAttempted();

}  // namespace kestovan::remote
