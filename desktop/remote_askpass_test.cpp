/*
 * Exercises the ask-pass broker and the helper mode over real loopback connections, together with
 * the prompt classifier, the prompt cleaner and the reader of the helper's environment. A
 * BrokerFixture starts a broker whose handler records each prompt in a Recorder and returns an
 * answer the test can replace, then reads the broker's own environment entries back as the helper
 * would. Tests reach the broker through the whole helper mode, through a single exchange with a
 * chosen token, or with handmade bytes on a socket. The handler runs on the broker's tasks, so a
 * test installs its answer before the first request and shares state with it through locks,
 * atomics or promises.
 */
#include "desktop/remote_askpass.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "fileutil/fd.h"
#include "remote/forward/tcp.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// The map is captured by value, so the lookup stays valid after env is gone and does not see later
// changes to it. A missing name gives nullopt while a name set to "" gives an empty string, which
// lets the tests tell the two apart.
std::function<std::optional<std::string>(const std::string&)> lookupIn(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The cast drops the part below a millisecond, so a deadline compared with its environment text
// has to go through this same conversion.
int64_t unixMillis(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The prompts the handler saw, and what it answers.
struct Recorder {
  // Guards prompts, which the broker's connection task appends to while the test thread may be
  // counting. The answer field is outside the lock.
  std::mutex mu;
  std::vector<RemoteAskPassPrompt> prompts;
  // Accepts each prompt with "s3cret" unless a test puts its own function here.
  std::function<base::Result<RemoteAskPassAnswer>(const base::Context&, const RemoteAskPassPrompt&)>
      answer = [](const base::Context&, const RemoteAskPassPrompt&) {
        return base::Result<RemoteAskPassAnswer>(RemoteAskPassAnswer{true, "s3cret"});
      };

  // The returned function keeps a pointer to this Recorder, so the Recorder must stay in place
  // until the broker has stopped.
  RemoteAskPassHandler Handler() {
    return [this](const base::Context& ctx, const RemoteAskPassPrompt& p) {
      {
        // The lock ends before answer runs. Some answers block until the test lets them go, and
        // Calls() would hang with them if mu were still held.
        std::lock_guard lock(mu);
        prompts.push_back(p);
      }
      return answer(ctx, p);
    };
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return prompts.size();
  }
};

// A broker started for the test, and the helper's view of it.
struct BrokerFixture {
  // Declared before broker so that it is destroyed after it: the broker's destructor waits for
  // connection tasks that may still be using this recorder.
  Recorder rec;
  std::shared_ptr<RemoteAskPassBroker> broker;
  Env env;
  RemoteAskPassHelperConfig cfg;

  // Failures throw because a constructor cannot use the ASSERT macros, which return from the
  // enclosing function. The 60 s lifetime is an upper bound; a parent that ends earlier shortens
  // it.
  explicit BrokerFixture(const base::Context& parent = base::Background()) {
    auto b = StartRemoteAskPassBroker(parent, 60s, rec.Handler());
    if (!b) throw std::runtime_error(b.error().Message());
    broker = *b;
    auto entries = broker->SSHEnvironment("/usr/bin/kestovan-desktop");
    if (!entries) throw std::runtime_error(entries.error().Message());
    for (const std::string& e : *entries) {
      // Splits at the first '=', so a value that holds one itself would stay whole.
      const size_t eq = e.find('=');
      env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    // cfg comes from the same environment that Helper uses, so Helper and Exchange address the
    // same broker with the same key.
    auto c = remoteAskPassHelperConfig(lookupIn(env));
    if (!c) throw std::runtime_error(c.error().Message());
    cfg = *c;
  }

  // What the helper mode prints for prompt (nullopt when it exits 1), checking it prints nothing
  // on failure.
  std::optional<std::string> Helper(const std::string& prompt) {
    std::string out;
    // The prompt is the sole argument, as OpenSSH passes it. The writer collects into out and
    // reports success, so an exit code of 1 cannot stem from a failed write.
    auto outcome = RunRemoteAskPassHelper(base::Background(), {prompt}, lookupIn(env),
                                          [&out](std::string_view s) {
                                            out.append(s);
                                            return base::Error();
                                          });
    EXPECT_TRUE(outcome.Applied);
    if (outcome.ExitCode != 0) {
      EXPECT_EQ(outcome.ExitCode, 1);
      EXPECT_EQ(out, "");
      return std::nullopt;
    }
    return out;
  }

  // Lets the test pick the token, which replay checks need, and returns the error text that the
  // helper mode hides behind exit code 1.
  base::Result<std::string> Exchange(const std::string& prompt, const std::string& token) {
    return remoteAskPassExchangeWithToken(base::Background(), cfg, prompt, token);
  }
};

// Each request needs a token of its own, because the broker refuses one it has already recorded.
std::string freshToken() { return base::RandomBytes(32).value(); }

// Sends one raw line to the broker and returns everything it sent back before closing.
std::string rawExchange(const std::string& endpoint, const std::string& line) {
  // A failed dial returns visible text instead of "", so a test that expects a silent drop cannot
  // pass merely because no broker was listening.
  auto fd = remote::forward::DialTCP(base::Background(), endpoint);
  if (!fd) return "<dial failed: " + fd.error().Message() + ">";
  (void)::send(fd->get(), line.data(), line.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // Reads until recv gives 0 (the broker closed) or an error such as a reset; either way the bytes
  // received so far are the result.
  while (true) {
    const ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(RemoteAskPassPrompt, ClassifiesOpenSSHPrompts) {
  struct Case {
    std::string prompt;
    RemoteAskPassPromptKind kind;
  };
  // Several rows fit more than one kind and so pin the order of the checks: "One-time password
  // (OATH)" holds the word password but must come out as a verification code. The upper-case row
  // shows that case does not matter, and text without a known phrase, the empty prompt included,
  // falls back to authentication.
  const std::vector<Case> cases = {
      {"The authenticity of host 'devbox (10.0.0.5)' can't be established.\nED25519 key "
       "fingerprint is SHA256:abc.\nAre you sure you want to continue connecting "
       "(yes/no/[fingerprint])?",
       kAskPassHostKeyConfirm},
      {"Are you sure you want to continue connecting (yes/no)?", kAskPassHostKeyConfirm},
      {"@@@@\nWARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!\n@@@@", kAskPassHostKeyChanged},
      {"WARNING: POSSIBLE DNS SPOOFING DETECTED!", kAskPassHostKeyChanged},
      {"Host key verification failed.", kAskPassHostKeyChanged},
      // A changed key report that also asks to continue is still a changed key.
      {"Offending ECDSA key in /home/dev/.ssh/known_hosts:3\nAre you sure you want to continue "
       "connecting?",
       kAskPassHostKeyChanged},
      {"Enter passphrase for key 'C:/Users/dev/.ssh/id_ed25519':", kAskPassKeyPassphrase},
      {"Enter passphrase for /home/dev/.ssh/id_rsa:", kAskPassKeyPassphrase},
      {"Verification code:", kAskPassVerificationCode},
      {"One-time password (OATH) for 'dev':", kAskPassVerificationCode},
      {"OTP:", kAskPassVerificationCode},
      {"Authentication code: ", kAskPassVerificationCode},
      {"dev@devbox's password:", kAskPassPassword},
      {"DEV@DEVBOX'S PASSWORD:", kAskPassPassword},
      {"Response:", kAskPassAuthentication},
      {"", kAskPassAuthentication},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyRemoteAskPassPrompt(c.prompt), c.kind) << c.prompt;
  }
}

TEST(RemoteAskPassPrompt, CleansEscapesBreaksAndLength) {
  struct Case {
    std::string name;
    std::string in;
    size_t limit;
    std::string want;
  };
  // The limit counts bytes kept before the dots: "abcdefgh" at 5 gives "abcde...", 8 bytes in all,
  // while "abcde" at 5 gets no dots. At 3 the cut in "ab\xc3\xa9" would split the two-byte
  // character, so it moves back to 2. In "one \n  two" the break adds no blank beside the one
  // before it, and the two after it are copied, which makes three. Some literals are split because
  // a hex escape swallows every hex digit that follows: "\x1b" joined to "cb" would be one number.
  const std::vector<Case> cases = {
      {"colour", "\x1b[1;31mdev@devbox's\x1b[0m password:", 100, "dev@devbox's password:"},
      {"osc bel", "\x1b]0;title\apass:", 100, "pass:"},
      {"osc st", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\ done", 100, "link done"},
      {"two-byte escape",
       "a\x1b"
       "cb",
       100, "ab"},
      {"esc at end", "abc\x1b", 100, "abc"},
      {"unfinished csi", "abc\x1b[12", 100, "abc"},
      {"break runs", "one\r\n\r\n\ttwo\nthree", 100, "one two three"},
      {"blank then break", "one \n\ttwo", 100, "one two"},
      {"copied blanks stay", "one \n  two", 100, "one   two"},
      {"leading breaks", "\n\n  x  \n", 100, "x"},
      {"controls dropped", std::string("a\x01\x7f") + "\xc2\x85" + "b", 100, "ab"},
      {"invalid utf-8 dropped",
       "caf\xc3 \xff\xfe"
       "ok \xc3\xa9",
       100, "caf ok \xc3\xa9"},
      {"limit", "abcdefgh", 5, "abcde..."},
      {"limit on a character",
       "ab\xc3\xa9"
       "cd",
       3, "ab..."},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"nbsp trimmed", "\xc2\xa0hi\xc2\xa0", 100, "hi"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeRemoteAskPassPromptLimit(c.in, c.limit), c.want) << c.name;
  }
}

TEST(RemoteAskPassHelper, AppliesOnlyWithTheExactFlag) {
  // Near misses of "1", including an unset variable, a trailing blank and a leading zero. In each
  // case the program must start as the normal desktop.
  for (std::optional<std::string> flag :
       {std::optional<std::string>(), std::optional<std::string>("true"),
        std::optional<std::string>(""), std::optional<std::string>("1 "),
        std::optional<std::string>("01")}) {
    Env env;
    if (flag) env[std::string(kAskPassEnvFlag)] = *flag;
    bool wrote = false;
    auto outcome = RunRemoteAskPassHelper(base::Background(), {"Password:"}, lookupIn(env),
                                          [&wrote](std::string_view) {
                                            // A flag rather than collected text, so that even a
                                            // write of nothing would be noticed.
                                            wrote = true;
                                            return base::Error();
                                          });
    EXPECT_FALSE(outcome.Applied) << flag.value_or("<unset>");
    EXPECT_FALSE(wrote);
  }
  // With a null lookup the flag counts as unset. Calling an empty std::function would throw
  // std::bad_function_call, so this also shows that neither function is called.
  EXPECT_FALSE(RunRemoteAskPassHelper(base::Background(), {"x"}, nullptr, nullptr).Applied);
}

TEST(RemoteAskPassHelper, RefusesBadCapabilities) {
  // 32 bytes become 43 base64 characters without padding. The "padded key" row below holds the
  // same bytes with a trailing '=', and that alone gets it refused.
  const std::string key = base::Base64RawURLEncode(std::string(32, 'k'));
  const std::string future = std::to_string(unixMillis(base::RealClock().Now() + 1h));
  const std::string past = std::to_string(unixMillis(base::RealClock().Now() - 1s));
  struct Case {
    std::string name;
    // The variables this row overrides; those it leaves out keep the good values set in the loop.
    Env change;
    std::string want;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"good", {}, ""},
      {"127.0.0.2", {{std::string(kAskPassEnvEndpoint), "127.0.0.2:4000"}}, ""},
      {"v4-mapped", {{std::string(kAskPassEnvEndpoint), "[::ffff:127.0.0.1]:4000"}}, ""},
      {"no key", {{std::string(kAskPassEnvKey), ""}}, "invalid AskPass capability"},
      {"short key",
       {{std::string(kAskPassEnvKey), base::Base64RawURLEncode(std::string(31, 'k'))}},
       "invalid AskPass capability"},
      {"padded key",
       {{std::string(kAskPassEnvKey), base::Base64Encode(std::string(32, 'k'))}},
       "invalid AskPass capability"},
      {"no port", {{std::string(kAskPassEnvEndpoint), "127.0.0.1"}}, "invalid AskPass endpoint"},
      {"empty port",
       {{std::string(kAskPassEnvEndpoint), "127.0.0.1:"}},
       "invalid AskPass endpoint"},
      {"ipv6 loopback",
       {{std::string(kAskPassEnvEndpoint), "[::1]:4000"}},
       "AskPass endpoint is not IPv4 loopback"},
      {"lan address",
       {{std::string(kAskPassEnvEndpoint), "10.0.0.5:4000"}},
       "AskPass endpoint is not IPv4 loopback"},
      {"name",
       {{std::string(kAskPassEnvEndpoint), "localhost:4000"}},
       "AskPass endpoint is not IPv4 loopback"},
      {"no deadline", {{std::string(kAskPassEnvDeadline), ""}}, "invalid AskPass deadline"},
      {"deadline text", {{std::string(kAskPassEnvDeadline), "soon"}}, "invalid AskPass deadline"},
      {"deadline overflow",
       {{std::string(kAskPassEnvDeadline), "99999999999999999999"}},
       "invalid AskPass deadline"},
      {"expired", {{std::string(kAskPassEnvDeadline), past}}, "AskPass capability expired"},
  };
  for (const Case& c : cases) {
    Env env = {{std::string(kAskPassEnvFlag), "1"},
               {std::string(kAskPassEnvKey), key},
               {std::string(kAskPassEnvEndpoint), "127.0.0.1:4000"},
               {std::string(kAskPassEnvDeadline), future}};
    for (const auto& [k, v] : c.change) env[k] = v;
    auto cfg = remoteAskPassHelperConfig(lookupIn(env));
    if (c.want.empty()) {
      ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Message();
      EXPECT_EQ(cfg->Key, std::string(32, 'k'));
      EXPECT_EQ(cfg->DialAddress.substr(0, 4), "127.") << c.name;
      // Accepted rows stop here, since the helper mode would go on to dial port 4000, where this
      // test has no listener.
      continue;
    }
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().Message(), c.want) << c.name;
    // The helper mode applies and exits 1 without a word.
    std::string out;
    // The same environment now goes through the helper mode, where the reason seen above must
    // shrink to exit code 1.
    auto outcome = RunRemoteAskPassHelper(base::Background(), {"Password:"}, lookupIn(env),
                                          [&out](std::string_view s) {
                                            out.append(s);
                                            return base::Error();
                                          });
    EXPECT_TRUE(outcome.Applied) << c.name;
    EXPECT_EQ(outcome.ExitCode, 1) << c.name;
    EXPECT_EQ(out, "") << c.name;
  }
}

TEST(RemoteAskPassBroker, StartRefusesBadArguments) {
  Recorder rec;
  auto zero = StartRemoteAskPassBroker(base::Background(), 0s, rec.Handler());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "AskPass lifetime must be positive");
  auto negative = StartRemoteAskPassBroker(base::Background(), -1s, rec.Handler());
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(), "AskPass lifetime must be positive");
  // nullptr turns into an empty RemoteAskPassHandler, which has to be caught at the start and not
  // when the first prompt calls it.
  auto none = StartRemoteAskPassBroker(base::Background(), 1s, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "AskPass handler is required");
}

TEST(RemoteAskPassBroker, EnvironmentNamesTheBroker) {
  // 30 s is shorter than the 60 s the fixture asks for, so the parent's deadline must win.
  auto [parent, cancel] = base::WithTimeout(base::Background(), 30s);
  BrokerFixture f(parent);
  // The parent's earlier deadline bounds the broker's life.
  EXPECT_EQ(f.broker->Deadline(), parent.Deadline().value());
  auto entries = f.broker->SSHEnvironment("/opt/kestovan/kestovan-desktop");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 6u);
  EXPECT_EQ((*entries)[0], "SSH_ASKPASS=/opt/kestovan/kestovan-desktop");
  EXPECT_EQ((*entries)[1], "SSH_ASKPASS_REQUIRE=force");
  EXPECT_EQ((*entries)[2], "KESTOVAN_REMOTE_ASKPASS=1");
  EXPECT_EQ((*entries)[3], "KESTOVAN_REMOTE_ASKPASS_ENDPOINT=" + f.broker->Endpoint());
  EXPECT_TRUE((*entries)[3].starts_with("KESTOVAN_REMOTE_ASKPASS_ENDPOINT=127.0.0.1:"));
  EXPECT_TRUE((*entries)[4].starts_with("KESTOVAN_REMOTE_ASKPASS_KEY="));
  // The key is 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters without
  // padding.
  EXPECT_EQ((*entries)[4].size(), std::string("KESTOVAN_REMOTE_ASKPASS_KEY=").size() + 43);
  EXPECT_EQ((*entries)[5], "KESTOVAN_REMOTE_ASKPASS_DEADLINE_UNIX_MS=" +
                               std::to_string(unixMillis(f.broker->Deadline())));

  // A relative path, an empty one, and an absolute one with a zero byte inside. The last needs its
  // length of 8 spelled out, or the view would end at the zero byte as plain "/opt/k".
  for (std::string_view bad : {std::string_view("kestovan-desktop"), std::string_view(""),
                               std::string_view("/opt/k\0x", 8)}) {
    auto refused = f.broker->SSHEnvironment(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "AskPass helper path must be absolute");
  }

  // Once the parent ends, the broker has expired: no environment, no connection.
  cancel();
  auto expired = f.broker->SSHEnvironment("/opt/kestovan/kestovan-desktop");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "AskPass broker has expired");
  // cfg still holds a deadline well ahead, so the failure has to come from the broker being gone
  // and not from the helper's own expiry check.
  auto late = f.Exchange("Password:", freshToken());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "AskPass broker unavailable");
  EXPECT_EQ(f.rec.Calls(), 0u);
}

