// The process's libssh, loaded on first use, and the ssh_* functions the remote package calls,
// each forwarding to the loaded library. Until libssh is loaded (or when it cannot be) they fail
// the way libssh fails on a bad handle, and LoadLibssh reports why.
#include "remote/libssh_api.h"

#include <dlfcn.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <utility>

#include "remote/sshsession.h"

namespace kestovan::remote {

// X(name): every libssh function the remote package calls.
#define KESTOVAN_SSH_FUNCTIONS(X)                                                              \
  X(ssh_init)                                                                                  \
  X(ssh_new)                                                                                   \
  X(ssh_free)                                                                                  \
  X(ssh_options_set)                                                                           \
  X(ssh_set_blocking)                                                                          \
  X(ssh_connect)                                                                               \
  X(ssh_disconnect)                                                                            \
  X(ssh_get_error)                                                                             \
  X(ssh_get_error_code)                                                                        \
  X(ssh_is_connected)                                                                          \
  X(ssh_get_status)                                                                            \
  X(ssh_get_fd)                                                                                \
  X(ssh_get_poll_flags)                                                                        \
  X(ssh_get_server_publickey)                                                                  \
  X(ssh_key_free)                                                                              \
  X(ssh_key_type)                                                                              \
  X(ssh_key_type_to_char)                                                                      \
  X(ssh_pki_export_pubkey_base64)                                                                \
  X(ssh_string_free_char)                                                                      \
  X(ssh_pki_import_privkey_base64)                                                             \
  X(ssh_pki_export_privkey_to_pubkey)                                                          \
  X(ssh_userauth_none)                                                                         \
  X(ssh_userauth_publickey)                                                                    \
  X(ssh_userauth_password)                                                                     \
  X(ssh_userauth_kbdint)                                                                       \
  X(ssh_userauth_kbdint_getnprompts)                                                           \
  X(ssh_userauth_kbdint_getname)                                                               \
  X(ssh_userauth_kbdint_getinstruction)                                                        \
  X(ssh_userauth_kbdint_getprompt)                                                             \
  X(ssh_userauth_kbdint_setanswer)                                                             \
  X(ssh_userauth_list)                                                                         \
  X(ssh_userauth_agent)                                                                        \
  X(ssh_set_agent_socket)                                                                      \
  X(ssh_channel_new)                                                                           \
  X(ssh_channel_free)                                                                          \
  X(ssh_channel_open_forward)                                                                  \
  X(ssh_channel_open_session)                                                                  \
  X(ssh_channel_request_subsystem)                                                             \
  X(ssh_channel_request_exec)                                                                  \
  X(ssh_channel_write)                                                                         \
  X(ssh_channel_send_eof)                                                                      \
  X(ssh_channel_close)                                                                         \
  X(ssh_channel_is_open)                                                                       \
  X(ssh_channel_is_closed)                                                                     \
  X(ssh_channel_window_size)                                                                   \
  X(ssh_channel_read_nonblocking)                                                              \
  X(ssh_set_channel_callbacks)                                                                 \
  X(ssh_remove_channel_callbacks)                                                              \
  X(ssh_channel_listen_forward)                                                                \
  X(ssh_channel_cancel_forward)                                                                \
  X(ssh_set_message_callback)                                                                  \
  X(ssh_message_type)                                                                          \
  X(ssh_message_subtype)                                                                       \
  X(ssh_message_channel_request_open_originator)                                               \
  X(ssh_message_channel_request_open_originator_port)                                          \
  X(ssh_message_channel_request_open_destination)                                              \
  X(ssh_message_channel_request_open_destination_port)                                         \
  X(ssh_message_channel_request_open_reply_accept)                                             \
  X(ssh_message_reply_default)                                                                 \
  X(ssh_event_new)                                                                             \
  X(ssh_event_free)                                                                            \
  X(ssh_event_add_session)                                                                     \
  X(ssh_event_remove_session)                                                                  \
  X(ssh_event_dopoll)                                                                          \
  X(ssh_send_keepalive)                                                                        \
  X(ssh_set_counters)

struct LibsshTable {
#define KESTOVAN_SSH_FIELD(name) decltype(&::name) name = nullptr;
  KESTOVAN_SSH_FUNCTIONS(KESTOVAN_SSH_FIELD)
#undef KESTOVAN_SSH_FIELD
};

LibsshLibrary::LibsshLibrary(void* handle, std::unique_ptr<LibsshTable> table)
    : handle_(handle), table_(std::move(table)) {}

LibsshLibrary::~LibsshLibrary() { dlclose(handle_); }

base::Result<std::unique_ptr<LibsshLibrary>> LibsshLibrary::Open(const char* soname) {
  // Never unloaded: libssh's crypto library registers thread keys and exit handlers.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = dlerror();
    return base::Fail(
        base::Errorf("ssh: cannot load libssh ({}): {}", soname, why ? why : "unknown reason"));
  }
  auto table = std::make_unique<LibsshTable>();
#define KESTOVAN_SSH_RESOLVE(name)                                                   \
  table->name = reinterpret_cast<decltype(table->name)>(dlsym(handle, #name));       \
  if (!table->name) {                                                                \
    dlclose(handle);                                                                 \
    return base::Fail(base::Errorf("ssh: {} has no function {}", soname, #name));    \
  }
  KESTOVAN_SSH_FUNCTIONS(KESTOVAN_SSH_RESOLVE)
#undef KESTOVAN_SSH_RESOLVE
  return std::unique_ptr<LibsshLibrary>(new LibsshLibrary(handle, std::move(table)));
}

namespace {

std::atomic<bool> attempted{false};

struct Loaded {
  std::unique_ptr<LibsshLibrary> library;  // never unloaded: sessions may outlive main
  base::Error err;
};

const Loaded& loaded() {
  static const Loaded* state = [] {
    attempted = true;
    auto* s = new Loaded;
    auto lib = LibsshLibrary::Open(kLibsshLibrary);
    if (!lib) {
      s->err = lib.error();
      return s;
    }
    if ((*lib)->Table().ssh_init() != SSH_OK) {
      s->err = base::NewError("ssh: libssh failed to initialise");
      return s;
    }
    s->library = std::move(*lib);
    return s;
  }();
  return *state;
}

const LibsshTable* api() {
  const Loaded& l = loaded();
  return l.library ? &l.library->Table() : nullptr;
}

}  // namespace

base::Error LoadLibssh() { return loaded().err; }

bool LibsshLoadAttempted() { return attempted.load(); }

}  // namespace kestovan::remote

// ---- the libssh functions, forwarded ----

using kestovan::remote::api;

// Calls the loaded function, or yields `failed` when libssh is not loaded.
#define KESTOVAN_SSH_CALL(name, failed, ...) (api() ? api()->name(__VA_ARGS__) : (failed))
#define KESTOVAN_SSH_VOID(name, ...) \
  do {                               \
    if (api()) api()->name(__VA_ARGS__); \
  } while (0)

extern "C" {

// ssh_init runs once, when the library is loaded.
int ssh_init(void) { return api() ? SSH_OK : SSH_ERROR; }
ssh_session ssh_new(void) { return KESTOVAN_SSH_CALL(ssh_new, nullptr); }
void ssh_free(ssh_session s) {
  if (s) KESTOVAN_SSH_VOID(ssh_free, s);
}
int ssh_options_set(ssh_session s, enum ssh_options_e type, const void* value) {
  return KESTOVAN_SSH_CALL(ssh_options_set, SSH_ERROR, s, type, value);
}
void ssh_set_blocking(ssh_session s, int blocking) {
  KESTOVAN_SSH_VOID(ssh_set_blocking, s, blocking);
}
int ssh_connect(ssh_session s) { return KESTOVAN_SSH_CALL(ssh_connect, SSH_ERROR, s); }
void ssh_disconnect(ssh_session s) { KESTOVAN_SSH_VOID(ssh_disconnect, s); }
const char* ssh_get_error(void* error) {
  return KESTOVAN_SSH_CALL(ssh_get_error, "libssh is not loaded", error);
}
int ssh_get_error_code(void* error) {
  return KESTOVAN_SSH_CALL(ssh_get_error_code, SSH_FATAL, error);
}
int ssh_is_connected(ssh_session s) { return KESTOVAN_SSH_CALL(ssh_is_connected, 0, s); }
int ssh_get_status(ssh_session s) { return KESTOVAN_SSH_CALL(ssh_get_status, SSH_CLOSED_ERROR, s); }
socket_t ssh_get_fd(ssh_session s) { return KESTOVAN_SSH_CALL(ssh_get_fd, SSH_INVALID_SOCKET, s); }
int ssh_get_poll_flags(ssh_session s) { return KESTOVAN_SSH_CALL(ssh_get_poll_flags, 0, s); }
int ssh_get_server_publickey(ssh_session s, ssh_key* key) {
  return KESTOVAN_SSH_CALL(ssh_get_server_publickey, SSH_ERROR, s, key);
}
void ssh_key_free(ssh_key key) {
  if (key) KESTOVAN_SSH_VOID(ssh_key_free, key);
}
enum ssh_keytypes_e ssh_key_type(const ssh_key key) {
  return KESTOVAN_SSH_CALL(ssh_key_type, SSH_KEYTYPE_UNKNOWN, key);
}
const char* ssh_key_type_to_char(enum ssh_keytypes_e type) {
  return KESTOVAN_SSH_CALL(ssh_key_type_to_char, nullptr, type);
}
int ssh_pki_export_pubkey_base64(const ssh_key key, char** b64) {
  return KESTOVAN_SSH_CALL(ssh_pki_export_pubkey_base64, SSH_ERROR, key, b64);
}
void ssh_string_free_char(char* s) {
  if (s) KESTOVAN_SSH_VOID(ssh_string_free_char, s);
}
int ssh_pki_import_privkey_base64(const char* b64, const char* passphrase, ssh_auth_callback fn,
                                  void* data, ssh_key* key) {
  return KESTOVAN_SSH_CALL(ssh_pki_import_privkey_base64, SSH_ERROR, b64, passphrase, fn, data,
                           key);
}
int ssh_pki_export_privkey_to_pubkey(const ssh_key priv, ssh_key* pub) {
  return KESTOVAN_SSH_CALL(ssh_pki_export_privkey_to_pubkey, SSH_ERROR, priv, pub);
}
int ssh_userauth_none(ssh_session s, const char* user) {
  return KESTOVAN_SSH_CALL(ssh_userauth_none, SSH_AUTH_ERROR, s, user);
}
int ssh_userauth_publickey(ssh_session s, const char* user, const ssh_key key) {
  return KESTOVAN_SSH_CALL(ssh_userauth_publickey, SSH_AUTH_ERROR, s, user, key);
}
int ssh_userauth_password(ssh_session s, const char* user, const char* password) {
  return KESTOVAN_SSH_CALL(ssh_userauth_password, SSH_AUTH_ERROR, s, user, password);
}
int ssh_userauth_kbdint(ssh_session s, const char* user, const char* submethods) {
  return KESTOVAN_SSH_CALL(ssh_userauth_kbdint, SSH_AUTH_ERROR, s, user, submethods);
}
int ssh_userauth_kbdint_getnprompts(ssh_session s) {
  return KESTOVAN_SSH_CALL(ssh_userauth_kbdint_getnprompts, SSH_ERROR, s);
}
const char* ssh_userauth_kbdint_getname(ssh_session s) {
  return KESTOVAN_SSH_CALL(ssh_userauth_kbdint_getname, nullptr, s);
}
const char* ssh_userauth_kbdint_getinstruction(ssh_session s) {
  return KESTOVAN_SSH_CALL(ssh_userauth_kbdint_getinstruction, nullptr, s);
}
const char* ssh_userauth_kbdint_getprompt(ssh_session s, unsigned int i, char* echo) {
  return KESTOVAN_SSH_CALL(ssh_userauth_kbdint_getprompt, nullptr, s, i, echo);
}
int ssh_userauth_kbdint_setanswer(ssh_session s, unsigned int i, const char* answer) {
  return KESTOVAN_SSH_CALL(ssh_userauth_kbdint_setanswer, SSH_ERROR, s, i, answer);
}
int ssh_userauth_list(ssh_session s, const char* user) {
  return KESTOVAN_SSH_CALL(ssh_userauth_list, 0, s, user);
}
int ssh_userauth_agent(ssh_session s, const char* user) {
  return KESTOVAN_SSH_CALL(ssh_userauth_agent, SSH_AUTH_ERROR, s, user);
}
int ssh_set_agent_socket(ssh_session s, socket_t fd) {
  return KESTOVAN_SSH_CALL(ssh_set_agent_socket, SSH_ERROR, s, fd);
}
ssh_channel ssh_channel_new(ssh_session s) { return KESTOVAN_SSH_CALL(ssh_channel_new, nullptr, s); }
void ssh_channel_free(ssh_channel c) {
  if (c) KESTOVAN_SSH_VOID(ssh_channel_free, c);
}
int ssh_channel_open_forward(ssh_channel c, const char* host, int port, const char* src,
                             int src_port) {
  return KESTOVAN_SSH_CALL(ssh_channel_open_forward, SSH_ERROR, c, host, port, src, src_port);
}
int ssh_channel_open_session(ssh_channel c) {
  return KESTOVAN_SSH_CALL(ssh_channel_open_session, SSH_ERROR, c);
}
int ssh_channel_request_subsystem(ssh_channel c, const char* name) {
  return KESTOVAN_SSH_CALL(ssh_channel_request_subsystem, SSH_ERROR, c, name);
}
int ssh_channel_request_exec(ssh_channel c, const char* cmd) {
  return KESTOVAN_SSH_CALL(ssh_channel_request_exec, SSH_ERROR, c, cmd);
}
int ssh_channel_write(ssh_channel c, const void* data, uint32_t len) {
  return KESTOVAN_SSH_CALL(ssh_channel_write, SSH_ERROR, c, data, len);
}
int ssh_channel_send_eof(ssh_channel c) { return KESTOVAN_SSH_CALL(ssh_channel_send_eof, SSH_ERROR, c); }
int ssh_channel_close(ssh_channel c) { return KESTOVAN_SSH_CALL(ssh_channel_close, SSH_ERROR, c); }
int ssh_channel_is_open(ssh_channel c) { return KESTOVAN_SSH_CALL(ssh_channel_is_open, 0, c); }
int ssh_channel_is_closed(ssh_channel c) { return KESTOVAN_SSH_CALL(ssh_channel_is_closed, 1, c); }
uint32_t ssh_channel_window_size(ssh_channel c) {
  return KESTOVAN_SSH_CALL(ssh_channel_window_size, 0u, c);
}
int ssh_channel_read_nonblocking(ssh_channel c, void* dest, uint32_t count, int is_stderr) {
  return KESTOVAN_SSH_CALL(ssh_channel_read_nonblocking, SSH_ERROR, c, dest, count, is_stderr);
}
int ssh_set_channel_callbacks(ssh_channel c, ssh_channel_callbacks cb) {
  return KESTOVAN_SSH_CALL(ssh_set_channel_callbacks, SSH_ERROR, c, cb);
}
int ssh_remove_channel_callbacks(ssh_channel c, ssh_channel_callbacks cb) {
  return KESTOVAN_SSH_CALL(ssh_remove_channel_callbacks, SSH_ERROR, c, cb);
}
int ssh_channel_listen_forward(ssh_session s, const char* address, int port, int* bound) {
  return KESTOVAN_SSH_CALL(ssh_channel_listen_forward, SSH_ERROR, s, address, port, bound);
}
int ssh_channel_cancel_forward(ssh_session s, const char* address, int port) {
  return KESTOVAN_SSH_CALL(ssh_channel_cancel_forward, SSH_ERROR, s, address, port);
}
void ssh_set_message_callback(ssh_session s, int (*cb)(ssh_session, ssh_message, void*),
                              void* data) {
  KESTOVAN_SSH_VOID(ssh_set_message_callback, s, cb, data);
}
int ssh_message_type(ssh_message m) { return KESTOVAN_SSH_CALL(ssh_message_type, -1, m); }
int ssh_message_subtype(ssh_message m) { return KESTOVAN_SSH_CALL(ssh_message_subtype, -1, m); }
const char* ssh_message_channel_request_open_originator(ssh_message m) {
  return KESTOVAN_SSH_CALL(ssh_message_channel_request_open_originator, nullptr, m);
}
int ssh_message_channel_request_open_originator_port(ssh_message m) {
  return KESTOVAN_SSH_CALL(ssh_message_channel_request_open_originator_port, 0, m);
}
const char* ssh_message_channel_request_open_destination(ssh_message m) {
  return KESTOVAN_SSH_CALL(ssh_message_channel_request_open_destination, nullptr, m);
}
int ssh_message_channel_request_open_destination_port(ssh_message m) {
  return KESTOVAN_SSH_CALL(ssh_message_channel_request_open_destination_port, 0, m);
}
ssh_channel ssh_message_channel_request_open_reply_accept(ssh_message m) {
  return KESTOVAN_SSH_CALL(ssh_message_channel_request_open_reply_accept, nullptr, m);
}
int ssh_message_reply_default(ssh_message m) {
  return KESTOVAN_SSH_CALL(ssh_message_reply_default, SSH_ERROR, m);
}
ssh_event ssh_event_new(void) { return KESTOVAN_SSH_CALL(ssh_event_new, nullptr); }
void ssh_event_free(ssh_event e) {
  if (e) KESTOVAN_SSH_VOID(ssh_event_free, e);
}
int ssh_event_add_session(ssh_event e, ssh_session s) {
  return KESTOVAN_SSH_CALL(ssh_event_add_session, SSH_ERROR, e, s);
}
int ssh_event_remove_session(ssh_event e, ssh_session s) {
  return KESTOVAN_SSH_CALL(ssh_event_remove_session, SSH_ERROR, e, s);
}
int ssh_event_dopoll(ssh_event e, int timeout) {
  return KESTOVAN_SSH_CALL(ssh_event_dopoll, SSH_ERROR, e, timeout);
}
int ssh_send_keepalive(ssh_session s) { return KESTOVAN_SSH_CALL(ssh_send_keepalive, SSH_ERROR, s); }
void ssh_set_counters(ssh_session s, ssh_counter scounter, ssh_counter rcounter) {
  KESTOVAN_SSH_VOID(ssh_set_counters, s, scounter, rcounter);
}

}  // extern "C"
