/*
 * Checks how remote host records are parsed, built, validated, mapped from configuration and
 * turned into JSON. Most tests are tables: a row holds an input and either the canonical result or
 * the exact error text, so changing a message breaks them just as changing a rule does. Rows for
 * broken records start from a valid direct or config record and alter as little as possible, so
 * that the reported message can be traced to one rule. Some rows break two rules at once or sit
 * exactly on a limit, which fixes the order of the checks and their boundaries.
 */
#include "desktop/remote_hosts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"

namespace kestovan::desktop {
namespace {

// A valid "direct" record, for the validation table to break one field at a time.
RemoteHostEntry directRecord() {
  RemoteHostEntry e;
  // The letter 'a' is a lower-case hex digit, so 64 of them satisfy the id rule without a random
  // draw.
  e.ID = "host_" + std::string(64, 'a');
  e.Mode = "direct";
  e.Destination = "dev@build-box";
  e.Port = 22;
  e.Label = "dev@build-box";
  e.ClientInstanceID = "desktop_" + std::string(64, '0');
  return e;
}

// Builds on the direct record but clears the destination and port, because a config record that
// still carries either one is refused. The alias contains a dot, an underscore and a hyphen, which
// covers the punctuation that the alias rule admits.
RemoteHostEntry configRecord() {
  RemoteHostEntry e = directRecord();
  e.Mode = "config";
  e.Destination.clear();
  e.Port = 0;
  e.Alias = "build.box_1-a";
  e.SSHConfigPath = "/home/dev/.ssh/config";
  return e;
}

// Parsing changes only the host: letters are lowered, one trailing dot is dropped and IPv6 text is
// shortened. Destination() then puts the brackets back when the host holds a colon.
TEST(RemoteHostsTest, DirectDestinationsParseToTheirCanonicalForm) {
  struct Case {
    const char* in;
    const char* user;
    const char* host;
    const char* destination;
  };
  // The two IPv4-mapped rows are the same address: in ::ffff:a00:1 the last groups are 0a00 and
  // 0001, that is the bytes 10, 0, 0 and 1. Both become dotted IPv4, which is why they are
  // accepted without brackets while other bare IPv6 text is refused.
  const Case cases[] = {
      {"dev@Build-Box", "dev", "build-box", "dev@build-box"},
      {"dev@build-box.example.com.", "dev", "build-box.example.com", "dev@build-box.example.com"},
      {"_svc.x-1@10.0.0.1", "_svc.x-1", "10.0.0.1", "_svc.x-1@10.0.0.1"},
      {"ops@[2001:DB8:0:0::1]", "ops", "2001:db8::1", "ops@[2001:db8::1]"},
      {"ops@[::1]", "ops", "::1", "ops@[::1]"},
      {"ops@::ffff:10.0.0.1", "ops", "10.0.0.1", "ops@10.0.0.1"},
      {"ops@::ffff:a00:1", "ops", "10.0.0.1", "ops@10.0.0.1"},
      {"Dev@a", "Dev", "a", "Dev@a"},  // the user keeps its case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRemoteSSHDirectDestination(c.in);
    // Must be an ASSERT, since the lines below dereference the result and that is only valid when
    // it holds a value.
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->User, c.user);
    EXPECT_EQ(t->Host, c.host);
    EXPECT_EQ(t->Destination(), c.destination);
  }
}

// Each kind of mistake has its own message, and the rows show where one ends and the next begins.
// An empty user before the "@" breaks the user rule, an empty host after it breaks the host rule,
// and a missing or second "@" breaks the form rule.
TEST(RemoteHostsTest, BadDestinationsNameTheRuleTheyBreak) {
  const std::string form = "remote SSH destination must be username@host";
  const std::string user = "remote SSH username is invalid";
  const std::string host = "remote SSH host is invalid";
  const std::string v6 = "remote SSH IPv6 host must use [address] form";
  const std::string bracket = "remote SSH bracketed host must be an IPv6 address";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ops@2001:db8::1", v6},
      {"ops@[::1", v6},
      {"ops@::1]", v6},
      {"ops@[]", v6},
      {"ops@fe80::1%eth0", v6},
      {"ops@[10.0.0.1]", bracket},
      {"ops@[::ffff:10.0.0.1]", bracket},
      {"ops@[build-box]", bracket},
      {"ops@[fe80::1%eth0]", bracket},
      {"ops@1.2.3", host},
      {"ops@01.2.3.4", host},
      {"ops@a..b", host},
      {"ops@-x", host},
      {"ops@", host},
      {"ops@.", host},
      {"ops@a-.b", host},
      {"ops@a_b", host},
      {"ops@" + std::string(64, 'a') + ".b", host},
      {"ops@" + std::string(254, 'a'), host},
      {"ops@build\xc3\xa9", host},
      {"a@b@c", form},
      {" dev@host", form},
      {"dev@host\n", form},
      {"dev@host\xc2\xa0", form},  // U+00A0 is white space too
      {"devhost", form},
      {"dev@ho\xffst", form},
      {"a@" + std::string(383, 'b'), form},  // 385 bytes
      {"-x@host", user},
      {".x@host", user},
      {std::string(65, 'u') + "@host", user},
      {"@host", user},
      {"d v@host", user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRemoteSSHDirectDestination(c.in);
    // On an unexpected success the message prints what was parsed; stopping here also keeps
    // error() from being read on a result that has none.
    ASSERT_FALSE(t.has_value()) << t->Destination();
    EXPECT_EQ(t.error().Message(), c.want);
  }
  // The limits themselves are accepted: a 64-character user, 63-byte labels, 384 bytes in all.
  std::string label63(63, 'b');
  EXPECT_TRUE(ParseRemoteSSHDirectDestination(std::string(64, 'u') + "@h").has_value());
  // The host is 63 + 1 + 63 = 127 bytes, so both labels sit at their limit while the whole name
  // stays well below its own.
  EXPECT_TRUE(ParseRemoteSSHDirectDestination("u@" + label63 + "." + label63).has_value());
  EXPECT_EQ(ParseRemoteSSHDirectDestination("a@" + std::string(382, 'b')).error().Message(), host)
      << "384 bytes pass the form rule; the 382-byte label fails the host rule";
}

TEST(RemoteHostsTest, CanonicalIPv6TextFollowsRFC5952) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // a tie: the first run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},  // the longer run wins
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::0.0.0.2", "::2"},  // glibc would print "::0.0.0.2"
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    in6_addr addr{};
    // inet_pton returns 1 only when it has filled the address. Without this check a mistyped row
    // would go on to compare the text of the zeroed structure.
    ASSERT_EQ(inet_pton(AF_INET6, in, &addr), 1);
    EXPECT_EQ(canonicalIPv6Text(addr), want);
  }
}