TEST(RemoteAskPassBroker, AnswersThroughTheHelper) {
  BrokerFixture f;
  // The final line feed is added by the helper mode; the answer itself is "s3cret".
  EXPECT_EQ(f.Helper("dev@devbox's password:"), "s3cret\n");
  ASSERT_EQ(f.rec.Calls(), 1u);
  EXPECT_EQ(f.rec.prompts[0].Kind, kAskPassPassword);
  EXPECT_EQ(f.rec.prompts[0].Message, "dev@devbox's password:");
  EXPECT_EQ(f.rec.prompts[0].HostLabel, "");

  // The handler gets the prompt without its escapes and with single blanks for its breaks.
  EXPECT_EQ(f.Helper("\x1b[33mEnter passphrase\r\n\r\nfor key 'id_ed25519':\x1b[0m"), "s3cret\n");
  // prompts is read without mu from here on: the handler appends before its answer reaches Helper,
  // and no other request is under way.
  EXPECT_EQ(f.rec.prompts[1].Kind, kAskPassKeyPassphrase);
  EXPECT_EQ(f.rec.prompts[1].Message, "Enter passphrase for key 'id_ed25519':");

  // A prompt that is not UTF-8 still authenticates (the bad byte travels as U+FFFD).
  EXPECT_EQ(f.Helper("password for d\xfcv\xff:"), "s3cret\n");
  EXPECT_EQ(f.rec.prompts[2].Kind, kAskPassPassword);
}

