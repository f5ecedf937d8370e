// libcurl is loaded when the first transfer needs it, not when the program starts: a program that
// never goes on the network (or only prints its version) does not pay for mapping and relocating
// libcurl and the dozen libraries it depends on. netclient defines the libcurl functions it calls
// (curl_easy_setopt, curl_multi_poll, ...) itself; each forwards through a table of function
// pointers that CurlLibrary resolves with dlopen/dlsym, once per process.
#pragma once

#include <memory>

#include "base/error.h"

namespace kestovan::netclient {

// The shared library the process loads libcurl from.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlTable;

// One loaded copy of libcurl and its resolved entry points; unloaded when destroyed.
class CurlLibrary {
 public:
  // Loads soname and resolves every function netclient calls. Fails naming the library and the
  // loader's reason, or the first missing function.
  static base::Result<std::unique_ptr<CurlLibrary>> Open(const char* soname);
  ~CurlLibrary();
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  const CurlTable& Table() const { return *table_; }

 private:
  CurlLibrary(void* handle, std::unique_ptr<CurlTable> table);
  void* handle_;
  std::unique_ptr<CurlTable> table_;
};

// Loads the process's libcurl (kCurlLibrary) on first use, thread-safe; later calls return the
// first outcome. No error once loaded.
base::Error LoadCurl();

// LoadCurl, then curl_global_init once per process: what a transfer needs before it starts.
base::Error InitCurl();

}  // namespace kestovan::netclient