TEST(RemoteHostsTest, NewDirectEntryCarriesGeneratedIdentitiesAndTheCanonicalDestination) {
  auto e = NewRemoteDirectHostEntry("dev@BUILD-BOX", 2222, "Build box");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->Mode, "direct");
  EXPECT_EQ(e->Destination, "dev@build-box");
  EXPECT_EQ(e->Port, 2222);
  EXPECT_EQ(e->Label, "Build box");
  // A base::Error converts to true when it holds an error, so EXPECT_FALSE on a validator means
  // that the value passed.
  EXPECT_FALSE(ValidateRemoteHostEntryID(e->ID));
  EXPECT_TRUE(e->ClientInstanceID.starts_with("desktop_"));
  EXPECT_FALSE(validateRemoteHostEntry(*e));
  // The second record has the same canonical destination, port and label, yet both identities must
  // differ: they cannot be derived from the content of the record.
  auto other = NewRemoteDirectHostEntry("dev@build-box", 2222, "Build box");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->ID, e->ID);
  EXPECT_NE(other->ClientInstanceID, e->ClientInstanceID);
  // Skipping the 5 characters of "host_" and the 8 of "desktop_" leaves the 64 digits of each
  // identity. Comparing the full strings would prove nothing, as their prefixes differ anyway.
  EXPECT_NE(other->ID.substr(5), other->ClientInstanceID.substr(8)) << "two separate draws";

  for (int port : {0, -1, 65536}) {
    auto bad = NewRemoteDirectHostEntry("dev@build-box", port, "x");
    ASSERT_FALSE(bad.has_value()) << port;
    EXPECT_EQ(bad.error().Message(), "remote SSH port must be between 1 and 65535");
  }
  // An empty label is an error here; it is not filled in from the destination.
  EXPECT_EQ(NewRemoteDirectHostEntry("dev@build-box", 22, "").error().Message(),
            "remote Host label is required");
}