TEST(RemoteAskPassBroker, AnswerRules) {
  struct Case {
    std::string name;
    std::string prompt;
    // A Result rather than a plain answer, so that a row can also make the handler fail.
    base::Result<RemoteAskPassAnswer> answer;
    std::string want;  // the exchange's answer, or its error
    // False where the broker must decide by itself without calling the handler.
    bool asked;
  };
  const std::string confirm =
      "The authenticity of host 'devbox (10.0.0.5)' can't be established.\nAre you sure you want "
      "to continue connecting (yes/no/[fingerprint])?";
  // For a host key confirmation Accepted alone decides: the handler's text is replaced by "yes",
  // and a refusal stays a refusal even when its Value is "yes". A handler's error reaches the
  // helper as plain "rejected", so its message, here with a secret in it, does not travel. Length
  // is accepted up to 16,384 bytes and refused at 16,385. A changed host key is refused although
  // this handler would have agreed.
  const std::vector<Case> cases = {
      {"confirm says yes", confirm, RemoteAskPassAnswer{true, "SHA256:whatever"}, "yes", true},
      {"confirm refused", confirm, RemoteAskPassAnswer{false, "yes"},
       "AskPass request failed: rejected", true},
      {"empty answer", "Password:", RemoteAskPassAnswer{true, ""}, "", true},
      {"line feed", "Password:", RemoteAskPassAnswer{true, "a\nb"},
       "AskPass request failed: invalid_answer", true},
      {"carriage return", "Password:", RemoteAskPassAnswer{true, "ab\r"},
       "AskPass request failed: invalid_answer", true},
      {"nul", "Password:", RemoteAskPassAnswer{true, std::string("a\0b", 3)},
       "AskPass request failed: invalid_answer", true},
      {"too long", "Password:", RemoteAskPassAnswer{true, std::string(16385, 'x')},
       "AskPass request failed: invalid_answer", true},
      {"longest", "Password:", RemoteAskPassAnswer{true, std::string(16384, 'x')},
       std::string(16384, 'x'), true},
      {"handler error", "Password:", base::Fail(base::NewError("dialog closed: secret=hunter2")),
       "AskPass request failed: rejected", true},
      {"changed host key", "WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!",
       RemoteAskPassAnswer{true, "yes"}, "AskPass request failed: host_key_changed", false},
  };
  for (const Case& c : cases) {
    // A new broker for each row, so that the call count below belongs to this row alone.
    BrokerFixture f;
    f.rec.answer = [&c](const base::Context&, const RemoteAskPassPrompt&) { return c.answer; };
    auto got = f.Exchange(c.prompt, freshToken());
    // Folds the two outcomes into one string, the answer or the error message, to match want.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.name;
    EXPECT_EQ(f.rec.Calls(), c.asked ? 1u : 0u) << c.name;
  }
  // Through the helper mode: an empty answer is an empty line; a refusal prints nothing.
  BrokerFixture f;
  f.rec.answer = [](const base::Context&, const RemoteAskPassPrompt&) {
    return base::Result<RemoteAskPassAnswer>(RemoteAskPassAnswer{true, ""});
  };
  EXPECT_EQ(f.Helper("Password:"), "\n");
  // The handler accepts with an empty Value, yet "yes" is printed, because an accepted
  // confirmation does not use the Value.
  EXPECT_EQ(f.Helper(confirm), "yes\n");
  EXPECT_EQ(f.Helper("Host key verification failed."), std::nullopt);
}

