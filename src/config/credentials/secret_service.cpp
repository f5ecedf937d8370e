#include "config/credentials/secret_service.h"

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace kestovan::config {

namespace {

// The entry points the lookup calls, resolved from the loaded library (GLib's and GIO's through
// libsecret's own dependencies).
struct SecretAPI {
  gchar* (*password_lookup_sync)(const SecretSchema*, GCancellable*, GError**, ...);
  void (*password_free)(gchar*);
  GCancellable* (*cancellable_new)();
  void (*cancellable_cancel)(GCancellable*);
  void (*object_unref)(gpointer);
  void (*error_free)(GError*);
};

template <typename F>
bool resolve(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

// Loads a library once per name and process; null when it or one of its functions is missing.
// Loaded libraries stay loaded: GLib does not support being unloaded.
const SecretAPI* loadSecretAPI(const std::string& library) {
  static std::mutex mu;
  static std::map<std::string, std::optional<SecretAPI>> loaded;
  std::lock_guard lock(mu);
  auto it = loaded.find(library);
  if (it == loaded.end()) {
    std::optional<SecretAPI> api;
    if (void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      SecretAPI a{};
      if (resolve(handle, "secret_password_lookup_sync", a.password_lookup_sync) &&
          resolve(handle, "secret_password_free", a.password_free) &&
          resolve(handle, "g_cancellable_new", a.cancellable_new) &&
          resolve(handle, "g_cancellable_cancel", a.cancellable_cancel) &&
          resolve(handle, "g_object_unref", a.object_unref) &&
          resolve(handle, "g_error_free", a.error_free)) {
        api = a;
      } else {
        ::dlclose(handle);
      }
    }
    if (!api)
      base::log::Debug("keyring: secret service library unavailable", {{"library", library}});
    it = loaded.emplace(library, api).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Any item with these two attributes, whichever schema stored it.
const SecretSchema& credentialSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.kestovan.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

}  // namespace

bool sessionBusKnown() {
  if (const char* address = ::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

SecretServiceKeyring::SecretServiceKeyring(std::string library, std::chrono::milliseconds timeout)
    : library_(std::move(library)), timeout_(timeout) {}

std::optional<std::string> SecretServiceKeyring::Lookup(std::string_view service,
                                                        std::string_view account) {
  if (!sessionBusKnown()) return std::nullopt;
  const SecretAPI* api = loadSecretAPI(library_);
  if (api == nullptr) return std::nullopt;

  const std::string svc(service), acc(account);
  GCancellable* cancellable = api->cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout_, [&] { return done; })) api->cancellable_cancel(cancellable);
  });
  GError* error = nullptr;
  gchar* secret = api->password_lookup_sync(&credentialSchema(), cancellable, &error, "service",
                                            svc.c_str(), "account", acc.c_str(), nullptr);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  api->object_unref(cancellable);

  std::optional<std::string> value;
  if (secret != nullptr) {
    value.emplace(secret);
    api->password_free(secret);
  }
  if (error != nullptr) {
    base::log::Debug(
        "keyring: lookup failed",
        {{"account", acc}, {"err", std::string(error->message ? error->message : "")}});
    api->error_free(error);
  }
  return value;
}

}  // namespace kestovan::config
