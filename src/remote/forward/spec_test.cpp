/*
 * Checks the text side of a forward: parsing shorthand and direction words, validating a spec,
 * naming it, telling whether its bind address reaches past loopback, and splitting or joining host
 * and port. Tables of input and expected result drive nearly all of it, usually with the input
 * streamed into the assertion so that a failure names its row. Error messages are compared as
 * whole strings, so rewording one in the code under test breaks a row here. The tests share no
 * state and may run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "remote/forward/forward.h"
#include "remote/forward/tcp.h"

namespace kestovan::remote::forward {
namespace {

TEST(ParseShorthand, Forms) {
  struct Case {
    Direction dir;
    std::string text;
    std::string bind, target;
  };
  const std::vector<Case> cases = {
      {Direction::Local, "8080", "127.0.0.1:8080", "127.0.0.1:8080"},
      {Direction::Local, " 8080 ", "127.0.0.1:8080", "127.0.0.1:8080"},
      {Direction::Local, "0:db:5432", "127.0.0.1:0", "db:5432"},
      {Direction::Remote, ":8080:web:80", "127.0.0.1:8080", "web:80"},
      {Direction::Remote, "0.0.0.0:9000:localhost:3000", "0.0.0.0:9000", "localhost:3000"},
      // Ports are trimmed and written as numbers; host fields are kept as they are.
      {Direction::Local, " 80 : web : 8 ", "127.0.0.1:80", " web :8"},
      {Direction::Local, "65535:h:1", "127.0.0.1:65535", "h:1"},
  };
  for (const auto& c : cases) {
    auto got = ParseShorthand(c.dir, c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    // The shorthand has no field for a name, so it stays empty and DefaultName can build one from
    // the addresses.
    EXPECT_EQ(got->Name, "") << c.text;
    EXPECT_EQ(got->Direction, c.dir) << c.text;
    EXPECT_EQ(got->BindAddr, c.bind) << c.text;
    EXPECT_EQ(got->TargetAddr, c.target) << c.text;
    // What the parser accepts must also pass Validate, whose empty error reads as false. That
    // includes the target " web :8", whose host keeps its blanks.
    EXPECT_FALSE(got->Validate()) << c.text;
  }
}

// An IPv6 bind host has no shorthand form, so "[::1]:80:web:80" is refused as a whole. A spec is
// quoted trimmed, but a port is quoted as written, as in " x". A lone "0" fails because it is the
// target port too, while "0:db:5432" passes with 0 as the bind port only.
TEST(ParseShorthand, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "forward: empty spec"},
      {"   ", "forward: empty spec"},
      {"8080:web", R"(forward: cannot parse spec "8080:web")"},
      {" 1:2:3:4:5 ", R"(forward: cannot parse spec "1:2:3:4:5")"},
      {"[::1]:80:web:80", R"(forward: cannot parse spec "[::1]:80:web:80")"},
      {"8080::80", R"(forward: empty target host in "8080::80")"},
      {"x:web:80", R"(forward: invalid port "x")"},
      {"a:x:web:80", R"(forward: invalid port "x")"},
      {"70000:web:80", R"(forward: invalid port "70000")"},
      {"-1:web:80", R"(forward: invalid port "-1")"},
      {"0", R"(forward: invalid target port "0")"},
      {"70000", R"(forward: invalid target port "70000")"},
      {"x", R"(forward: invalid target port "x")"},
      {"80:web:0", R"(forward: invalid target port "0")"},
      {"80:web: x", R"(forward: invalid target port " x")"},
      // The bind port is checked first, then the target port, then the host.
      {"x::0", R"(forward: invalid port "x")"},
      {"80::0", R"(forward: invalid target port "0")"},
      {"h:80::0", R"(forward: invalid target port "0")"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseShorthand(Direction::Local, text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), want) << text;
  }
}

// Case and surrounding white space do not matter, so "\tremote\n" is taken, but "--local" and "lr"
// are not.
TEST(ParseDirection, Words) {
  const std::vector<std::pair<std::string, Direction>> ok = {
      {"l", Direction::Local},           {" -L ", Direction::Local}, {"LOCAL", Direction::Local},
      {"r", Direction::Remote},          {"-R", Direction::Remote},  {"Remote", Direction::Remote},
      {"\tremote\n", Direction::Remote},
  };
  for (const auto& [text, want] : ok) {
    auto got = ParseDirection(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // The message quotes the word as given, so the blanks of " -x " must come back in it.
  for (std::string bad : {"-x", " -x ", "", "--local", "lr"}) {
    auto got = ParseDirection(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(),
              "forward: direction must be local (-L) or remote (-R), got \"" + bad + "\"");
  }
  EXPECT_EQ(String(Direction::Local), "local");
  EXPECT_EQ(String(Direction::Remote), "remote");
  // A value that is neither direction still prints as "local"; refusing such a value is left to
  // Validate.
  EXPECT_EQ(String(static_cast<Direction>(7)), "local");
}

// A bind address may lack a host and may use port 0, while a target needs a host and a port from 1
// to 65535. Blanks around a whole address are tolerated.
TEST(Validate, Addresses) {
  struct Case {
    // An int, so that rows can hold 2 and -1, which are no direction; the loop casts them into the
    // spec.
    int dir;
    std::string bind, target;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {0, ":0", "db:5432", ""},
      {1, " 0.0.0.0:9000 ", " 127.0.0.1:3000 ", ""},
      {0, "[::1]:8080", "[2001:db8::1]:22", ""},
      {0, "127.0.0.1:65535", "h:65535", ""},
      {2, ":0", "db:1", "forward: invalid direction 2"},
      {-1, ":0", "db:1", "forward: invalid direction -1"},
      {0, "8080", "db:1",
       R"(forward: invalid bind address "8080": address 8080: missing port in address)"},
      {0, "::1:80", "db:1",
       R"(forward: invalid bind address "::1:80": address ::1:80: too many colons in address)"},
      {0, "[::1", "db:1",
       R"(forward: invalid bind address "[::1": address [::1: missing ']' in address)"},
      {0, "h:70000", "db:1",
       R"(forward: invalid bind address "h:70000": port must be between 1 and 65535)"},
      {0, "h:", "db:1", R"(forward: invalid bind address "h:": port must be between 1 and 65535)"},
      {0, "h:http", "db:1",
       R"(forward: invalid bind address "h:http": port must be between 1 and 65535)"},
      {0, ":0", ":80", R"(forward: invalid target address ":80": host is required)"},
      {0, ":0", "db:0",
       R"(forward: invalid target address "db:0": port must be between 1 and 65535)"},
      {0, ":0", "db",
       R"(forward: invalid target address "db": address db: missing port in address)"},
  };
  for (const auto& c : cases) {
    Spec spec{"", static_cast<Direction>(c.dir), c.bind, c.target};
    base::Error err = spec.Validate();
    // A valid spec returns an empty error whose message is "", so one comparison covers both
    // outcomes.
    EXPECT_EQ(err.Message(), c.want) << c.bind << " -> " << c.target;
  }
}

TEST(NonLoopbackBind, Hosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:8080", false},
      {"127.1.2.3:8080", false},
      {"[::1]:8080", false},
      {"localhost:8080", false},
      {"[::ffff:127.0.0.1]:80", false},
      {"0.0.0.0:8080", true},
      {":8080", true},
      {"*:8080", true},
      {"LOCALHOST:8080", true},
      {"buildhost:8080", true},
      {"[::]:8080", true},
      {"192.168.1.4:80", true},
      {"8080", false},
      {"[::1:80", false},
  };
  for (const auto& [bind, want] : cases) {
    Spec spec{"", Direction::Local, bind, "db:1"};
    EXPECT_EQ(spec.NonLoopbackBind(), want) << bind;
  }
}

TEST(DefaultName, Forms) {
  // The outer parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ((Spec{"", Direction::Remote, "0.0.0.0:9000", "127.0.0.1:3000"}.DefaultName()),
            "R:0.0.0.0:9000->127.0.0.1:3000");
  EXPECT_EQ((Spec{"", Direction::Local, "127.0.0.1:8080", "db:5432"}.DefaultName()),
            "L:127.0.0.1:8080->db:5432");
  // A name that was given is returned unchanged, whatever the addresses are.
  EXPECT_EQ((Spec{"serve", Direction::Local, "127.0.0.1:8080", "db:5432"}.DefaultName()), "serve");
}

// The brackets are taken off the host, and an empty host is accepted, also when written as "[]".
// The port comes back as unchecked text.
TEST(SplitHostPort, Forms) {
  const std::vector<std::tuple<std::string, std::string, std::string>> ok = {
      {"h:1", "h", "1"}, {":0", "", "0"}, {"[::1]:22", "::1", "22"}, {"[]:5", "", "5"}};
  for (const auto& [addr, host, port] : ok) {
    auto got = splitHostPort(addr);
    ASSERT_TRUE(got) << addr;
    EXPECT_EQ(got->first, host);
    EXPECT_EQ(got->second, port);
  }
  // Each row ends at a different check: nothing after the bracket, something other than a colon
  // after it, a second colon after it, then a stray opening and a stray closing bracket.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:1", "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", "address [::1]:1:2: too many colons in address"},
      {"a[b:1", "address a[b:1: unexpected '[' in address"},
      {"a]b:1", "address a]b:1: unexpected ']' in address"},
  };
  for (const auto& [addr, want] : bad) {
    auto got = splitHostPort(addr);
    ASSERT_FALSE(got) << addr;
    EXPECT_EQ(got.error().Message(), want);
  }
  // A colon in the host is what brings the brackets, so "::1" gets them and "h" does not.
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("h", "80"), "h:80");
}

}  // namespace
}  // namespace kestovan::remote::forward