TEST(RemoteAskPassBroker, LongPromptsAreCutForTheHandler) {
  BrokerFixture f;
  // 2-byte characters: byte 4,093 falls inside one, so the cut moves back to 4,092.
  std::string prompt;
  // 4,000 characters of 2 bytes plus the 10 bytes of " password:" make 8,010 bytes, well past the
  // handler's limit but under the 16,384 a request may carry.
  for (int i = 0; i < 4000; ++i) prompt += "\xc3\xa9";
  prompt += " password:";
  ASSERT_TRUE(f.Exchange(prompt, freshToken()));
  ASSERT_EQ(f.rec.Calls(), 1u);
  const std::string& m = f.rec.prompts[0].Message;
  // Three of the 4,096 bytes are kept for the dots, leaving 4,093, and the cut on a character
  // boundary leaves 4,092. The message is then 4,095 bytes, within the limit promised to the
  // handler.
  EXPECT_EQ(m.size(), 4092u + 3);
  EXPECT_TRUE(m.ends_with("\xc3\xa9..."));
  EXPECT_TRUE(base::ValidUTF8(m));
  // Classified before the cut: the end of the prompt still counts.
  EXPECT_EQ(f.rec.prompts[0].Kind, kAskPassPassword);

  // The longest prompt passes; one byte more is refused before anything is sent.
  EXPECT_TRUE(f.Exchange(std::string(16384, 'p'), freshToken()));
  auto over = f.Exchange(std::string(16385, 'p'), freshToken());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "invalid AskPass prompt");
  // The explicit length keeps the zero byte in the string; without it the prompt would be a plain
  // "a", which is valid.
  for (const std::string& bad : {std::string(), std::string("a\0b", 3)}) {
    auto refused = f.Exchange(bad, freshToken());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "invalid AskPass prompt");
  }
}

