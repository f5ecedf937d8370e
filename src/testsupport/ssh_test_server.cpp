// A small SSH server for tests of password and keyboard-interactive logins, on libssh's server
// API. It listens on 127.0.0.1 on a free port (written to --port-file once it accepts), forks one
// process per connection, logs every password and answer it receives ("password:<x>",
// "answer:<x>", one a line) to --log, lets in only --user with the right password or answers, and
// serves "exec" by writing the command line and a newline back, then exit status 0.
//
//   kestovan-ssh-test-server --port-file F --host-key K --user U --password P --log L
//       [--no-password] [--question TEXT --echo yes|no]... [--answer A]...
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct Args {
  std::string port_file, host_key, user, password, log;
  bool offer_password = true;
  std::vector<std::pair<std::string, bool>> questions;
  std::vector<std::string> answers;
};

int log_fd = -1;

void Record(const std::string& kind, const char* value) {
  std::string line = kind + ":" + (value != nullptr ? value : "") + "\n";
  if (log_fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(log_fd, line.data(), line.size());
  }
}

bool Parse(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view k = argv[i];
    if (k == "--no-password") {
      a->offer_password = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (k == "--port-file") {
      a->port_file = v;
    } else if (k == "--host-key") {
      a->host_key = v;
    } else if (k == "--user") {
      a->user = v;
    } else if (k == "--password") {
      a->password = v;
    } else if (k == "--log") {
      a->log = v;
    } else if (k == "--question") {
      a->questions.emplace_back(v, false);
    } else if (k == "--echo") {
      if (a->questions.empty()) return false;
      a->questions.back().second = v == "yes";
    } else if (k == "--answer") {
      a->answers.push_back(v);
    } else {
      return false;
    }
  }
  return !a->port_file.empty() && !a->host_key.empty() && !a->user.empty();
}

bool AnswersRight(ssh_session session, const Args& a) {
  const int n = ssh_userauth_kbdint_getnanswers(session);
  bool ok = n == static_cast<int>(a.questions.size());
  for (int i = 0; i < n; ++i) {
    const char* got = ssh_userauth_kbdint_getanswer(session, static_cast<unsigned>(i));
    Record("answer", got);
    const std::string& want =
        static_cast<size_t>(i) < a.answers.size() ? a.answers[static_cast<size_t>(i)] : a.password;
    if (got == nullptr || want != got) ok = false;
  }
  return ok;
}

bool Authenticate(ssh_session session, const Args& a) {
  int methods = 0;
  if (a.offer_password) methods |= SSH_AUTH_METHOD_PASSWORD;
  if (!a.questions.empty()) methods |= SSH_AUTH_METHOD_INTERACTIVE;
  ssh_set_auth_methods(session, methods);
  // An info response carries no user name: the one of the request that asked is kept.
  std::string kbdint_user;
  while (ssh_message msg = ssh_message_get(session)) {
    bool done = false;
    if (ssh_message_type(msg) != SSH_REQUEST_AUTH) {
      ssh_message_reply_default(msg);
    } else {
      const char* user = ssh_message_auth_user(msg);
      const int sub = ssh_message_subtype(msg);
      const bool response =
          sub == SSH_AUTH_METHOD_INTERACTIVE && ssh_message_auth_kbdint_is_response(msg) != 0;
      const bool right_user = response ? kbdint_user == a.user : user != nullptr && a.user == user;
      if (sub == SSH_AUTH_METHOD_PASSWORD && a.offer_password) {
        // The message API is libssh's simplest server interface; its password getter is marked
        // deprecated in favour of callbacks, which a one-connection test tool does not need.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const char* pw = ssh_message_auth_password(msg);
#pragma GCC diagnostic pop
        Record("password", pw);
        if (right_user && pw != nullptr && a.password == pw) {
          ssh_message_auth_reply_success(msg, 0);
          done = true;
        } else {
          ssh_message_reply_default(msg);
        }
      } else if (sub == SSH_AUTH_METHOD_INTERACTIVE && !a.questions.empty()) {
        if (!response) {
          kbdint_user = user != nullptr ? user : "";
          std::vector<const char*> prompts;
          std::vector<char> echo;
          for (const auto& [text, e] : a.questions) {
            prompts.push_back(text.c_str());
            echo.push_back(e ? 1 : 0);
          }
          ssh_message_auth_interactive_request(msg, "", "", static_cast<unsigned>(prompts.size()),
                                               prompts.data(), echo.data());
        } else if (AnswersRight(session, a) && right_user) {
          ssh_message_auth_reply_success(msg, 0);
          done = true;
        } else {
          ssh_message_reply_default(msg);
        }
      } else {
        ssh_message_reply_default(msg);
      }
    }
    ssh_message_free(msg);
    if (done) return true;
  }
  return false;
}

