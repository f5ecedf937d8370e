// The process's libcurl, loaded on first use, and the curl_* functions netclient calls, each
// forwarding to the loaded library. Until libcurl is loaded (or when it cannot be), they fail
// the way libcurl fails on a bad handle, and LoadCurl reports why.
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would hide the definitions below
#include "netclient/curl_api.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace kestovan::netclient {

// X(name): every libcurl function netclient calls.
#define KESTOVAN_CURL_FUNCTIONS(X)                                                      \
  X(curl_global_init)                                                                   \
  X(curl_free)                                                                          \
  X(curl_slist_append)                                                                  \
  X(curl_slist_free_all)                                                                \
  X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo)       \
      X(curl_easy_pause) X(curl_easy_strerror) X(curl_multi_init) X(curl_multi_cleanup) \
          X(curl_multi_setopt) X(curl_multi_add_handle) X(curl_multi_remove_handle)     \
              X(curl_multi_perform) X(curl_multi_info_read) X(curl_multi_poll)          \
                  X(curl_multi_wakeup) X(curl_url) X(curl_url_cleanup) X(curl_url_set)  \
                      X(curl_url_get) X(curl_url_strerror)

struct CurlTable {
#define KESTOVAN_CURL_FIELD(name) decltype(&::name) name = nullptr;
  KESTOVAN_CURL_FUNCTIONS(KESTOVAN_CURL_FIELD)
#undef KESTOVAN_CURL_FIELD
};

CurlLibrary::CurlLibrary(void* handle, std::unique_ptr<CurlTable> table)
    : handle_(handle), table_(std::move(table)) {}

CurlLibrary::~CurlLibrary() { dlclose(handle_); }

base::Result<std::unique_ptr<CurlLibrary>> CurlLibrary::Open(const char* soname) {
  // Never unloaded, even when closed: libcurl's dependencies (TLS, Kerberos, LDAP) register
  // thread keys and exit handlers that would point into unmapped code.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = dlerror();
    return base::Fail(base::Errorf("netclient: cannot load libcurl ({}): {}", soname,
                                   why ? why : "unknown reason"));
  }
  auto table = std::make_unique<CurlTable>();
