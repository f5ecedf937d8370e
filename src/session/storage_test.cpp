/*
 * Pins how session messages are turned into bytes, hashed and compared for storage. A message
 * becomes one JSON line without its creation time, and a list's digest is the SHA-256 of those
 * lines, each closed by a newline. The list tests then check prefixes, both strictly and with
 * leading system messages set aside, and how a digest alone finds its place in a longer list. The
 * last test shows that reading an incremental hash does not end it.
 */
#include "session/storage.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/digest.h"
#include "session/session_testing.h"

namespace kestovan::session {
namespace {

using Msgs = std::vector<Message>;

// The copy takes its length from raw, so Digest must have room for every byte that base::Sha256
// returns.
Digest stSha(std::string_view data) {
  const std::string raw = base::Sha256(data);
  Digest d{};
  std::copy(raw.begin(), raw.end(), d.begin());
  return d;
}

TEST(StorageTest, EncodingIsTheTranscriptLineWithoutCreationTime) {
  // The content itself holds the text "createdAt": and so do the tool arguments, to show that only
  // the real key is left out and not lookalike text.
  Message rich =
      testutil::Msg("assistant", R"(a <b> & c, then ,"createdAt":5 and  )", 1765000000123);
  rich.ReasoningContent = "think";
  rich.ToolCalls = {{.ID = "c1", .Name = "read", .Arguments = R"({"createdAt":1})"}};
  rich.WorkDurationMs = 42;
  rich.Edited = true;
  rich.InterruptedTurn = provider::InterruptedTurnRecovery{.Pending = true};
  const Message cases[] = {
      testutil::Msg("user", "plain"),
      testutil::Msg("user", "plain", 1),
      testutil::Msg("user", "negative time", -7),
      rich,
  };
  for (const Message& m : cases) {
    SCOPED_TRACE(m.Content);
    const std::string enc = StorageEncoding(m);
    EXPECT_EQ(enc, provider::MarshalMessage(messageForSessionIdentity(m)));
    // Quotes inside a string value are escaped, so the content gives \"createdAt\": with a
    // backslash before the second quote. The search therefore matches a real key only.
    EXPECT_EQ(enc.find("\"createdAt\":"), std::string::npos);
  }
  EXPECT_EQ(StorageEncoding(testutil::Msg("user", "<>&\u2028\u2029")),
            R"({"role":"user","content":"\u003c\u003e\u0026\u2028\u2029"})");
  EXPECT_TRUE(
      messagesEqualForStorage(testutil::Msg("user", "x", 1), testutil::Msg("user", "x", 2)));
  EXPECT_FALSE(messagesEqualForStorage(testutil::Msg("user", "x"), testutil::Msg("user", "y")));
}

TEST(StorageTest, DigestAndSize) {
  const Msgs one = {testutil::Msg("user", "hi", 99)};
  const std::string line = StorageEncoding(one[0]) + "\n";
  EXPECT_EQ(digestSessionMessages(one), stSha(line));
  EXPECT_EQ(digestSessionMessages({}), stSha(""));
  // A fixed literal does not pass through stSha, so it also catches a mistake that both sides of
  // the previous check would share.
  EXPECT_EQ(digestString(digestSessionMessages({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const Msgs two = {testutil::Msg("system", "s", 1), testutil::Msg("user", "u", 2)};
  const Msgs two_later = {testutil::Msg("system", "s", 10), testutil::Msg("user", "u", 20)};
  const DigestAndSize ds = digestAndSizeSessionMessages(two);
  EXPECT_EQ(ds.digest, digestSessionMessages(two_later));
  // The size counts the hashed bytes: both encodings plus 2, one newline for each message.
  EXPECT_EQ(ds.size, static_cast<int64_t>(StorageEncoding(two[0]).size() +
                                          StorageEncoding(two[1]).size() + 2));
  EXPECT_EQ(ds.digest, stSha(StorageEncoding(two[0]) + "\n" + StorageEncoding(two[1]) + "\n"));
}

TEST(StorageTest, PrefixesAndCompatibleSystemMessages) {
  const Msgs base = {testutil::Msg("system", "old"), testutil::Msg("user", "u"),
                     testutil::Msg("assistant", "a")};
  const Msgs new_system = {testutil::Msg("system", "new"), testutil::Msg("user", "u"),
                           testutil::Msg("assistant", "a")};
  const Msgs no_system = {testutil::Msg("user", "u"), testutil::Msg("assistant", "a")};
  const Msgs other = {testutil::Msg("system", "old"), testutil::Msg("user", "v"),
                      testutil::Msg("assistant", "a")};
  const Msgs empty;

  EXPECT_TRUE(messagesHavePrefix(base, empty));
  EXPECT_FALSE(messagesHavePrefix(empty, base));
  EXPECT_TRUE(messagesHavePrefix(base, base));
  EXPECT_TRUE(messagesHavePrefix(base, std::span(base).first(2)));
  EXPECT_FALSE(messagesHavePrefix(std::span(base).first(2), base));

  // Strict equality sees "old" against "new" in the system message; the baseline comparison sets
  // that difference aside.
  EXPECT_FALSE(messagesEqualForStorageList(base, new_system));
  EXPECT_TRUE(messagesCompatibleForStorageBaseline(base, new_system));
  EXPECT_TRUE(messagesHavePrefixWithCompatibleSystem(base, std::span(new_system).first(2)));
  EXPECT_TRUE(messagesHavePrefixWithCompatibleSystem(base, no_system));
  // Here the prefix has three messages and the list only two. It still holds, because the lengths
  // count only after the leading system message is dropped.
  EXPECT_TRUE(messagesHavePrefixWithCompatibleSystem(no_system, base));
  EXPECT_TRUE(messagesCompatibleForStorageBaseline(base, no_system));
  EXPECT_FALSE(messagesCompatibleForStorageBaseline(base, other));
  EXPECT_FALSE(messagesHavePrefixWithCompatibleSystem(base, other));

  // A system message that is not first is an ordinary message.
  const Msgs late_system = {testutil::Msg("user", "u"), testutil::Msg("system", "old")};
  EXPECT_EQ(messagesWithoutLeadingSystem(late_system).size(), 2u);
  EXPECT_EQ(messagesWithoutLeadingSystem(base).size(), 2u);
}

TEST(StorageTest, PrefixDigestDepth) {
  const Msgs list = {testutil::Msg("system", "s"), testutil::Msg("user", "u"),
                     testutil::Msg("assistant", "a"), testutil::Msg("user", "v")};
  // Starts at 1 because depth 0 is not reported: the digest of no messages gives -1, as checked
  // below.
  for (size_t n = 1; n <= list.size(); ++n) {
    EXPECT_EQ(messagesPrefixDigestDepth(list, digestSessionMessages(std::span(list).first(n))),
              static_cast<int64_t>(n));
  }
  EXPECT_EQ(
      messagesPrefixDigestDepth(list, digestSessionMessages(Msgs{testutil::Msg("user", "x")})), -1);
  EXPECT_EQ(messagesPrefixDigestDepth({}, digestSessionMessages({})), -1);
  EXPECT_EQ(messagesPrefixDigestDepth(list, digestSessionMessages({})), -1);
}

TEST(StorageTest, AppendCoversPersistedBaseline) {
  const Msgs persisted = {testutil::Msg("system", "old"), testutil::Msg("user", "u"),
                          testutil::Msg("assistant", "a")};
  const Digest b = digestSessionMessages(persisted);
  Msgs snapshot = persisted;
  snapshot.push_back(testutil::Msg("user", "more"));
  Msgs snapshot_new_system = snapshot;
  snapshot_new_system[0] = testutil::Msg("system", "new");

  struct Case {
    const char* name;
    // A reference, yet the temporary list in the last case stays alive as long as cases, since
    // brace initialisation of an aggregate extends its lifetime.
    const Msgs& snap;
    Msgs disk;
    bool want;
  } cases[] = {
      {"disk holds the baseline", snapshot, persisted, true},
      {"disk longer than the baseline", snapshot, snapshot, true},
      {"disk shorter than the baseline", snapshot, Msgs(persisted.begin(), persisted.end() - 1),
       false},
      {"baseline under the system message the disk still has", snapshot_new_system, persisted,
       true},
      {"disk under yet another system message", snapshot_new_system,
       Msgs{testutil::Msg("system", "third"), testutil::Msg("user", "u"),
            testutil::Msg("assistant", "a")},
       false},
      {"snapshot without the baseline", Msgs{testutil::Msg("user", "x")}, persisted, false},
  };
  // The fourth and fifth cases differ only in the disk's system message. The digest was made under
  // "old", so a snapshot under "new" is covered when the disk still has "old", but not when it has
  // "third".
  for (const auto& c : cases) {
    EXPECT_EQ(appendCoversPersistedBaseline(c.snap, c.disk, b), c.want) << c.name;
  }
}

TEST(StorageTest, HasherSumLeavesTheRunningStateAlone) {
  base::Sha256Hasher h;
  h.Write("ab");
  const auto mid = h.Sum();
  // The copy is taken at "ab" and then fed "d" while h gets "c". The sums of "abc" and "abd" show
  // that the two share no state and that the earlier Sum did not close the hash.
  base::Sha256Hasher copy = h;
  h.Write("c");
  copy.Write("d");
  EXPECT_EQ(base::HexEncode(std::string_view(reinterpret_cast<const char*>(mid.data()), 32)),
            base::Sha256Hex("ab"));
  EXPECT_EQ(h.Sum(), stSha("abc"));
  EXPECT_EQ(copy.Sum(), stSha("abd"));
  h.Reset();
  EXPECT_EQ(h.Sum(), stSha(""));
}

}  // namespace
}  // namespace kestovan::session