void Serve(ssh_session session) {
  std::vector<ssh_channel> channels;
  while (ssh_message msg = ssh_message_get(session)) {
    const int type = ssh_message_type(msg);
    const int sub = ssh_message_subtype(msg);
    if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION) {
      if (ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg)) {
        channels.push_back(ch);
      }
    } else if (type == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_EXEC) {
      ssh_channel ch = ssh_message_channel_request_channel(msg);
      const char* cmd = ssh_message_channel_request_command(msg);
      const std::string out = std::string(cmd != nullptr ? cmd : "") + "\n";
      ssh_message_channel_request_reply_success(msg);
      ssh_channel_write(ch, out.data(), static_cast<uint32_t>(out.size()));
      ssh_channel_request_send_exit_status(ch, 0);
      ssh_channel_send_eof(ch);
      ssh_channel_close(ch);
    } else if (type == SSH_REQUEST_CHANNEL &&
               (sub == SSH_CHANNEL_REQUEST_PTY || sub == SSH_CHANNEL_REQUEST_ENV)) {
      ssh_message_channel_request_reply_success(msg);
    } else {
      ssh_message_reply_default(msg);
    }
    ssh_message_free(msg);
  }
  for (ssh_channel ch : channels) ssh_channel_free(ch);
}

int HandleConnection(ssh_bind bind, int fd, const Args& a) {
  ssh_session session = ssh_new();
  if (session == nullptr) return 1;
  int rc = 1;
  if (ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
    std::fprintf(stderr, "accept: %s\n", ssh_get_error(bind));
  } else if (ssh_handle_key_exchange(session) != SSH_OK) {
    std::fprintf(stderr, "key exchange: %s\n", ssh_get_error(session));
  } else if (!Authenticate(session, a)) {
    std::fprintf(stderr, "not authenticated\n");
  } else {
    Serve(session);
    rc = 0;
  }
  ssh_disconnect(session);
  ssh_free(session);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!Parse(argc, argv, &a)) {
    std::fprintf(stderr,
                 "usage: %s --port-file F --host-key K --user U --password P --log L "
                 "[--no-password] [--question TEXT --echo yes|no]... [--answer A]...\n",
                 argv[0]);
    return 2;
  }
  if (!a.log.empty()) {
    log_fd = ::open(a.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      std::perror("open log");
      return 1;
    }
  }
  ::signal(SIGCHLD, SIG_IGN);  // connection processes are reaped by the system
  ::signal(SIGPIPE, SIG_IGN);

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 64) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen on 127.0.0.1");
    return 1;
  }

  ssh_init();
  ssh_bind bind = ssh_bind_new();
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, a.host_key.c_str()) != SSH_OK) {
    std::fprintf(stderr, "host key: %s\n", ssh_get_error(bind));
    return 1;
  }

  // The port file appears whole (written aside, then renamed) and ends with a newline.
  const std::string tmp = a.port_file + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%d\n", ntohs(addr.sin_port));
    std::fclose(f);
  }
  if (std::rename(tmp.c_str(), a.port_file.c_str()) != 0) {
    std::perror("port file");
    return 1;
  }

  for (;;) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("accept");
      return 1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(lfd);
      const int rc = HandleConnection(bind, fd, a);
      ::_exit(rc);
    }
    ::close(fd);
  }
}