#define KESTOVAN_CURL_RESOLVE(name)                                                     \
  table->name = reinterpret_cast<decltype(table->name)>(dlsym(handle, #name));          \
  if (!table->name) {                                                                   \
    dlclose(handle);                                                                    \
    return base::Fail(base::Errorf("netclient: {} has no function {}", soname, #name)); \
  }
  KESTOVAN_CURL_FUNCTIONS(KESTOVAN_CURL_RESOLVE)
#undef KESTOVAN_CURL_RESOLVE
  return std::unique_ptr<CurlLibrary>(new CurlLibrary(handle, std::move(table)));
}

namespace {

struct Loaded {
  std::unique_ptr<CurlLibrary> library;  // never unloaded: transports may outlive main
  base::Error err;
};

const Loaded& loaded() {
  static const Loaded* state = [] {
    auto* s = new Loaded;
    auto lib = CurlLibrary::Open(kCurlLibrary);
    if (lib) {
      s->library = std::move(*lib);
    } else {
      s->err = lib.error();
    }
    return s;
  }();
  return *state;
}

// The loaded table, or null when libcurl could not be loaded.
const CurlTable* api() {
  const Loaded& l = loaded();
  return l.library ? &l.library->Table() : nullptr;
}

}  // namespace

base::Error LoadCurl() { return loaded().err; }

base::Error InitCurl() {
  if (auto err = LoadCurl()) return err;
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return {};
}

}  // namespace kestovan::netclient

// ---- the libcurl functions, forwarded ----

using kestovan::netclient::api;

// Calls the loaded function, or yields `failed` when libcurl is not loaded.
#define KESTOVAN_CURL_CALL(name, failed, ...) (api() ? api()->name(__VA_ARGS__) : (failed))

// The variadic setters take one argument whose type the option number's range names
// (CURLOPTTYPE_*, which the CURLMOPT_* numbers share); it is read as that type and passed on to
// setter. A callback travels as a generic function pointer, as libcurl reads it back.
template <typename Code, typename Handle, typename Option>
Code forwardOption(Code (*setter)(Handle*, Option, ...), Code failed, Handle* h, Option option,
                   va_list ap) {
  if (!setter) return failed;
  if (option < CURLOPTTYPE_OBJECTPOINT) return setter(h, option, va_arg(ap, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return setter(h, option, va_arg(ap, void*));
  if (option < CURLOPTTYPE_OFF_T) return setter(h, option, va_arg(ap, void (*)()));
  if (option < CURLOPTTYPE_BLOB) return setter(h, option, va_arg(ap, curl_off_t));
  return setter(h, option, va_arg(ap, void*));
}

// curl.h fixes the signatures: the argument list starts after an enum (CURLoption, CURLINFO,
// CURLMoption), as in libcurl's own definitions, which read it the same way.
#pragma GCC diagnostic ignored "-Wvarargs"

extern "C" {

CURLcode curl_global_init(long flags) {
  return KESTOVAN_CURL_CALL(curl_global_init, CURLE_FAILED_INIT, flags);
}
void curl_free(void* p) {
  if (p) KESTOVAN_CURL_CALL(curl_free, void(), p);
}
curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return KESTOVAN_CURL_CALL(curl_slist_append, nullptr, list, s);
}
void curl_slist_free_all(curl_slist* list) {
  if (list) KESTOVAN_CURL_CALL(curl_slist_free_all, void(), list);
}
CURL* curl_easy_init() { return KESTOVAN_CURL_CALL(curl_easy_init, nullptr); }
void curl_easy_cleanup(CURL* h) {
  if (h) KESTOVAN_CURL_CALL(curl_easy_cleanup, void(), h);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc =
      forwardOption(api() ? api()->curl_easy_setopt : nullptr, CURLE_FAILED_INIT, h, option, ap);
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // every CURLINFO_* takes a pointer to its result
  va_end(ap);
  return KESTOVAN_CURL_CALL(curl_easy_getinfo, CURLE_FAILED_INIT, h, info, out);
}

CURLcode curl_easy_pause(CURL* h, int bitmask) {
  return KESTOVAN_CURL_CALL(curl_easy_pause, CURLE_FAILED_INIT, h, bitmask);
}
const char* curl_easy_strerror(CURLcode code) {
  return KESTOVAN_CURL_CALL(curl_easy_strerror, "libcurl is not loaded", code);
}

CURLM* curl_multi_init() { return KESTOVAN_CURL_CALL(curl_multi_init, nullptr); }
CURLMcode curl_multi_cleanup(CURLM* m) {
  return KESTOVAN_CURL_CALL(curl_multi_cleanup, CURLM_BAD_HANDLE, m);
}
CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLMcode rc =
      forwardOption(api() ? api()->curl_multi_setopt : nullptr, CURLM_BAD_HANDLE, m, option, ap);
  va_end(ap);
  return rc;
}
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return KESTOVAN_CURL_CALL(curl_multi_add_handle, CURLM_BAD_HANDLE, m, h);
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return KESTOVAN_CURL_CALL(curl_multi_remove_handle, CURLM_BAD_HANDLE, m, h);
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return KESTOVAN_CURL_CALL(curl_multi_perform, CURLM_BAD_HANDLE, m, running);
}
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return KESTOVAN_CURL_CALL(curl_multi_info_read, nullptr, m, left);
}
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd fds[], unsigned int n, int timeout_ms, int* ret) {
  return KESTOVAN_CURL_CALL(curl_multi_poll, CURLM_BAD_HANDLE, m, fds, n, timeout_ms, ret);
}
CURLMcode curl_multi_wakeup(CURLM* m) {
  return KESTOVAN_CURL_CALL(curl_multi_wakeup, CURLM_BAD_HANDLE, m);
}

CURLU* curl_url() { return KESTOVAN_CURL_CALL(curl_url, nullptr); }
void curl_url_cleanup(CURLU* u) {
  if (u) KESTOVAN_CURL_CALL(curl_url_cleanup, void(), u);
}
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return KESTOVAN_CURL_CALL(curl_url_set, CURLUE_BAD_HANDLE, u, what, part, flags);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return KESTOVAN_CURL_CALL(curl_url_get, CURLUE_BAD_HANDLE, u, what, part, flags);
}
const char* curl_url_strerror(CURLUcode code) {
  return KESTOVAN_CURL_CALL(curl_url_strerror, "libcurl is not loaded", code);
}

}  // extern "C"