// The expected text is the first rule that fails, so moving a check in the validator can break a
// row even when the same records are still refused.
TEST(RemoteHostsTest, RecordValidationReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    RemoteHostEntry entry;
    std::string want;  // empty: valid
  };
  // Takes the record by value, so a row changes its own copy and the base record stays valid for
  // the others.
  auto with = [](RemoteHostEntry e, auto change) {
    change(e);
    return e;
  };
  const Case cases[] = {
      {"direct", directRecord(), ""},
      {"config", configRecord(), ""},
      {"config without path", with(configRecord(), [](auto& e) { e.SSHConfigPath.clear(); }), ""},
      {"empty lease", with(directRecord(), [](auto& e) { e.ResumeLeaseID.clear(); }), ""},
      {"lease at its limit",
       with(directRecord(), [](auto& e) { e.ResumeLeaseID = std::string(512, 'l'); }), ""},
      {"upper-case id",
       with(directRecord(), [](auto& e) { e.ID = "host_" + std::string(64, 'A'); }),
       "invalid remote Host entry id"},
      {"short id", with(directRecord(), [](auto& e) { e.ID.pop_back(); }),
       "invalid remote Host entry id"},
      {"bad id before bad mode",
       with(directRecord(),
            [](auto& e) {
              // Both fields are wrong on purpose: the id message must win, which fixes that the id
              // is checked before the mode.
              e.ID.clear();
              e.Mode = "x";
            }),
       "invalid remote Host entry id"},
      {"mode", with(directRecord(), [](auto& e) { e.Mode = "Direct"; }),
       "remote Host connection mode is invalid"},
      {"not canonical", with(directRecord(), [](auto& e) { e.Destination = "dev@BUILD-BOX"; }),
       "remote SSH destination must be canonical"},
      {"unparsable destination", with(directRecord(), [](auto& e) { e.Destination = "build-box"; }),
       "remote SSH destination must be username@host"},
      {"direct port 0", with(directRecord(), [](auto& e) { e.Port = 0; }),
       "remote SSH port must be between 1 and 65535"},
      {"direct with alias", with(directRecord(), [](auto& e) { e.Alias = "box"; }),
       "direct remote Host must not contain OpenSSH config fields"},
      {"direct with config path",
       with(directRecord(), [](auto& e) { e.SSHConfigPath = "/etc/ssh/ssh_config"; }),
       "direct remote Host must not contain OpenSSH config fields"},
      {"alias", with(configRecord(), [](auto& e) { e.Alias = "-oProxyCommand=x"; }),
       "invalid SSH Host alias \"-oProxyCommand=x\""},
      {"empty alias", with(configRecord(), [](auto& e) { e.Alias.clear(); }),
       "invalid SSH Host alias \"\""},
      {"long alias", with(configRecord(), [](auto& e) { e.Alias = std::string(256, 'a'); }),
       "invalid SSH Host alias \"" + std::string(256, 'a') + "\""},
      {"relative path", with(configRecord(), [](auto& e) { e.SSHConfigPath = "ssh/config"; }),
       "remote Host sshConfigPath must be an absolute clean path"},
      {"config with destination", with(configRecord(), [](auto& e) { e.Destination = "dev@box"; }),
       "config remote Host must not contain direct connection fields"},
      {"config with port", with(configRecord(), [](auto& e) { e.Port = 22; }),
       "config remote Host must not contain direct connection fields"},
      {"label too long", with(directRecord(), [](auto& e) { e.Label = std::string(257, 'l'); }),
       "remote Host label is invalid"},
      {"label blank", with(directRecord(), [](auto& e) { e.Label = " box"; }),
       "remote Host label must not have surrounding whitespace"},
      {"label control",
       with(directRecord(),
            [](auto& e) {
              // The literal is split because a hex escape takes in every hex digit that follows.
              // Written as one piece, "\x7fb" would be a single escape instead of the DEL
              // character followed by the letter b.
              e.Label =
                  "a\x7f"
                  "b";
            }),
       "remote Host label contains a control character"},
      {"label invalid UTF-8", with(directRecord(), [](auto& e) { e.Label = "a\xff"; }),
       "remote Host label is invalid"},
      {"client id", with(directRecord(), [](auto& e) { e.ClientInstanceID = "desktop_x"; }),
       "remote Host clientInstanceId must be a generated 256-bit identity"},
      {"client id with host prefix",
       with(directRecord(), [](auto& e) { e.ClientInstanceID = e.ID; }),
       "remote Host clientInstanceId must be a generated 256-bit identity"},
      {"lease too long",
       with(directRecord(), [](auto& e) { e.ResumeLeaseID = std::string(513, 'l'); }),
       "remote Host resumeLeaseId is invalid"},
      {"lease tab", with(directRecord(), [](auto& e) { e.ResumeLeaseID = "a\tb"; }),
       "remote Host resumeLeaseId contains a control character"},
      {"layout blank", with(directRecord(), [](auto& e) { e.LayoutRef = "x "; }),
       "remote Host layoutRef must not have surrounding whitespace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = validateRemoteHostEntry(c.entry);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST(RemoteHostsTest, SSHConfigPathRule) {
  const std::string clean = "remote Host sshConfigPath must be an absolute clean path";
  // The NUL row needs the explicit length, 9 + 1 + 3 = 13, because the constructor from a plain
  // literal would stop at the NUL. NUL is reported as an invalid path, whereas a newline or DEL
  // gets the control character message. An empty second column means the path is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/", ""},
      {"/home/dev/.ssh/config", ""},
      {"relative/config", clean},
      {"/home/./config", clean},
      {"/home/../config", clean},
      {"/home//config", clean},
      {"/home/config/", clean},
      {"/home/con\nfig", "remote Host sshConfigPath contains a control character"},
      {"/home/con\x7f", "remote Host sshConfigPath contains a control character"},
      {std::string("/home/con\0fig", 13), "remote Host sshConfigPath is invalid"},
      {"/home/\xff", "remote Host sshConfigPath is invalid"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    base::Error err = validateRemoteSSHConfigPath(path);
    EXPECT_EQ(err ? err.Message() : "", want);
  }
}

TEST(RemoteHostsTest, ConfiguredHostsMapToRecords) {
  config::RemoteHostEntry direct;
  direct.name = "box";
  direct.host = "Build-Box";
  direct.user = "dev";
  auto d = mapConfigHostToWorkbenchEntry(direct);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->Mode, "direct");
  EXPECT_EQ(d->Destination, "dev@build-box");
  EXPECT_EQ(d->Port, 22) << "port 0 maps to 22";
  // The label keeps the host as it was configured, with its capitals, while the destination is
  // canonical.
  EXPECT_EQ(d->Label, "dev@Build-Box");

  direct.port = 2200;
  EXPECT_EQ(mapConfigHostToWorkbenchEntry(direct)->Port, 2200);
  direct.port = 70000;
  EXPECT_EQ(mapConfigHostToWorkbenchEntry(direct).error().Message(),
            "remote SSH port must be between 1 and 65535");

  // This copy still has port 70000, yet the expected message concerns the destination, so the
  // destination is checked before the port. A missing user breaks the form rule rather than the
  // username rule.
  config::RemoteHostEntry noUser = direct;
  noUser.user.clear();
  EXPECT_EQ(mapConfigHostToWorkbenchEntry(noUser).error().Message(),
            "remote SSH destination must be username@host");

  config::RemoteHostEntry alias;
  alias.host = "work-box";
  alias.port = 2222;  // the SSH configuration decides the port
  alias.use_ssh_config = true;
  auto a = mapConfigHostToWorkbenchEntry(alias);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->Mode, "config");
  EXPECT_EQ(a->Alias, "work-box");
  EXPECT_EQ(a->Label, "work-box");
  EXPECT_EQ(a->Port, 0);
  EXPECT_EQ(a->SSHConfigPath, "");

  // A space is outside the alias character set, and the quoted value in the message shows which
  // host was refused.
  alias.host = "work box";
  EXPECT_EQ(mapConfigHostToWorkbenchEntry(alias).error().Message(),
            "invalid SSH Host alias \"work box\"");
}