TEST(RemoteAskPassBroker, RefusesAReplayedToken) {
  BrokerFixture f;
  const std::string token = freshToken();
  auto first = f.Exchange("Password:", token);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "s3cret");
  auto second = f.Exchange("Password:", token);
  ASSERT_FALSE(second);
  // A replay is told why it failed in a sealed reply, unlike the unauthentic requests of the next
  // test, which get no reply at all.
  EXPECT_EQ(second.error().Message(), "AskPass request failed: request_replayed");
  // A replay with another prompt under the same token, too.
  auto third = f.Exchange("Verification code:", token);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "AskPass request failed: request_replayed");
  // One call for three requests: the token is checked before the handler is asked, so a replay
  // cannot bring up a second dialog.
  EXPECT_EQ(f.rec.Calls(), 1u);
}

TEST(RemoteAskPassBroker, DropsBadRequestsWithoutSpendingTheirToken) {
  BrokerFixture f;
  // Builds a request that is valid as long as the token and the prompt are. The MAC covers the raw
  // token bytes, not their base64 text, and each row below spoils one thing.
  auto request = [&f](const std::string& token, const std::string& prompt) {
    base::Json r = base::Json::object();
    r["version"] = 1;
    r["token"] = base::Base64RawURLEncode(token);
    r["prompt"] = prompt;
    r["mac"] = base::Base64RawURLEncode(remoteAskPassRequestMAC(f.cfg.Key, token, prompt));
    return r;
  };
  struct Case {
    std::string name;
    std::function<std::string(const std::string& token)> line;
  };
  // Where the token or prompt itself is bad, the MAC is computed over that bad value and matches,
  // so the refusal must come from the size and content checks. The version and the extra "host"
  // key are outside the MAC, so those rows depend on strict parsing.
  const std::vector<Case> cases = {
      {"wrong mac",
       [&](const std::string& t) {
         base::Json r = request(t, "Password:");
         r["mac"] = base::Base64RawURLEncode(
             remoteAskPassRequestMAC(std::string(32, 'z'), t, "Password:"));
         return base::CompactJson(r) + "\n";
       }},
      {"mac of another prompt",
       [&](const std::string& t) {
         base::Json r = request(t, "Password:");
         r["prompt"] = "Passwort:";
         return base::CompactJson(r) + "\n";
       }},
      {"short mac",
       [&](const std::string& t) {
         base::Json r = request(t, "Password:");
         // A 32-byte MAC takes 43 characters; with 42 it can no longer decode to 32 bytes.
         r["mac"] = r["mac"].get<std::string>().substr(0, 42);
         return base::CompactJson(r) + "\n";
       }},
      {"31-byte token",
       [&](const std::string& t) {
         const std::string short_token = t.substr(0, 31);
         return base::CompactJson(request(short_token, "Password:")) + "\n";
       }},
      {"version 2",
       [&](const std::string& t) {
         base::Json r = request(t, "Password:");
         r["version"] = 2;
         return base::CompactJson(r) + "\n";
       }},
      {"version as text",
       [&](const std::string& t) {
         base::Json r = request(t, "Password:");
         r["version"] = "1";
         return base::CompactJson(r) + "\n";
       }},
      {"unknown key",
       [&](const std::string& t) {
         base::Json r = request(t, "Password:");
         r["host"] = "devbox";
         return base::CompactJson(r) + "\n";
       }},
      {"16,385-byte prompt",
       [&](const std::string& t) {
         return base::CompactJson(request(t, std::string(16385, 'p'))) + "\n";
       }},
      {"empty prompt",
       [&](const std::string& t) { return base::CompactJson(request(t, "")) + "\n"; }},
      {"prompt with nul",
       [&](const std::string& t) {
         return base::CompactJson(request(t, std::string("Pass\0word:", 10))) + "\n";
       }},
      {"not json", [&](const std::string&) { return std::string("hello\n"); }},
      {"array", [&](const std::string&) { return std::string("[1,2]\n"); }},
      {"over the read limit",
       [&](const std::string& t) {
         base::Json r = request(t, "Password:");
         // JSON allows blanks before a value, so apart from its 65,537 leading blanks this request
         // is valid, and the read limit is what stops it.
         return std::string(65537, ' ') + base::CompactJson(r) + "\n";
       }},
  };
  for (const Case& c : cases) {
    const std::string token = freshToken();
    // An empty result means the broker closed the connection without sending a byte, not even an
    // error code.
    EXPECT_EQ(rawExchange(f.broker->Endpoint(), c.line(token)), "") << c.name;
    // The token is still unspent: an authentic request with it is answered.
    auto after = f.Exchange("Password:", token);
    EXPECT_TRUE(after) << c.name << ": " << (after ? "" : after.error().Message());
  }
  // A well-formed request without its line feed is still read (the end of the stream ends it).
  {
    const std::string token = freshToken();
    auto fd = remote::forward::DialTCP(base::Background(), f.broker->Endpoint());
    ASSERT_TRUE(fd);
    const std::string line = base::CompactJson(request(token, "Password:"));
    ASSERT_EQ(::send(fd->get(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    ::shutdown(fd->get(), SHUT_WR);
    char buf[4096];
    // Any reply at all will do here, since a dropped request would give 0. The sealed content is
    // not opened.
    EXPECT_GT(::recv(fd->get(), buf, sizeof buf, 0), 0);
  }
  // Each row adds one call, from the authentic request that follows the bad one, and the request
  // without a line feed adds one more. A higher count would mean that a bad request reached the
  // handler.
  EXPECT_EQ(f.rec.Calls(), cases.size() + 1);
}

TEST(RemoteAskPassHelper, RefusesAnAnswerItCannotAuthenticate) {
  // A listener that is not the broker: it answers with a reply sealed under another key.
  auto listener = remote::forward::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // The first reply has the right shape, a 12-byte nonce and more ciphertext than the 16-byte GCM
  // tag, so it fails at authentication. The others fail earlier: an 11-byte nonce, version 2, and
  // no reply at all. Their order must match want below.
  std::vector<std::string> replies = {
      base::CompactJson(base::Json{{"version", 1},
                                   {"nonce", base::Base64RawURLEncode(std::string(12, 'n'))},
                                   {"ciphertext", base::Base64RawURLEncode(std::string(40, 'c'))}}),
      base::CompactJson(base::Json{{"version", 1},
                                   {"nonce", base::Base64RawURLEncode(std::string(11, 'n'))},
                                   {"ciphertext", base::Base64RawURLEncode(std::string(40, 'c'))}}),
      base::CompactJson(base::Json{{"version", 2},
                                   {"nonce", base::Base64RawURLEncode(std::string(12, 'n'))},
                                   {"ciphertext", base::Base64RawURLEncode(std::string(40, 'c'))}}),
      "",
  };
  // Serves one connection for each reply, in order. The thread is declared after the listener and
  // the replies it uses, so it is joined before they are destroyed.
  std::jthread server([&] {
    for (const std::string& reply : replies) {
      auto conn = (*listener)->Accept();
      if (!conn) return;
      char buf[4096];
      std::string got;
      // Takes in the whole request line before replying. Closing a socket with unread data can
      // reset the connection, and the client could lose the reply.
      while (got.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(conn->get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // The empty reply gets no line feed either, so the client sees the stream end without a
      // byte.
      const std::string line = reply.empty() ? reply : reply + "\n";
      (void)::send(conn->get(), line.data(), line.size(), MSG_NOSIGNAL);
    }
  });
  // Filled in by hand to point the helper at the false broker; the key can be any 32 bytes, as the
  // replies were not sealed with it.
  RemoteAskPassHelperConfig cfg{std::string(32, 'k'), (*listener)->Addr(),
                                base::RealClock().Now() + 1min};
  // A reply that parses but does not authenticate has its own message; malformed and absent
  // replies share the other one.
  const std::vector<std::string> want = {"unauthenticated AskPass response",
                                         "invalid AskPass response", "invalid AskPass response",
                                         "invalid AskPass response"};
  for (const std::string& w : want) {
    auto got = remoteAskPassExchangeWithToken(base::Background(), cfg, "Password:", freshToken());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), w);
  }
  server.join();
}

TEST(RemoteAskPassBroker, CloseWaitsForAWaitingHandler) {
  BrokerFixture f;
  std::promise<void> entered;
  std::atomic<bool> returned{false};
  f.rec.answer = [&](const base::Context& ctx, const RemoteAskPassPrompt&) {
    // A promise can be set once, which suits this test because it sends a single prompt while the
    // broker is open.
    entered.set_value();
    // Blocks until the broker's context ends. Close cancels that context before it waits for the
    // tasks; in the other order the two would wait for each other.
    ctx.Wait();  // the user has not answered yet
    returned.store(true);
    return base::Result<RemoteAskPassAnswer>(base::Fail(ctx.Err()));
  };
  // Starts as a value that Helper would not return, so the nullopt checked at the end must have
  // come from the helper thread.
  std::optional<std::string> printed = "unset";
  // Needs its own thread, because Helper does not return until the broker has replied or gone
  // away.
  std::jthread helper([&] { printed = f.Helper("Password:"); });
  // Without this wait Close could run before the prompt arrived, and the test would pass without a
  // handler to wait for.
  entered.get_future().wait();
  // A base::Error tests false when it holds no error, so this expects a successful Close.
  EXPECT_FALSE(f.broker->Close());
  // Checked before the helper is joined: the flag must already be set when Close returns, which
  // shows that it waited for the handler.
  EXPECT_TRUE(returned.load());
  // printed is written by the helper thread, so it may be read only after the join.
  helper.join();
  EXPECT_EQ(printed, std::nullopt);
  auto expired = f.broker->SSHEnvironment("/usr/bin/kestovan-desktop");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "AskPass broker has expired");
  EXPECT_FALSE(f.broker->Close());  // once; the second call does nothing
}

// A handler that closes the broker itself (the user gave up from the prompt): the close does not
// wait for the very task it runs on, the prompt is refused, and nothing further is asked.
TEST(RemoteAskPassBroker, CloseFromTheHandlerRefusesThePrompt) {
  BrokerFixture f;
  f.rec.answer = [&](const base::Context&, const RemoteAskPassPrompt&) {
    EXPECT_FALSE(f.broker->Close());
    // Accepts on purpose: the broker was closed a moment ago, so even a good answer must not reach
    // the helper. The fixture still holds its reference, which keeps the handler from dropping the
    // last one.
    return base::Result<RemoteAskPassAnswer>(RemoteAskPassAnswer{true, "secret"});
  };
  EXPECT_EQ(f.Helper("Password:"), std::nullopt);
  EXPECT_EQ(f.rec.Calls(), 1u);
  EXPECT_EQ(f.Helper("Password:"), std::nullopt);  // the broker is gone
  EXPECT_EQ(f.rec.Calls(), 1u);
}

TEST(RemoteAskPassBroker, OneHandlerCallAtATime) {
  BrokerFixture f;
  // active counts the calls inside the handler right now, and most keeps the highest count seen.
  std::atomic<int> active{0}, most{0};
  std::promise<void> first_entered;
  std::shared_future<void> release;
  std::promise<void> release_promise;
  release = release_promise.get_future().share();
  std::atomic<bool> first{true};
  f.rec.answer = [&](const base::Context&, const RemoteAskPassPrompt&) {
    const int now = ++active;
    int seen = most.load();
    // Raises most to now unless it is already as high. If another call changes most in between,
    // the exchange fails and reloads seen: with now at 2 and most just set to 1, the loop tries
    // again and stores 2.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // exchange returns true to one call alone, so the first blocks here and the later ones run
    // straight through once they get their turn.
    if (first.exchange(false)) {
      first_entered.set_value();
      release.wait();
    }
    --active;
    return base::Result<RemoteAskPassAnswer>(RemoteAskPassAnswer{true, "ok"});
  };
  std::vector<std::jthread> helpers;
  std::atomic<int> answered{0};
  // The comparison adds 1 for a correct answer and 0 for a wrong one or a refusal.
  helpers.emplace_back([&] { answered += f.Helper("Password:") == "ok\n"; });
  // Makes sure the first call is inside the handler before the others start, so they have
  // something to queue behind.
  first_entered.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    helpers.emplace_back([&] { answered += f.Helper("Password:") == "ok\n"; });
  }
  // Give the three requests time to reach the broker: without the lock they would be in the
  // handler by now, beside the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The Recorder notes a prompt before it calls answer, so a count of 1 means the other three have
  // not entered the handler at all.
  EXPECT_EQ(f.rec.Calls(), 1u);
  release_promise.set_value();
  for (auto& h : helpers) h.join();
  // Having waited must not cost a request its answer: the blocked one and the three queued behind
  // it all succeed.
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace kestovan::desktop
