/*
 * Checks the rules of a build identity and of the announced capabilities: which rule fails first
 * and with what text, how an identity is put together from a built-in revision or a build record,
 * how two identities compare, and the exact JSON of both records. The rule tables start each case
 * from a fresh valid value, edit it and compare the whole message of Validate(), where an empty
 * text means that it passed. No test changes shared state, so they can run in any order.
 */
#include "remote/protocol/buildid.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {
namespace {

// Forty lowercase hex digits (16 + 16 + 8), so adding, dropping or recasing a single character is
// enough to make it invalid.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";
// The revision expected when no source names one. It has to pass Validate() too, so a build
// without a known commit still has a valid identity.
const std::string kZeros(40, '0');

// Filled by position: all four members are strings, so reordering them in BuildID would still
// compile and put values in the wrong place.
BuildID validID() {
  return BuildID{"1.2.3", kRev, std::string(kProtocolVersion), std::string(kSchemaHash)};
}

TEST(BuildIDCheck, RulesInOrder) {
  const std::string kRevisionText =
      "sourceRevision must be a full lowercase commit hash with an optional +dirty suffix";
  const std::string kHashText = "schemaHash must be sha256 followed by 64 lowercase hex characters";
  struct Case {
    // A plain function pointer, so the edits cannot capture locals; kZeros is usable inside them
    // because it has static storage.
    void (*edit)(BuildID&);
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {[](BuildID&) {}, ""},
      {[](BuildID& id) { id.SourceRevision += "+dirty"; }, ""},
      {[](BuildID& id) { id.SourceRevision = kZeros; }, ""},
      {[](BuildID& id) { id.SourceRevision = "0123456789ABCDEF0123456789abcdef01234567"; },
       kRevisionText},
      {[](BuildID& id) { id.SourceRevision.pop_back(); }, kRevisionText},
      {[](BuildID& id) { id.SourceRevision += "-dirty"; }, kRevisionText},
      {[](BuildID& id) { id.SourceRevision += "+dirty+dirty"; }, kRevisionText},
      {[](BuildID& id) { id.SourceRevision = " " + id.SourceRevision; }, kRevisionText},
      {[](BuildID& id) { id.SourceRevision = "+dirty"; }, kRevisionText},
      {[](BuildID& id) { id.SourceRevision = ""; }, kRevisionText},
      {[](BuildID& id) { id.SchemaHash = "sha256:" + std::string(64, 'A'); }, kHashText},
      {[](BuildID& id) { id.SchemaHash = std::string(64, 'a'); }, kHashText},
      {[](BuildID& id) { id.SchemaHash = "sha256:" + std::string(63, 'a'); }, kHashText},
      {[](BuildID& id) { id.SchemaHash = "SHA256:" + std::string(64, 'a'); }, kHashText},
      {[](BuildID& id) { id.ProductVersion = "   "; }, "productVersion is required"},
      {[](BuildID& id) { id.ProtocolVersion = "\t"; }, "protocolVersion is required"},
      // The first failing rule wins.
      {[](BuildID& id) {
         // Two rules are broken at once, and the wanted text shows that the product version is
         // checked before the revision.
         id.ProductVersion = "";
         id.SourceRevision = "x";
       },
       "productVersion is required"},
      {[](BuildID& id) {
         // The same for the other pair: the protocol version is checked before the schema hash.
         id.ProtocolVersion = "";
         id.SchemaHash = "";
       },
       "protocolVersion is required"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    BuildID id = validID();
    cases[i].edit(id);
    // The number printed on failure counts from zero, so "case 4" is the pop_back edit.
    EXPECT_EQ(id.Validate().Message(), cases[i].want) << "case " << i;
  }
}

TEST(BuildIDCheck, NewBuildIDTrimsAndReturnsTheRecordEvenWhenInvalid) {
  // Only the outer tab and newline go; the "+dirty" suffix belongs to the revision and stays.
  auto [id, err] = NewBuildID("  v2  ", "\t" + kRev + "+dirty\n");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(id, (BuildID{"v2", kRev + "+dirty", "1", std::string(kSchemaHash)}));

  // The refused revision comes back unchanged beside its error, so a caller has to look at the
  // error to know whether the identity is valid.
  auto [bad, bad_err] = NewBuildID("v2", "HEAD");
  EXPECT_EQ(bad.SourceRevision, "HEAD");
  EXPECT_EQ(bad.ProtocolVersion, "1");
  EXPECT_NE(bad_err.Message().find("sourceRevision must be"), std::string::npos);
}

TEST(BuildIDCurrent, RevisionFromBuiltinSettingOrBuildRecord) {
  struct Case {
    std::string name;
    std::string product;
    std::string builtin;
    std::vector<BuildSetting> record;
    std::string want_product;
    std::string want_revision;
  };
  // The digits of kRev in upper case. A record revision is lowered before its check and a built-in
  // one is not, so this text is accepted from the record but refused as a built-in.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  // In the fallback case, the "+dirty" proves that the record was used: a built-in revision never
  // takes the suffix from "vcs.modified", so an accepted one would have given plain kRev.
  const Case cases[] = {
      {"nothing", "v1", "", {}, "v1", kZeros},
      {"modified without a revision",
       "v1",
       "",
       {{"vcs.modified", "true"}},
       "v1",
       kZeros + "+dirty"},
      {"modified only when exactly true", "v1", "", {{"vcs.modified", "TRUE"}}, "v1", kZeros},
      {"record revision, lowered and trimmed",
       "v1",
       "",
       {{"vcs.revision", " " + upper + " "}, {"vcs.modified", "false"}},
       "v1",
       kRev},
      {"record revision and modified",
       "v1",
       "",
       {{"vcs.revision", kRev}, {"vcs.modified", "true"}},
       "v1",
       kRev + "+dirty"},
      {"later modified setting wins",
       "v1",
       "",
       {{"vcs.modified", "true"}, {"vcs.revision", kRev}, {"vcs.modified", "false"}},
       "v1",
       kRev},
      {"invalid record revision leaves the previous one",
       "v1",
       "",
       {{"vcs.revision", kRev}, {"vcs.revision", "abc"}},
       "v1",
       kRev},
      {"builtin wins and is never dirtied",
       "v1",
       "  " + std::string(40, 'f') + "\n",
       {{"vcs.revision", kRev}, {"vcs.modified", "true"}},
       "v1",
       std::string(40, 'f')},
      {"builtin with its own dirty suffix", "v1", kRev + "+dirty", {}, "v1", kRev + "+dirty"},
      {"invalid builtin falls back to the record",
       "v1",
       upper,
       {{"vcs.revision", kRev}, {"vcs.modified", "true"}},
       "v1",
       kRev + "+dirty"},
      {"no doubled dirty suffix",
       "v1",
       "",
       {{"vcs.revision", kRev + "+dirty"}, {"vcs.modified", "true"}},
       "v1",
       kRev + "+dirty"},
      {"blank product version", "   ", "", {}, "dev", kZeros},
  };
  for (const Case& c : cases) {
    // Calls the variant with explicit inputs, so the results do not depend on how the test program
    // was built.
    const BuildID id = currentBuildIDFrom(c.product, c.builtin, c.record);
    EXPECT_EQ(id.ProductVersion, c.want_product) << c.name;
    EXPECT_EQ(id.SourceRevision, c.want_revision) << c.name;
    EXPECT_EQ(id.ProtocolVersion, "1") << c.name;
    EXPECT_EQ(id.SchemaHash, kSchemaHash) << c.name;
    EXPECT_FALSE(id.Validate()) << c.name;
  }
}

// The revision of the test program varies with its build, so only its validity is checked, not its
// value.
TEST(BuildIDCurrent, RunningProgramHasAValidIdentity) {
  const BuildID id = CurrentBuildID("v1");
  EXPECT_FALSE(id.Validate()) << id.Validate().Message();
  EXPECT_EQ(id.ProductVersion, "v1");
  EXPECT_EQ(CurrentBuildID(" ").ProductVersion, "dev");
  // A blank product version changes the product to "dev" and must leave the revision alone.
  EXPECT_EQ(CurrentBuildID(" ").SourceRevision, id.SourceRevision);
}

TEST(BuildIDCompare, FirstDifferingFieldOrTheFailingCheck) {
  EXPECT_FALSE(CompareBuildID(validID(), validID()));

  BuildID other = validID();
  other.ProductVersion = "9.9.9";
  // Differs from the valid hash but is well formed; otherwise the check of the actual identity
  // would fail before any field is compared. Of the two differing fields, only the product version
  // is reported.
  other.SchemaHash = "sha256:" + std::string(64, 'e');
  base::Error err = CompareBuildID(validID(), other);
  const BuildIDMismatch* mismatch = base::As<BuildIDMismatch>(err);
  ASSERT_NE(mismatch, nullptr) << err.Message();
  EXPECT_EQ(err.Message(), "build ID productVersion mismatch");
  EXPECT_EQ(mismatch->Field, "productVersion");
  EXPECT_EQ(mismatch->Expected, "1.2.3");
  EXPECT_EQ(mismatch->Actual, "9.9.9");

  other = validID();
  // A modified tree of the same commit counts as another build.
  other.SourceRevision = kRev + "+dirty";
  err = CompareBuildID(validID(), other);
  EXPECT_EQ(err.Message(), "build ID sourceRevision mismatch");
  ASSERT_NE(base::As<BuildIDMismatch>(err), nullptr);
  EXPECT_EQ(base::As<BuildIDMismatch>(err)->Actual, kRev + "+dirty");

  // The expected identity is checked first, even when the actual one is invalid too.
  BuildID no_protocol = validID();
  // Each identity breaks a different rule, so the message tells which one was checked first.
  no_protocol.ProtocolVersion = "";
  BuildID no_product = validID();
  no_product.ProductVersion = "";
  err = CompareBuildID(no_protocol, no_product);
  EXPECT_EQ(err.Message(), "expected build ID: protocolVersion is required");
  // An invalid identity is not a mismatch, and the error type lets callers tell the two apart.
  EXPECT_EQ(base::As<BuildIDMismatch>(err), nullptr);
  EXPECT_NE(base::As<validationFailure>(err), nullptr);  // the check's error is wrapped
  EXPECT_EQ(CompareBuildID(validID(), no_product).Message(),
            "actual build ID: productVersion is required");
}

TEST(CapabilitiesCheck, FrozenFeaturesAndLimits) {
  EXPECT_FALSE(FrozenCapabilities().Validate());
  // Binding a reference to a member of the returned temporary keeps the whole Capabilities object
  // alive until the end of the test.
  const Features& f = FrozenCapabilities().Features;
  EXPECT_TRUE(f.CoreSession && f.PrimaryFileQueries && f.UserShell && f.JobCancel);
  // Off in the frozen value, yet not fixed: the first two cases below turn them on and still
  // expect a pass.
  EXPECT_FALSE(f.Memory || f.Research);

  const std::string kCore =
      "coreSession, primaryFileQueries, userShell, and jobCancel must be enabled";
  const std::string kDeferred = "deferred Remote V1 capabilities must be disabled";
  const std::string kLimits = "capability limits do not match the frozen Remote V1 contract";
  struct Case {
    void (*edit)(Capabilities&);
    std::string want;
  };
  // Limits are compared for equality, not as upper bounds: 999 in place of 1000 is refused just
  // like 65 in place of 64.
  const Case cases[] = {
      {[](Capabilities& c) { c.Features.Memory = true; }, ""},
      {[](Capabilities& c) {
         c.Features.Memory = true;
         c.Features.Research = true;
       },
       ""},
      {[](Capabilities& c) { c.Features.SFTP = true; }, kDeferred},
      {[](Capabilities& c) { c.Features.DeliveryWorktree = true; }, kDeferred},
      {[](Capabilities& c) { c.Features.MediaPreview = true; }, kDeferred},
      {[](Capabilities& c) { c.Features.UserShell = false; }, kCore},
      {[](Capabilities& c) { c.Limits.PageMaxItems = 999; }, kLimits},
      {[](Capabilities& c) { c.Limits.RPCConcurrentHandlers = 65; }, kLimits},
      {[](Capabilities& c) { c.Limits.FrameBytes = 0; }, kLimits},
      {[](Capabilities& c) {
         // Breaks the core and the deferred rule together; core is reported, so it is checked
         // first.
         c.Features.JobCancel = false;
         c.Features.SFTP = true;
       },
       kCore},
      {[](Capabilities& c) {
         // With a deferred feature on and a limit changed, the deferred rule wins, which leaves
         // the limits for last.
         c.Features.PTY = true;
         c.Limits.GitPatchBytes = 1;
       },
       kDeferred},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Capabilities c = FrozenCapabilities();
    cases[i].edit(c);
    EXPECT_EQ(c.Validate().Message(), cases[i].want) << "case " << i;
  }
}

TEST(CapabilitiesWire, KeysInOrderAndDecodedAnnouncementChecked) {
  auto json = Encode(FrozenCapabilities());
  ASSERT_TRUE(json) << json.error().Message();
  // Compared as text, so key order, key spelling and each frozen number are fixed here; a new or
  // reordered field needs this literal changed too.
  EXPECT_EQ(*json,
            R"({"features":{"coreSession":true,"primaryFileQueries":true,"userShell":true,)"
            R"("jobCancel":true,"memory":false,"research":false,"mediaPreview":false,)"
            R"("attachments":false,"clipboardImages":false,"sftp":false,)"
            R"("localPathOperations":false,"gitWrite":false,"pty":false,)"
            R"("deliveryWorktree":false},"limits":{"frameBytes":8388608,)"
            R"("snapshotHistoryBytes":2097152,"externalizeFieldBytes":65536,)"
            R"("contentRefChunkBytes":262144,"contentRefObjectBytes":8388608,)"
            R"("contentRefIdleMs":900000,"contentRefMaxAgeMs":3600000,"historyMaxTurns":200,)"
            R"("pageDefaultItems":200,"pageMaxItems":1000,"searchDefaultItems":20,)"
            R"("searchMaxItems":100,"searchMaxVisitedItems":10000,"previewBytes":262144,)"
            R"("gitHistoryCommits":100,"gitPatchBytes":1048576,"rpcConcurrentHandlers":64}})");

  auto back = decodeAndValidate<Capabilities>(*json);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, FrozenCapabilities());

  std::string with_sftp = *json;
  // The 12 replaced characters are the quoted key (6), the colon (1) and "false" (5).
  with_sftp.replace(with_sftp.find("\"sftp\":false"), 12, "\"sftp\":true");
  auto refused = decodeAndValidate<Capabilities>(with_sftp);
  ASSERT_FALSE(refused);
  // All keys are present and of the right kind, so the walk succeeds and the error comes from the
  // check on the decoded record, without a "params" path.
  EXPECT_EQ(refused.error().Message(), "deferred Remote V1 capabilities must be disabled");

  auto id_json = Encode(validID());
  ASSERT_TRUE(id_json) << id_json.error().Message();
  EXPECT_EQ(*id_json, R"({"productVersion":"1.2.3","sourceRevision":")" + kRev +
                          R"(","protocolVersion":"1","schemaHash":")" + std::string(kSchemaHash) +
                          R"("})");
  // Three keys are missing, and the decoder names the first one in declaration order.
  auto missing = decodeAndValidate<BuildID>(R"({"productVersion":"1"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "params.sourceRevision is required");
}

}  // namespace
}  // namespace kestovan::remote::protocol
