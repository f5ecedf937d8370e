/*
 * Pins down the wire rules of the host records and the shape of their method table. JSON fixtures
 * are spliced from shared fragments, so that a case spoils one part of an otherwise valid message,
 * and a table then pairs each input with the exact error text expected. A second table calls the
 * records' own checks on values built in memory, without any decoding. One result also goes
 * through validation, encoding and decoding and must come back equal. The last test walks the
 * method table and ties each operation class to the envelope that its params embed.
 */
#include "remote/protocol/records_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/records_testing.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {
namespace records_host_test {

using namespace recordstest;  // NOLINT(google-build-using-namespace)

// Forty lowercase hex digits. Constants in one file are initialised from top to bottom, so this
// has to stay above kBuildID, which copies it.
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
// The schema hash is taken from the constant, so this fixture stays valid when the schema changes.
// It is turned into a std::string first because strings and views cannot be joined with + before
// C++26.
const std::string kBuildID = "{'productVersion':'1.2.3','sourceRevision':'" + kRevision +
                             "','protocolVersion':'1','schemaHash':'" + std::string(kSchemaHash) +
                             "'}";
// Written without the outer braces, so that a case can wrap it as it is or put another key in
// front, as the one with a stray requestId does.
const std::string kRuntimeQuery =
    "'expectedHostEpoch':'host_1','target':" + kTarget + ",'expectedRuntimeEpoch':'runtime_1'";
// The sole timing that passes. It is decoded alone as a lease and also nested in the initialize
// result, where a faulty lease is reported under the path params.lease.
const std::string kLease = "{'leaseId':'lease_1','ttlMs':30000,'pingIntervalMs':10000}";
// A complete host; the case with an empty first value spells out its own object instead of editing
// this one.
const std::string kHostInfo =
    "{'os':'linux','arch':'amd64','shellKind':'bash','sandboxBackend':'landlock'}";
// Every choice is filled in. Catalogue cases that test something else pass this, so that the
// profile cannot be the source of their error.
const std::string kProfile =
    "{'model':'m','effort':'high','collaborationMode':'normal','tokenMode':'full',"
    "'toolApprovalMode':'ask'}";

// Encodes the capabilities at the time of the call, so the fixtures follow the program's own value
// and not a copied text. A failure is recorded with EXPECT because ASSERT returns without a value
// and cannot be used in a function that returns a string.
std::string capabilitiesJSON() {
  base::Result<std::string> caps = Encode(FrozenCapabilities());
  EXPECT_TRUE(caps.has_value());
  // Falls back to an empty object so that the caller can go on after the recorded failure; reading
  // the value of a failed result would not be valid.
  return caps ? *caps : std::string("{}");
}

// Both arguments are complete JSON objects inserted as they are. Since everything around them is
// valid, an error must come from the lease or the host that the case supplied.
std::string initializeResult(std::string_view lease, std::string_view host) {
  return "{'buildId':" + kBuildID + ",'hostEpoch':'host_1','lease':" + std::string(lease) +
         ",'host':" + std::string(host) + ",'capabilities':" + capabilitiesJSON() + "}";
}

// Takes the hint list as JSON text and keeps the other lists valid. The feature state leaves out
// its summary, so the passing case also shows that this key is optional.
std::string configSummary(std::string_view hints) {
  return "{'revision':'rev_1','effectiveScopes':[{'name':'user','active':true}],"
         "'displayPaths':[{'scope':'user','displayPath':'~/.kestovan/config.toml'}],"
         "'featureStates':[{'feature':'memory','available':false}],'cliHints':" +
         std::string(hints) + "}";
}

// The three arguments are raw JSON inserted unchecked, which lets a case pass a null list or an
// unknown mode. The token and approval modes are fixed, as no case here varies them.
std::string workspaceCatalog(std::string_view models, std::string_view modes,
                             std::string_view profile) {
  return "{'revision':'catalog_1','models':" + std::string(models) +
         ",'collaborationModes':" + std::string(modes) +
         ",'tokenModes':['full','economy'],'toolApprovalModes':['ask','auto','yolo'],"
         "'defaultProfile':" +
         std::string(profile) + "}";
}

// A row holds a label, the decoder, the input and the expected error, where an empty text means
// success. Messages that start with "params." come from the field rules and give a path, also for
// results. A record's own Validate runs after them and has no path at the top level: ttlMs 0 gives
// "params.ttlMs is below its minimum", but an interval of 10001 gives the bare timing message.
// When the record is nested, its message gets the path in front, as in "params.lease: ...".
TEST(RecordsHostTest, DecodeTable) {
  // A valid entry whose default effort is among its levels. It is used in the passing case; the
  // case with null levels writes its own entry.
  const std::string model =
      "{'ref':'model_1','provider':'p','model':'m','effort':{'supported':true,'default':'high',"
      "'levels':['low','high']}}";
  // Leaves out the parent reference, which is optional. In the blank name case it serves as the
  // directory and as the first entry, so the faulty entry is the second and the error must say
  // entries[1].
  const std::string dirItem = "{'directoryRef':'dir_1','name':'src','displayPath':'/w/src'}";
  // Ends right after the colon so that a case supplies the count and the closing brace: "0}"
  // passes, "1}" reaches the record's check and "-1}" stops at the field's minimum.
  const std::string topic = "'topicId':'topic_1','title':'Work','createdAtMs':1,'sessionCount':";
  // Some rows fix how the decoder reads odd input. Blank input and null both count as an object
  // without keys, so the first required key is reported, while [] is refused as not an object. Of
  // two equal keys the last wins, so a TTL of 1 followed by 30000 passes. Keys are matched with
  // their case, unknown keys are refused, and 30000.0 does not fit an integer field.
  const std::vector<DecodeCase> cases = {
      // Connection.
      {"initialize params", &decodeAs<InitializeParams>,
       J("{'buildId':" + kBuildID + ",'clientInstanceId':'client_1','workspace':'/w'}"), ""},
      {"initialize workspace only spaces", &decodeAs<InitializeParams>,
       J("{'buildId':" + kBuildID + ",'clientInstanceId':'client_1','workspace':'   '}"),
       "params.workspace must be non-empty"},
      {"initialize without client instance", &decodeAs<InitializeParams>,
       J("{'buildId':" + kBuildID + ",'workspace':'/w'}"), "params.clientInstanceId is required"},
      {"initialize resume lease empty", &decodeAs<InitializeParams>,
       J("{'buildId':" + kBuildID +
         ",'clientInstanceId':'client_1','resumeLeaseId':'','workspace':'/w'}"),
       ""},
      {"initialize resume lease blank", &decodeAs<InitializeParams>,
       J("{'buildId':" + kBuildID +
         ",'clientInstanceId':'client_1','resumeLeaseId':'  ','workspace':'/w'}"),
       "params.resumeLeaseId must be a non-empty opaque string"},
      {"initialize key differing in case", &decodeAs<InitializeParams>,
       J("{'buildId':" + kBuildID + ",'clientInstanceId':'c','workspace':'/w','Workspace':'/w'}"),
       "params do not match the registered type"},
      {"initialize build id null", &decodeAs<InitializeParams>,
       J("{'buildId':null,'clientInstanceId':'client_1','workspace':'/w'}"),
       "params.buildId must not be null"},
      {"initialize build id check nested", &decodeAs<InitializeParams>,
       J("{'buildId':{'productVersion':'1','sourceRevision':'" + kRevision +
         "','protocolVersion':'1','schemaHash':'sha256:x'},'clientInstanceId':'c',"
         "'workspace':'/w'}"),
       "params.buildId: schemaHash must be sha256 followed by 64 lowercase hex characters"},
      {"initialize result", &decodeAs<InitializeResult>, J(initializeResult(kLease, kHostInfo)),
       ""},
      {"initialize result lease check nested", &decodeAs<InitializeResult>,
       J(initializeResult("{'leaseId':'lease_1','ttlMs':30000,'pingIntervalMs':10001}", kHostInfo)),
       "params.lease: lease timing does not match the frozen 30s/10s contract"},
      {"initialize result host os empty", &decodeAs<InitializeResult>,
       J(initializeResult(kLease,
                          "{'os':'','arch':'amd64','shellKind':'bash','sandboxBackend':'none'}")),
       "params.host.os must be non-empty"},
      {"lease", &decodeAs<LeaseInfo>, J(kLease), ""},
      {"lease ttl zero: field rule before check", &decodeAs<LeaseInfo>,
       J("{'leaseId':'lease_1','ttlMs':0,'pingIntervalMs':10000}"),
       "params.ttlMs is below its minimum"},
      {"lease ping interval off", &decodeAs<LeaseInfo>,
       J("{'leaseId':'lease_1','ttlMs':30000,'pingIntervalMs':10001}"),
       "lease timing does not match the frozen 30s/10s contract"},
      {"lease ttl as float literal", &decodeAs<LeaseInfo>,
       J("{'leaseId':'lease_1','ttlMs':30000.0,'pingIntervalMs':10000}"),
       "params do not match the registered type"},
      {"ping params empty input", &decodeAs<PingParams>, "  ", "params.leaseId is required"},
      {"ping params trailing value", &decodeAs<PingParams>, J("{'leaseId':'lease_1'} {}"),
       "params contain trailing JSON"},
      {"ping result", &decodeAs<PingResult>, J("{'hostEpoch':'host_1','leaseTtlMs':30000}"), ""},
      {"ping result ttl 29999", &decodeAs<PingResult>,
       J("{'hostEpoch':'host_1','leaseTtlMs':29999}"), "leaseTtlMs must be 30000"},
      {"ping result duplicate key: last wins", &decodeAs<PingResult>,
       J("{'hostEpoch':'host_1','leaseTtlMs':1,'leaseTtlMs':30000}"), ""},
      {"detach result", &decodeAs<DetachResult>, J("{'detached':true}"), ""},
      {"detach result false", &decodeAs<DetachResult>, J("{'detached':false}"),
       "params.detached must be true"},

      // Host.
      {"host capabilities result", &decodeAs<HostCapabilitiesResult>,
       J("{'hostEpoch':'host_1','capabilities':" + capabilitiesJSON() + "}"), ""},
      {"host config summary", &decodeAs<HostConfigSummaryResult>,
       J(configSummary("[{'label':'Logs','command':'kestovan remote logs'}]")), ""},
      {"host config summary uncontrolled command", &decodeAs<HostConfigSummaryResult>,
       J(configSummary("[{'label':'Logs','command':'kestovan remote logs --follow'}]")),
       "params.cliHints[0].command is not a controlled CLI command"},
      {"host config summary list null", &decodeAs<HostConfigSummaryResult>,
       J("{'revision':'rev_1','effectiveScopes':[],'displayPaths':[],'featureStates':null,"
         "'cliHints':[]}"),
       "params.featureStates must not be null"},
      {"host config summary list missing", &decodeAs<HostConfigSummaryResult>,
       J("{'revision':'rev_1','displayPaths':[],'featureStates':[],'cliHints':[]}"),
       "params.effectiveScopes is required"},

      // Workspace.
      {"browse with neither ref nor path", &decodeAs<WorkspaceBrowseParams>,
       J("{'expectedHostEpoch':'host_1'}"), ""},
      {"browse with both ref and path", &decodeAs<WorkspaceBrowseParams>,
       J("{'expectedHostEpoch':'host_1','directoryRef':'dir_1','typedPath':'/srv'}"),
       "directoryRef and typedPath are mutually exclusive"},
      {"browse typed path, limit 1000", &decodeAs<WorkspaceBrowseParams>,
       J("{'expectedHostEpoch':'host_1','typedPath':'/srv','limit':1000}"), ""},
      {"browse limit 1001", &decodeAs<WorkspaceBrowseParams>,
       J("{'expectedHostEpoch':'host_1','limit':1001}"), "params.limit exceeds its maximum"},
      {"browse limit 0 is an absent limit", &decodeAs<WorkspaceBrowseParams>,
       J("{'expectedHostEpoch':'host_1','limit':0}"), ""},
      {"browse limit -1", &decodeAs<WorkspaceBrowseParams>,
       J("{'expectedHostEpoch':'host_1','limit':-1}"), "params.limit is below its minimum"},
      {"browse result entry name blank", &decodeAs<WorkspaceBrowseResult>,
       J("{'directory':" + dirItem + ",'entries':[" + dirItem +
         ",{'directoryRef':'dir_2','name':' ','displayPath':'/w/x'}],'hasMore':false}"),
       "params.entries[1].name must be non-empty"},
      {"browse result more pages", &decodeAs<WorkspaceBrowseResult>,
       J("{'directory':" + dirItem + ",'entries':[],'hasMore':true,'nextCursor':'c_2'}"), ""},
      {"list result last page", &decodeAs<WorkspaceListResult>, J("{'items':[],'hasMore':false}"),
       ""},
      {"list result cursor without more", &decodeAs<WorkspaceListResult>,
       J("{'items':[],'hasMore':false,'nextCursor':'c_2'}"), "nextCursor requires hasMore"},
      {"list result more without cursor", &decodeAs<WorkspaceListResult>,
       J("{'items':[],'hasMore':true}"), "hasMore requires nextCursor"},
      {"list result more with empty cursor", &decodeAs<WorkspaceListResult>,
       J("{'items':[],'hasMore':true,'nextCursor':''}"), "hasMore requires nextCursor"},
      {"list result items null", &decodeAs<WorkspaceListResult>,
       J("{'items':null,'hasMore':false}"), "params.items must not be null"},
      {"list result items missing", &decodeAs<WorkspaceListResult>, J("{'hasMore':false}"),
       "params.items is required"},
      {"list result hasMore missing", &decodeAs<WorkspaceListResult>, J("{'items':[]}"),
       "params.hasMore is required"},
      {"list result item check path", &decodeAs<WorkspaceListResult>,
       J("{'items':[{'workspaceId':'workspace_1','name':'w','displayPath':''}],'hasMore':false}"),
       "params.items[0].displayPath must be non-empty"},
      {"open: envelope keys at the top level", &decodeAs<WorkspaceOpenParams>,
       J("{" + kHostMutation + ",'primaryDirectoryRef':'dir_1'}"), ""},
      {"open: envelope keys nested only", &decodeAs<WorkspaceOpenParams>,
       J("{'hostMutation':{" + kHostMutation + "},'primaryDirectoryRef':'dir_1'}"),
       "params.requestId is required"},
      {"open: envelope keys nested beside the top-level ones", &decodeAs<WorkspaceOpenParams>,
       J("{" + kHostMutation + ",'primaryDirectoryRef':'dir_1','HostMutation':{" + kHostMutation +
         "}}"),
       "params do not match the registered type"},
      {"open result disposition", &decodeAs<WorkspaceOpenResult>,
       J("{'workspace':{'workspaceId':'workspace_1','name':'w','displayPath':'/w'},"
         "'disposition':'reopened'}"),
       "params.disposition has invalid enum value \"reopened\""},
      {"close: blank host epoch", &decodeAs<WorkspaceCloseParams>,
       J("{'requestId':'req_1','expectedHostEpoch':'  ','workspaceId':'workspace_1'}"),
       "params.expectedHostEpoch must be a non-empty opaque string"},
      {"close result", &decodeAs<WorkspaceCloseResult>, J("{'disposition':'already_closed'}"), ""},

      // Catalogues.
      {"workspace catalog", &decodeAs<WorkspaceCatalogResult>,
       J(workspaceCatalog("[" + model + "]", "['normal','plan','goal']", kProfile)), ""},
      {"workspace catalog mode outside the enumeration", &decodeAs<WorkspaceCatalogResult>,
       J(workspaceCatalog("[]", "['normal','Plan']", kProfile)),
       "params.collaborationModes[1] has invalid enum value \"Plan\""},
      {"workspace catalog effort levels null", &decodeAs<WorkspaceCatalogResult>,
       J(workspaceCatalog("[{'ref':'model_1','provider':'p','model':'m','effort':{'supported':"
                          "false,'levels':null}}]",
                          "[]", kProfile)),
       "params.models[0].effort.levels must not be null"},
      {"workspace catalog default profile mode empty", &decodeAs<WorkspaceCatalogResult>,
       J(workspaceCatalog("[]", "[]",
                          "{'model':'m','effort':'high','collaborationMode':'normal',"
                          "'tokenMode':'full','toolApprovalMode':''}")),
       "params.defaultProfile.toolApprovalMode has invalid enum value \"\""},
      {"session catalog params", &decodeAs<SessionCatalogParams>, J("{" + kRuntimeQuery + "}"), ""},
      {"session catalog params with a mutation key", &decodeAs<SessionCatalogParams>,
       J("{'requestId':'req_1'," + kRuntimeQuery + "}"), "params do not match the registered type"},
      {"session catalog params blank session", &decodeAs<SessionCatalogParams>,
       J("{'expectedHostEpoch':'host_1','target':{'workspaceId':'workspace_1','sessionId':'  '},"
         "'expectedRuntimeEpoch':'runtime_1'}"),
       "params.target.sessionId must be a non-empty opaque string"},
      {"session catalog result", &decodeAs<SessionCatalogResult>,
       J("{'revision':'catalog_2','commands':[{'name':'/help'}],'mcpServers':[{'name':'fs',"
         "'available':true,'toolCount':0}],'skills':[{'id':'skill_1','name':'s','scope':'user'}],"
         "'plugins':[{'id':'plug','name':'P','enabled':false}]}"),
       ""},
      {"session catalog result negative tool count", &decodeAs<SessionCatalogResult>,
       J("{'revision':'catalog_2','commands':[],'mcpServers':[{'name':'fs','available':true,"
         "'toolCount':-1}],'skills':[],'plugins':[]}"),
       "params.mcpServers[0].toolCount is below its minimum"},
      {"session catalog result skill without id", &decodeAs<SessionCatalogResult>,
       J("{'revision':'catalog_2','commands':[],'mcpServers':[],'skills':[{'id':'','name':'s',"
         "'scope':'user'}],'plugins':[]}"),
       "params.skills[0].id must be a non-empty opaque string"},

      // Topics.
      {"topic list params", &decodeAs<TopicListParams>,
       J("{'expectedHostEpoch':'host_1','workspaceId':'workspace_1','cursor':'','limit':5}"), ""},
      {"topic list result item time negative", &decodeAs<TopicListResult>,
       J("{'items':[{'topicId':'topic_1','title':'t','createdAtMs':-5,'sessionCount':0,"
         "'lastActivityAtMs':0}],'hasMore':false}"),
       "params.items[0].createdAtMs is below its minimum"},
      {"topic list result paging", &decodeAs<TopicListResult>,
       J("{'items':[],'hasMore':false,'nextCursor':'c'}"), "nextCursor requires hasMore"},
      {"topic create params without title", &decodeAs<TopicCreateParams>,
       J("{" + kHostMutation + ",'workspaceId':'workspace_1'}"), ""},
      {"topic create result", &decodeAs<TopicCreateResult>, J("{" + topic + "0}"), ""},
      {"topic create result holding a session", &decodeAs<TopicCreateResult>, J("{" + topic + "1}"),
       "new Topic sessionCount must be zero"},
      {"topic create result negative count: field rule first", &decodeAs<TopicCreateResult>,
       J("{" + topic + "-1}"), "params.sessionCount is below its minimum"},
      {"topic rename blank title", &decodeAs<TopicRenameParams>,
       J("{" + kHostMutation + ",'workspaceId':'workspace_1','topicId':'topic_1','title':''}"),
       "params.title must be non-empty"},
      {"topic delete params not an object", &decodeAs<TopicDeleteParams>, "[]",
       "params must be a JSON object"},
      {"topic delete params null", &decodeAs<TopicDeleteParams>, "null",
       "params.requestId is required"},
      {"topic delete result false", &decodeAs<TopicDeleteResult>, J("{'deleted':false}"),
       "params.deleted must be true"},
      {"topic trash result", &decodeAs<TopicTrashResult>,
       J("{'disposition':'cleanup_pending','trashedSessions':3}"), ""},
      {"topic trash result disposition", &decodeAs<TopicTrashResult>,
       J("{'disposition':'deleted','trashedSessions':0}"),
       "params.disposition has invalid enum value \"deleted\""},
  };
  // The rows hold decoder addresses and text, so decoding starts here and not while the table is
  // built.
  ExpectDecodeCases(cases);
}

// The records' own checks on values built in memory (what a handler hands the router).
TEST(RecordsHostTest, ChecksInMemory) {
  // Builds a lease in which just the two timings vary. They have the same type, so their order in
  // the call matters: TTL first, then the ping interval.
  auto lease = [](int64_t ttl, int64_t ping) {
    LeaseInfo l;
    // Set to a usable value so that the timing is the one thing left to object to.
    l.LeaseID = "lease_1";
    l.TTLMillis = ttl;
    l.PingIntervalMs = ping;
    return l.Validate();
  };
  // An empty argument stands for a field that was not given, which is how the record itself
  // represents it.
  auto browse = [](std::string ref, std::string path) {
    WorkspaceBrowseParams p;
    p.ExpectedHostEpoch = "host_1";
    p.DirectoryRef = ref;
    p.TypedPath = path;
    return p.Validate();
  };
  // Uses the topic list to try the paging rule both ways; the browse and workspace lists each get
  // one row below, to show that they apply it as well.
  auto paging = [](bool more, std::string cursor) {
    TopicListResult r;
    r.HasMore = more;
    r.NextCursor = cursor;
    return r.Validate();
  };
  // Validate is called while this table is built, so a row already holds the resulting error
  // beside the expected text. The messages have no path, since no decoder is involved. The target
  // rows show that blank includes Unicode spaces: U+3000 and U+00A0 together still count as empty.
  // Rows that fill a record by position, such as the topic with 0 and 0, depend on the order of
  // its members.
  const std::vector<CheckCase> cases = {
      {"target blank workspace", RuntimeTarget{" \t", "session_1"}.Validate(),
       "workspaceId and sessionId must be non-empty opaque strings"},
      {"target blank in Unicode", RuntimeTarget{"\u3000\u00a0", "session_1"}.Validate(),
       "workspaceId and sessionId must be non-empty opaque strings"},
      {"target blank session", RuntimeTarget{"workspace_1", ""}.Validate(),
       "workspaceId and sessionId must be non-empty opaque strings"},
      {"target", RuntimeTarget{"workspace_1", "session_1"}.Validate(), ""},
      {"lease frozen", lease(30000, 10000), ""},
      {"lease ttl off", lease(29999, 10000),
       "lease timing does not match the frozen 30s/10s contract"},
      {"lease ping off", lease(30000, 0),
       "lease timing does not match the frozen 30s/10s contract"},
      {"ping 30000", PingResult{"host_1", 30000}.Validate(), ""},
      {"ping 30001", PingResult{"host_1", 30001}.Validate(), "leaseTtlMs must be 30000"},
      {"browse neither", browse("", ""), ""},
      {"browse ref", browse("dir_1", ""), ""},
      {"browse both", browse("dir_1", "/srv"), "directoryRef and typedPath are mutually exclusive"},
      {"paging more with cursor", paging(true, "c"), ""},
      {"paging more without cursor", paging(true, ""), "hasMore requires nextCursor"},
      {"paging cursor without more", paging(false, "c"), "nextCursor requires hasMore"},
      {"browse result paging", WorkspaceBrowseResult{{}, {}, true, {}}.Validate(),
       "hasMore requires nextCursor"},
      {"workspace list paging", WorkspaceListResult{{}, false, "c"}.Validate(),
       "nextCursor requires hasMore"},
      {"topic create zero", TopicCreateResult{"topic_1", "t", 0, 0}.Validate(), ""},
      {"topic create one", TopicCreateResult{"topic_1", "t", 0, 1}.Validate(),
       "new Topic sessionCount must be zero"},
  };
  // Compares the collected errors with their texts; an empty text expects no error.
  ExpectCheckCases(cases);
}

// The order is validate, encode, inspect the text, decode, compare. Each step relies on the one
// before, so most of them stop the test when they fail.
TEST(RecordsHostTest, InitializeResultRoundTrip) {
  InitializeResult in;
  // Returns the value together with an error, and the value is used only after the error has been
  // ruled out.
  auto [build, build_err] = NewBuildID("1.2.3", kRevision);
  ASSERT_FALSE(build_err) << build_err.Message();
  in.BuildID = build;
  in.HostEpoch = "host_0123";
  // Filled by position: identifier, TTL, ping interval. Swapping the two numbers would still
  // compile, but the validation below would refuse a lease of 10000 and 30000.
  in.Lease = LeaseInfo{"lease_7", 30000, 10000};
  in.Host = HostInfo{"linux", "arm64", "bash", "bubblewrap"};
  // Taken from the same source as the JSON fixtures, so no second list has to be kept in step.
  in.Capabilities = FrozenCapabilities();
  // Validating before encoding makes sure that a later failure points at the encoder or the
  // decoder and not at a badly built value. The message on the right is computed just when the
  // assertion fails.
  ASSERT_FALSE(validateDecoded(in)) << validateDecoded(in).Message();

  base::Result<std::string> wire = Encode(in);
  // Has to stop the test, because the lines below read the text through the result.
  ASSERT_TRUE(wire.has_value()) << wire.error().Message();
  // Fixes the build ID as the first key, with its version and revision in that order and no spaces
  // between. The fragment stops there, so the rest of the build ID is left to the comparison at
  // the end.
  EXPECT_TRUE(wire->starts_with(
      J("{'buildId':{'productVersion':'1.2.3','sourceRevision':'" + kRevision + "'")))
      << *wire;
  // One unbroken fragment, so it fixes the key order from the host epoch through the lease and the
  // host to the capabilities, and not just their presence. It ends at the opening brace and says
  // nothing about what the capabilities contain.
  EXPECT_NE(wire->find(J("'hostEpoch':'host_0123','lease':{'leaseId':'lease_7','ttlMs':30000,"
                         "'pingIntervalMs':10000},'host':{'os':'linux','arch':'arm64',"
                         "'shellKind':'bash','sandboxBackend':'bubblewrap'},'capabilities':{")),
            std::string::npos)
      << *wire;

  // Uses the validating decoder, so the encoder's own output must also satisfy the field rules and
  // the record checks.
  base::Result<InitializeResult> out = decodeAndValidate<InitializeResult>(*wire);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The defaulted comparison goes through the nested records and so covers the parts that the text
  // checks leave open, such as the capabilities.
  EXPECT_EQ(*out, in);
}

// Mutations carry their envelope first; queries and connection methods carry none.
TEST(RecordsHostTest, MethodTable) {
  // Kept in a local because the function returns by value; the loop below holds references into
  // it.
  const std::vector<MethodRecords> methods = HostMethods();
  // Three connection methods, two for the host, four for workspaces, two catalogues and five for
  // topics make 16, so a new method must change this number. It stops the test on a mismatch
  // because front and back are not valid on an empty vector.
  ASSERT_EQ(methods.size(), 16u);
  // Just the two ends are pinned by name; a swap between methods in the middle would not be
  // noticed here.
  EXPECT_EQ(methods.front().Name, "remote/initialize");
  EXPECT_EQ(methods.back().Name, "topic/trash");
  // The list of allowed classes is looked up by the name of the enumeration and comes back as a
  // pointer, so it is checked once before the loop reads through it.
  const std::vector<std::string>* classes = EnumValues("OperationClass");
  ASSERT_NE(classes, nullptr);
  for (const MethodRecords& m : methods) {
    // Adds the method name to any failure in this round; without it the messages would not tell
    // which entry is wrong.
    SCOPED_TRACE(std::string(m.Name));
    // A missing record ends the whole test and not just this round, since the lines below read
    // through the pointer.
    ASSERT_NE(m.Params, nullptr);
    ASSERT_NE(m.Result, nullptr);
    // Catches a misspelt class, which the branches below would otherwise treat as a method without
    // an envelope.
    EXPECT_NE(std::find(classes->begin(), classes->end(), m.Class), classes->end());
    // The connection methods are exactly the three of "remote/".
    EXPECT_EQ(m.Class == "connection", m.Name.starts_with("remote/"));
    // Params without fields have no first descriptor; the null keeps the following line from
    // reading an empty list.
    const FieldDesc* first = m.Params->fields.empty() ? nullptr : &m.Params->fields.front();
    const bool embeds = first != nullptr && first->embedded;
    // The class decides the envelope: a host mutation must embed HostMutation as its first field.
    // The assertion stops before the type is read through a descriptor that may be null.
    if (m.Class == "host_mutation") {
      ASSERT_TRUE(embeds);
      EXPECT_EQ(first->type->record().name, "HostMutation");
    } else if (m.Class == "session_query") {
      // The session query is the other class with an envelope, here RuntimeQuery; the remaining
      // classes must embed nothing at all.
      ASSERT_TRUE(embeds);
      EXPECT_EQ(first->type->record().name, "RuntimeQuery");
    } else {
      EXPECT_FALSE(embeds);
    }
    // Compares addresses, so the expected flag is true just for the first field, and only if an
    // envelope was found. For the params of topic create this means that HostMutation is embedded
    // while the workspace and the title are not. With no fields the loop does nothing.
    for (const FieldDesc& f : m.Params->fields) EXPECT_TRUE(f.embedded == (&f == first && embeds));
  }
}

}  // namespace records_host_test
}  // namespace kestovan::remote::protocol