TEST(RemoteHostsTest, JSONFormOmitsEmptyMembersAndReadsBack) {
  RemoteHostEntry d = directRecord();
  // Comparing the whole text also fixes the key order and shows that the unset alias, path, lease
  // and layout leave no key behind.
  EXPECT_EQ(
      base::CompactJson(ToJson(d)),
      R"({"id":"host_)" + std::string(64, 'a') +
          R"(","mode":"direct","destination":"dev@build-box","port":22,"label":"dev@build-box","clientInstanceId":"desktop_)" +
          std::string(64, '0') + R"("})");
  RemoteHostEntry c = configRecord();
  c.ResumeLeaseID = "lease-1";
  c.LayoutRef = "layout-1";
  base::Json j = ToJson(c);
  EXPECT_FALSE(j.contains("destination"));
  EXPECT_FALSE(j.contains("port"));
  EXPECT_EQ(j["sshConfigPath"], "/home/dev/.ssh/config");
  auto back = RemoteHostEntryFromJson(j);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The defaulted comparison covers every member, so a field dropped on the way out or back in
  // would show up here.
  EXPECT_EQ(*back, c);

  // Decoding validates: a record that does not pass is not a record.
  j["port"] = 22;
  EXPECT_EQ(RemoteHostEntryFromJson(j).error().Message(),
            "config remote Host must not contain direct connection fields");
  // If the mistyped port were ignored, it would stay 0 and the config record would be valid. The
  // failure therefore shows that a wrong type is not skipped.
  j["port"] = "22";
  EXPECT_FALSE(RemoteHostEntryFromJson(j).has_value());
  EXPECT_FALSE(RemoteHostEntryFromJson(base::Json::array()).has_value());
}

}  // namespace
}  // namespace kestovan::desktop
