// The install_source tool: arguments, schema, plan id, summaries, the approval rules, apply and
// uninstall flows, end to end over a temporary home and workspace.
#include "installsource/tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/json.h"
#include "installsource/errors.h"
#include "pluginpkg/state.h"
#include "testsupport/temp_dir.h"

namespace kestovan::installsource {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, because ofstream does not. An existing file is replaced, and
// binary mode keeps the bytes as given, which the later content comparisons rely on.
void toolTestWrite(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike to the caller.
std::string toolTestRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a minimal skill file: front matter with a name and a description, then one line of body.
// The values are inserted unquoted, so they must be plain enough for the front matter.
std::string toolTestSkill(std::string_view name, std::string_view description) {
  return fmt::format("---\nname: {}\ndescription: {}\n---\nDo the {} thing.\n", name, description,
                     name);
}

// A workspace and a home with its product home, the environment pointed at them.
class toolTestHome {
 public:
  // Pointing the three variables into the temporary folder keeps code that falls back on the
  // environment away from the real home.
  toolTestHome()
      : env_({{"HOME", dir_ / "home"},
              {"KESTOVAN_HOME", dir_ / "home/.kestovan"},
              {"XDG_CONFIG_HOME", dir_ / "home/.config"}}) {
    fs::create_directories(ws());
    // Also creates the home itself, as the parent of the product home.
    fs::create_directories(kestovanHome());
  }

  std::string ws() const { return dir_ / "ws"; }
  std::string home() const { return dir_ / "home"; }
  std::string kestovanHome() const { return dir_ / "home/.kestovan"; }
  std::string path(std::string_view rel) const { return dir_ / rel; }

  // The callbacks, the connector and the network stay empty. With kApprovalRequired the result is
  // therefore a headless session until a test sets opts.approval.
  ToolOptions options(ApprovalPolicy policy = ApprovalPolicy::kUserInitiated) const {
    ToolOptions o;
    o.root = ws();
    o.home = home();
    o.policy = policy;
    return o;
  }

 private:
  // Must stay above env_: members are initialised in declaration order, and env_ is built from
  // paths inside this folder.
  testsupport::TempDir dir_{"kestovan-install-tool-"};
  base::env::ScopedOverride env_;
};

// For calls that should succeed. Responses such as "blocked" or "denied" count as success here,
// since Execute returns them as text; an Execute error fails the test and yields a default
// response. The context can be replaced so that a test can pass a cancelled one.
response toolTestRun(tool::Tool& t, const base::Json& args, const base::Context& ctx = {}) {
  auto text = t.Execute(ctx, base::CompactJson(args));
  EXPECT_TRUE(text) << (text ? "" : text.error().Message());
  if (!text) return {};
  auto r = DecodeResponse(*text);
  EXPECT_TRUE(r) << *text;
  return r ? *r : response{};
}

// The counterpart of toolTestRun, for calls that Execute must refuse with an error. The streamed
// *text is evaluated only when the check fails, which is exactly when there is a value to read.
std::string toolTestError(tool::Tool& t, const base::Json& args) {
  auto text = t.Execute(base::Context{}, base::CompactJson(args));
  EXPECT_FALSE(text) << *text;
  return text ? "" : text.error().Message();
}

// ---------------------------------------------------------------------------------------------

TEST(InstallSourceTool, ArgumentErrors) {
  // The folders need not exist, because these calls fail while the arguments are decoded, before
  // any planning.
  auto t = NewTool({.root = "/ws", .home = "/home/u"});
  // A source or name of blanks counts as missing, since it is trimmed first. The op is matched
  // exactly: "Install" is refused with its original spelling, although scope and mode accept other
  // letter cases.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "install_source requires a non-empty source"},
      {R"({"source":"   "})", "install_source requires a non-empty source"},
      {R"({"op":"Install","source":"x"})",
       R"(install_source: op "Install" is not supported (want install|uninstall))"},
      {R"({"op":"uninstall","name":"  "})",
       "install_source: op=uninstall requires a non-empty name"},
  };
  for (const auto& [args, want] : cases) {
    auto r = t->Execute(base::Context{}, args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().Message(), want) << args;
  }
  // A string where a boolean belongs is a decoding error. Just the prefix is compared, as the rest
  // is the decoder's own wording.
  auto bad = t->Execute(base::Context{}, R"({"apply":"yes","source":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("install_source: invalid args: json: "))
      << bad.error().Message();
  EXPECT_TRUE(base::Unwrap(bad.error())) << "the decoder's error stays reachable";
}

TEST(InstallSourceTool, RequestNormalisation) {
  // Each value needs a different repair: the source and scope lose their blanks, scope and mode
  // are lowercased, and the transport and tier are aliases mapped to "http" and "background".
  // "Skills" is no known kind even when trimmed and lowercased, so it falls back to "auto" instead
  // of failing.
  auto req =
      decodeToolRequest(R"({"source":"  ./x  ","kind":" Skills ","scope":" GLOBAL ","mode":"Copy",)"
                        R"("transport":"Streamable-HTTP","tier":"LAZY"})");
  ASSERT_TRUE(req) << req.error().Message();
  // The arguments carry no op, so this is the default.
  EXPECT_EQ(req->Op, "install");
  EXPECT_EQ(req->Source, "./x");
  EXPECT_EQ(req->Kind, "auto");
  EXPECT_EQ(req->Scope, "global");
  EXPECT_TRUE(req->scopeExplicit);
  EXPECT_EQ(req->Mode, "copy");
  EXPECT_EQ(req->Transport, "http");
  EXPECT_EQ(req->Tier, "background");

  // An unknown scope is dropped and not counted as explicit, so the request behaves as if none had
  // been given.
  auto other = decodeToolRequest(R"({"source":"x","scope":"everywhere","tier":"later"})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Scope, "");
  EXPECT_FALSE(other->scopeExplicit);
  EXPECT_EQ(other->Tier, "later") << "an unknown tier is kept for the MCP builder to flag";
}

TEST(InstallSourceTool, NameDescriptionAndSchema) {
  auto t = NewTool({.root = "/ws", .home = "/home/u"});
  EXPECT_EQ(t->Name(), "install_source");
  EXPECT_FALSE(t->ReadOnly());
  EXPECT_TRUE(t->Description().starts_with("Plan, install, or uninstall a Kestovan skill"));

  const std::string schema = t->Schema();
  auto parsed = base::ParseJson(schema);
  ASSERT_TRUE(parsed) << schema;
  EXPECT_EQ((*parsed)["type"], "object");
  // The list is present but empty, because what is required depends on the op: an install needs a
  // source, an uninstall a name.
  EXPECT_TRUE((*parsed)["required"].is_array() && (*parsed)["required"].empty());
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*parsed)["properties"].items()) keys.push_back(k);
  // This is the order in which the schema writes the properties, not an alphabetical one, so
  // moving a property in the schema fails the comparison below.
  const std::vector<std::string> want = {
      "op",      "source", "kind", "apply",   "scope", "mode",    "name",   "transport",
      "command", "args",   "env",  "headers", "tier",  "replace", "strict", "planId"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ((*parsed)["properties"]["kind"]["enum"],
            base::Json::array({"auto", "skill", "mcp", "plugin"}));
  EXPECT_EQ((*parsed)["properties"]["env"]["additionalProperties"]["type"], "string");
  // One property per line, each indented by two spaces.
  size_t propertyLines = 0;
  // The pattern is a line break, exactly two spaces and a quote, so deeper indented lines do not
  // match. Stepping pos by one moves past the match just found.
  for (size_t pos = 0; (pos = schema.find("\n  \"", pos)) != std::string::npos; ++pos) {
    ++propertyLines;
  }
  // There are 16 properties, so a property split over lines at this indent, or two sharing a line,
  // changes the count.
  EXPECT_EQ(propertyLines, want.size());
  EXPECT_TRUE(
      (*parsed)["properties"]["planId"]["description"].get<std::string>().starts_with("Optional."));

  // The schema depends on the policy: where approval is required, the planId description tells the
  // model that an apply needs it.
  auto modelFacing = NewTool({.root = "/ws", .policy = ApprovalPolicy::kApprovalRequired});
  auto modelSchema = base::ParseJson(modelFacing->Schema());
  ASSERT_TRUE(modelSchema);
  EXPECT_TRUE((*modelSchema)["properties"]["planId"]["description"].get<std::string>().starts_with(
      "Required with apply=true."));
}

// ---------------------------------------------------------------------------------------------
// Plan id.

action toolTestAction(std::string kind, std::string name, std::string scope = "project") {
  // Builds an action without running the planner. Any kind other than "skill" gets the MCP install
  // action, so it suits skill and mcp; status, source and target stay empty.
  action a;
  a.Kind = std::move(kind);
  a.Action = a.Kind == "skill" ? "copy_skill" : "install_mcp_server";
  a.RiskLevel = "low";
  a.Name = std::move(name);
  a.Scope = std::move(scope);
  return a;
}

TEST(InstallSourcePlanID, BytesOfTheHashedRecord) {
  // Scope is left unset on purpose: the "project" in the expected record comes from the action.
  // Strict is not set either, and the record shows that it defaults to true.
  request req;
  req.Op = "install";
  req.Source = "https://x/<a>&b";
  req.Kind = "auto";
  req.Mode = "auto";
  // The blanks reappear in the expected record: the hash takes the name as it stands and does not
  // trim it.
  req.Name = " n ";
  // Given as B then A but hashed as A then B, so the order in which a caller lists variables does
  // not change the id.
  req.Env = {{"B", "2"}, {"A", "1"}};
  // Both planId and apply are set to show that they leave no trace in the record.
  req.PlanID = "ignored";
  req.Apply = true;
  action a = toolTestAction("skill", "s");
  a.Source = "<src>";
  // Internal fields are not hashed.
  a.preparedRoot = "/tmp/x";
  a.cleanup = [] {};

  const std::string want =
      R"({"op":"install","source":"https://x/\u003ca\u003e\u0026b","kind":"auto","scope":"project",)"
      R"("mode":"auto","name":" n ","transport":"","command":"","env":{"A":"1","B":"2"},"tier":"",)"
      R"("replace":false,"strict":true,"actions":[{"kind":"skill","action":"copy_skill",)"
      R"("status":"","riskLevel":"low","name":"s","source":"\u003csrc\u003e","scope":"project"}]})";
  const std::string id = computePlanID({a}, req);
  EXPECT_EQ(id, "sha256:" + base::Sha256Hex(want, 16));
  // "sha256:" has 7 characters and 16 bytes make 32 hex digits, 39 together.
  EXPECT_EQ(id.size(), 39u);

  // An empty plan hashes an empty list and an empty scope.
  request bare;
  bare.Op = "install";
  bare.Source = "s";
  bare.Strict = false;
  // The env member is missing here because the map is empty, while the empty strings are still
  // written.
  EXPECT_EQ(computePlanID({}, bare),
            "sha256:" + base::Sha256Hex(R"({"op":"install","source":"s","kind":"","scope":"",)"
                                        R"("mode":"","name":"","transport":"","command":"",)"
                                        R"("tier":"","replace":false,"strict":false,"actions":[]})",
                                        16));
}

TEST(InstallSourcePlanID, StableOverOrderAndSensitiveToHashedFields) {
  request req;
  req.Op = "install";
  req.Source = "./src";
  std::vector<action> plan = {toolTestAction("skill", "b"), toolTestAction("mcp", "z"),
                              toolTestAction("skill", "a")};
  // The order becomes skill a, skill b, mcp z. Sorted by kind and then name, both lists become mcp
  // z, skill a, skill b, so they hash alike.
  std::vector<action> reordered = {plan[2], plan[0], plan[1]};
  const std::string id = computePlanID(plan, req);
  EXPECT_EQ(computePlanID(reordered, req), id);

  // An apply request differs from its plan request in these two fields. If either were hashed, no
  // apply could match the id it echoes.
  request applied = req;
  applied.Apply = true;
  applied.PlanID = id;
  EXPECT_EQ(computePlanID(plan, applied), id);

  // Strict is switched off because it starts out true; setting it to true would change nothing.
  const std::vector<std::function<void(request&)>> changes = {
      [](request& r) { r.Replace = true; },         [](request& r) { r.Strict = false; },
      [](request& r) { r.Tier = "eager"; },         [](request& r) { r.Env = {{"K", "v"}}; },
      [](request& r) { r.Headers = {{"H", "v"}}; }, [](request& r) { r.Args = {"--x"}; },
      [](request& r) { r.Command = "run"; },        [](request& r) { r.Name = "other"; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // Starts from a fresh copy, so a field that is not hashed cannot hide behind an earlier
    // change.
    request changed = req;
    changes[i](changed);
    EXPECT_NE(computePlanID(plan, changed), id) << "change " << i;
  }
  std::vector<action> found = plan;
  // The request is the same and just the planned target differs. This is how an apply notices that
  // planning again found something other than what was approved.
  found[1].Target = "/elsewhere";
  EXPECT_NE(computePlanID(found, req), id) << "what the planner finds is hashed";
}

TEST(InstallSourceTool, Summaries) {
  const std::vector<action> mixed = {toolTestAction("skill", "a", "project"),
                                     toolTestAction("mcp", "b", "global"),
                                     toolTestAction("skill", "c", "project")};
  EXPECT_EQ(actionsKind(mixed), "mixed");
  EXPECT_EQ(commonActionScope(mixed), "mixed");
  // Counts are in the order skill, mcp, plugin: two skills, one MCP server, no plugin.
  EXPECT_EQ(countActionKinds(mixed), (kindTally{2, 1, 0}));
  // Leaving out the MCP action removes both differences, so kind and scope become single values.
  const std::vector<action> skills = {mixed[0], mixed[2]};
  EXPECT_EQ(actionsKind(skills), "skill");
  EXPECT_EQ(commonActionScope(skills), "project");
  EXPECT_EQ(actionsKind({}), "");
  EXPECT_EQ(commonActionScope({}), "");

  // Every count is written, zeros included.
  response r;
  EXPECT_EQ(base::CompactJson(ToJson(r)["kinds"]), R"({"skill":0,"mcp":0,"plugin":0})");
}

TEST(InstallSourceTool, DispatchRefusesUnknownActions) {
  // Empty fields are enough, since each case is refused by its names.
  installSourceTool t;
  skillVerifier verifier(t);
  // Names are compared exactly, so a capital letter is enough to be refused. The last case pairs a
  // valid action name with a wrong kind and the message names the kind, which shows that the kind
  // is looked at first.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"skill", "nuke_skill", R"(unknown skill action "nuke_skill")"},
      {"mcp", "Install_mcp_server", R"(unknown mcp action "Install_mcp_server")"},
      {"plugin", "", R"(unknown plugin action "")"},
      {"Skill", "copy_skill", R"(unknown install action kind "Skill")"},
  };
  for (const auto& [kind, name, want] : cases) {
    action a;
    a.Kind = kind;
    a.Action = name;
    base::Error err = apply(t, base::Context{}, a, request{}, verifier);
    // An Error is true when it holds a failure, so this expects a refusal.
    ASSERT_TRUE(err) << kind << " " << name;
    EXPECT_EQ(err.Message(), want);
  }
}

TEST(InstallSourceTool, ApplyRunsEveryActionAndSumsUp) {
  toolTestHome env;
  // executeApply works on the settled fields, so the test needs no tool object.
  installSourceTool t = newInstallSourceFields(env.options());
  // The middle action fails; the others succeed (removing an MCP server that is not configured
  // changes nothing and succeeds).
  auto removal = [&](std::string name) {
    action a;
    a.Kind = "mcp";
    a.Action = "remove_mcp_server";
    a.Name = std::move(name);
    a.Scope = "project";
    // The fixture creates folders but no such file, which leaves the removal nothing to do.
    a.ConfigPath = env.ws() + "/kestovan.toml";
    return a;
  };
  action broken;
  broken.Kind = "widget";
  broken.Action = "install_widget";
  // The broken action stands in the middle so that the third one shows whether the run goes on
  // after a failure.
  std::vector<action> actions = {removal("one"), broken, removal("three")};
  request req;
  req.Op = "install";
  req.Source = "s";
  req.Mode = "auto";
  // Calling executeApply directly skips the plan id check and the approval, so the made-up id and
  // the planner's warning just have to come out unchanged.
  response r = executeApply(t, base::Context{}, actions, req, {"planner said"}, "sha256:x");
  // Two of three actions succeeded: the status is "partial", and OK is false as soon as one fails,
  // even though Applied is true.
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Status, "partial");
  EXPECT_TRUE(r.Applied);
  ASSERT_EQ(r.Actions.size(), 3u);
  EXPECT_EQ(r.Actions[0].Status, "done");
  EXPECT_EQ(r.Actions[1].Status, "failed");
  EXPECT_EQ(r.Actions[1].Error, R"(unknown install action kind "widget")");
  EXPECT_EQ(r.Actions[1].Next, kGeneralErrorHint);
  EXPECT_EQ(r.Actions[2].Status, "done");
  // The kinds are mcp and widget, so no single name fits.
  EXPECT_EQ(r.Kind, "mixed");
  EXPECT_EQ(r.PlanID, "sha256:x");
  EXPECT_EQ(r.Warnings, std::vector<std::string>{"planner said"});

  // Copied from the original, which the first run did not touch: executeApply takes its list by
  // reference and writes status and error into its own elements.
  std::vector<action> allBroken = {broken};
  response failed = executeApply(t, base::Context{}, allBroken, req, {}, "");
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_TRUE(failed.Next.starts_with("No action succeeded."));
}

// ---------------------------------------------------------------------------------------------
// End to end.

TEST(InstallSourceToolFlow, LocalSkillPlanApplyUninstall) {
  toolTestHome env;
  const std::string src = env.path("src/demo");
  // The angle brackets are there for the byte comparison after the install: they are escaped when
  // JSON is hashed, but must reach the installed file unchanged.
  toolTestWrite(src + "/SKILL.md", toolTestSkill("demo", "Shows <the> flow"));
  toolTestWrite(src + "/notes/extra.txt", "extra");
  auto t = NewTool(env.options());

  // No scope is given; with a workspace root the plan settles on "project".
  response planned = toolTestRun(*t, {{"source", src}, {"kind", "skill"}});
  ASSERT_EQ(planned.Status, "planned") << planned.Next;
  EXPECT_TRUE(planned.OK);
  EXPECT_FALSE(planned.Applied);
  ASSERT_EQ(planned.Actions.size(), 1u);
  EXPECT_EQ(planned.Actions[0].Action, "copy_skill");
  EXPECT_EQ(planned.Actions[0].Status, "planned");
  EXPECT_EQ(planned.Scope, "project");
  EXPECT_EQ(planned.Kinds, (kindTally{1, 0, 0}));
  EXPECT_TRUE(planned.PlanID.starts_with("sha256:"));

  // A stale plan id is refused before anything is written.
  const std::string stale(planned.PlanID.size() - 1, '0');
  std::string err = toolTestError(
      *t, {{"source", src}, {"kind", "skill"}, {"apply", true}, {"planId", "sha256:" + stale}});
  EXPECT_TRUE(err.starts_with("install_source: host denied the install: planId mismatch (got "))
      << err;
  // The expected id in the message comes from planning again. It equals the first one because the
  // source has not changed in between.
  EXPECT_NE(err.find("expected " + planned.PlanID + "); re-plan and re-approve"),
            std::string::npos);
  const std::string installed = env.ws() + "/.kestovan/skills/demo/SKILL.md";
  EXPECT_FALSE(fs::exists(installed));

  // Source and kind repeat the plan call, since both influence the hash; leaving out the kind
  // would make it "auto" and the id would not match.
  response done = toolTestRun(
      *t, {{"source", src}, {"kind", "skill"}, {"apply", true}, {"planId", planned.PlanID}});
  ASSERT_EQ(done.Status, "done") << (done.Actions.empty() ? "" : done.Actions[0].Error);
  EXPECT_TRUE(done.OK);
  EXPECT_TRUE(done.Applied);
  EXPECT_EQ(done.Next, "Installed and verified.");
  EXPECT_EQ(done.Actions[0].Status, "done");
  EXPECT_TRUE(done.Actions[0].Discoverable);
  EXPECT_EQ(toolTestRead(installed), toolTestSkill("demo", "Shows <the> flow"));

  // An uninstall needs neither apply nor a plan id. Without a scope the project is searched first,
  // and the skill is found there.
  response removed = toolTestRun(*t, {{"op", "uninstall"}, {"name", "demo"}});
  EXPECT_EQ(removed.Status, "done");
  EXPECT_TRUE(removed.OK);
  EXPECT_EQ(removed.Name, "demo");
  EXPECT_EQ(removed.Next, "Removed.");
  ASSERT_EQ(removed.Actions.size(), 1u);
  EXPECT_EQ(removed.Actions[0].Action, "remove_skill");
  EXPECT_EQ(removed.Mode, "");
  // Checks the folder and not just SKILL.md, so files the skill brought along, such as its notes,
  // must be gone too.
  EXPECT_FALSE(fs::exists(env.ws() + "/.kestovan/skills/demo"));

  // Finding nothing to remove is a "blocked" response and not an error of the call. Its scope
  // joins the searched scopes with a slash.
  response none = toolTestRun(*t, {{"op", "uninstall"}, {"name", "demo"}});
  EXPECT_EQ(none.Status, "blocked");
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Scope, "project/global");
  EXPECT_TRUE(none.Actions.empty());
}

TEST(InstallSourceToolFlow, ModelFacingApplyNeedsPlanIdAndApproval) {
  toolTestHome env;
  const std::string src = env.path("src/demo");
  toolTestWrite(src + "/SKILL.md", toolTestSkill("demo", "A demo"));
  const std::string installed = env.ws() + "/.kestovan/skills/demo/SKILL.md";
  const base::Json planArgs = {{"source", src}};

  // Headless: no approver, so no apply at all; planning still works.
  auto headless = NewTool(env.options(ApprovalPolicy::kApprovalRequired));
  response planned = toolTestRun(*headless, planArgs);
  ASSERT_EQ(planned.Status, "planned");
  base::Json applyArgs = planArgs;
  applyArgs["apply"] = true;
  applyArgs["planId"] = planned.PlanID;
  // The plan id is valid here, so the missing approver alone causes the refusal.
  std::string err = toolTestError(*headless, applyArgs);
  EXPECT_TRUE(err.starts_with("install_source: host denied the install: this session cannot ask"))
      << err;

  // With an approver: a plan id is required, and the approver sees the actions.
  std::vector<action> seen;
  // Read by the callback at the time of each call: empty approves, any text denies with that text.
  // One tool can thus be taken through both answers.
  std::string refusal;
  ToolOptions opts = env.options(ApprovalPolicy::kApprovalRequired);
  opts.approval = [&](const base::Context&, const std::vector<action>& actions) {
    // Keeps what the approver was shown. While it is empty, the approver has not been asked.
    seen = actions;
    return refusal.empty() ? base::Error{} : base::NewError(refusal);
  };
  auto t = NewTool(opts);
  base::Json noPlanID = planArgs;
  noPlanID["apply"] = true;
  err = toolTestError(*t, noPlanID);
  EXPECT_NE(err.find("apply needs the planId of an earlier plan call"), std::string::npos) << err;
  // A missing plan id is refused before the approver is bothered.
  EXPECT_TRUE(seen.empty());

  refusal = "user said no";
  // The plan id came from the headless tool. It is accepted here because the id depends on the
  // request and the planned actions, not on the tool object that made it. A denial is a response
  // with a status, whereas a missing plan id is an error.
  response denied = toolTestRun(*t, applyArgs);
  EXPECT_EQ(denied.Status, "denied");
  EXPECT_FALSE(denied.OK);
  EXPECT_FALSE(denied.Applied);
  ASSERT_FALSE(denied.Warnings.empty());
  EXPECT_EQ(denied.Warnings.back(), "host approval was denied: user said no");
  ASSERT_EQ(denied.Actions.size(), 1u);
  // A denied action carries no status, neither "planned" nor "failed", because nothing was run.
  EXPECT_EQ(denied.Actions[0].Status, "");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Name, "demo");
  EXPECT_FALSE(seen[0].skill) << "the approver gets public copies";
  EXPECT_FALSE(fs::exists(installed));

  // The same arguments work after the denial: the tool keeps nothing between calls, so a denied
  // plan id is not used up.
  refusal.clear();
  response done = toolTestRun(*t, applyArgs);
  EXPECT_EQ(done.Status, "done");
  EXPECT_TRUE(fs::exists(installed));

  // The user's own install needs neither.
  toolTestWrite(env.path("src/other/SKILL.md"), toolTestSkill("other", "Another"));
  auto user = NewTool(env.options());
  response direct = toolTestRun(*user, {{"source", env.path("src/other")}, {"apply", true}});
  EXPECT_EQ(direct.Status, "done");
}

TEST(InstallSourceToolFlow, PlannerFailures) {
  toolTestHome env;
  toolTestWrite(env.path("empty/readme.txt"), "nothing here");
  auto t = NewTool(env.options());
  // A planner error is the execution's error...
  std::string err = toolTestError(*t, {{"source", env.path("empty")}});
  EXPECT_TRUE(err.starts_with("install_source: no installable manifest")) << err;

  // ...except a plugin that offers nothing usable, which is a blocked response.
  toolTestWrite(env.path("foreign/.claude-plugin/plugin.json"), R"({"name":"foreign"})");
  response blocked = toolTestRun(*t, {{"source", env.path("foreign")}, {"kind", "plugin"}});
  EXPECT_EQ(blocked.Status, "blocked");
  EXPECT_FALSE(blocked.OK);
  EXPECT_EQ(blocked.Kind, "plugin");
  EXPECT_TRUE(blocked.Error.starts_with("install_source: plugin has no compatible capabilities"))
      << blocked.Error;
  EXPECT_EQ(blocked.Next,
            "Choose a plugin that exports a supported skill, command, agent, hook, or MCP server.");
  // Without a plan there is no id, so the caller has nothing to echo in an apply.
  EXPECT_TRUE(blocked.PlanID.empty());
  EXPECT_TRUE(blocked.Actions.empty());
}

TEST(InstallSourceToolFlow, MCPInstallThroughConnectorThenUninstall) {
  toolTestHome env;
  toolTestWrite(env.ws() + "/.mcp.json",
                R"({"mcpServers":{"files":{"command":"/bin/echo","args":["hi"]}}})");
  // Both lists are captured by reference in the callbacks, so they have to outlive the tool.
  std::vector<std::string> connected;
  std::vector<std::string> disconnected;
  ToolOptions opts = env.options();
  opts.connect = [&](const base::Context&,
                     const config::PluginEntry& e) -> base::Result<MCPConnectResult> {
    connected.push_back(e.name);
    // No server is started. The count of 3 is a recognisable value that must reappear on the
    // applied action.
    return MCPConnectResult{.ToolCount = 3, .Disconnect = nullptr};
  };
  opts.onDisconnect = [&](std::string_view name) {
    disconnected.emplace_back(name);
    // Reports the server as disconnected, so the uninstall has a live connection to account for.
    return true;
  };
  auto t = NewTool(opts);
  const base::Json args = {{"source", env.ws() + "/.mcp.json"}, {"kind", "mcp"}};
  response planned = toolTestRun(*t, args);
  ASSERT_EQ(planned.Status, "planned");
  ASSERT_EQ(planned.Actions.size(), 1u);
  EXPECT_EQ(planned.Scope, "project");

  base::Json applyArgs = args;
  applyArgs["apply"] = true;
  // No plan id is sent, which the default user-initiated policy allows.
  response done = toolTestRun(*t, applyArgs);
  ASSERT_EQ(done.Status, "done") << (done.Actions.empty() ? "" : done.Actions[0].Error);
  EXPECT_EQ(done.Actions[0].ToolCount, 3);
  // One entry after both a plan and an apply means that planning did not connect to the server.
  EXPECT_EQ(connected, std::vector<std::string>{"files"});
  EXPECT_NE(toolTestRead(env.ws() + "/kestovan.toml").find("files"), std::string::npos);

  response removed = toolTestRun(*t, {{"op", "uninstall"}, {"name", "files"}});
  ASSERT_EQ(removed.Status, "done") << (removed.Actions.empty() ? "" : removed.Actions[0].Error);
  EXPECT_EQ(removed.Actions[0].Action, "remove_mcp_server");
  // The server was configured with a command and no address, which makes its transport "stdio".
  EXPECT_EQ(removed.Actions[0].Transport, "stdio");
  EXPECT_EQ(disconnected, std::vector<std::string>{"files"});
  EXPECT_EQ(toolTestRead(env.ws() + "/kestovan.toml").find("files"), std::string::npos);
}

// A project skill and a global MCP server share a name; a plugin package has it too.
class toolTestSharedName {
 public:
  // Writes its files on construction and holds no state itself. The name "foo" exists once in the
  // project, as a skill, and twice globally, as an MCP entry and a plugin package, so the scope
  // and kind of a request decide which of them go.
  explicit toolTestSharedName(const toolTestHome& env) {
    toolTestWrite(env.ws() + "/.kestovan/skills/foo/SKILL.md", toolTestSkill("foo", "Foo"));
    toolTestWrite(
        env.kestovanHome() + "/config.toml",
        "[[plugins]]\nname = \"foo\"\ntype = \"http\"\nurl = \"https://example.test/mcp\"\n");
    // A package consists of this folder and the state record added below; the uninstall has to
    // remove both.
    toolTestWrite(env.kestovanHome() + "/plugins/foo/kestovan-plugin.json", R"({"name":"foo"})");
    pluginpkg::InstalledPlugin p;
    p.Name = "foo";
    // Relative to the product home; the removal action later reports it as an absolute target.
    p.Root = "plugins/foo";
    p.Enabled = true;
    p.Version = "1.2.0";
    p.ManifestKind = "kestovan";
    // An empty Error means the record was saved.
    EXPECT_FALSE(pluginpkg::Upsert(base::Context{}, env.kestovanHome(), p));
  }
};

// Flattens each action to "kind:action:scope" in response order, so one comparison checks which
// actions ran, in what order and that there are no others.
std::vector<std::string> toolTestActionNames(const response& r) {
  std::vector<std::string> out;
  for (const action& a : r.Actions) out.push_back(a.Kind + ":" + a.Action + ":" + a.Scope);
  return out;
}

TEST(InstallSourceToolFlow, UninstallScopesAndKinds) {
  {
    // Each block has its own home, because an uninstall changes the files the next one would need.
    toolTestHome env;
    toolTestSharedName shared(env);
    auto t = NewTool(env.options());
    // The search begins with the project and stops at the skill there, so the global MCP entry and
    // the package stay.
    response r = toolTestRun(*t, {{"op", "uninstall"}, {"name", "foo"}});
    EXPECT_EQ(toolTestActionNames(r), std::vector<std::string>{"skill:remove_skill:project"});
    EXPECT_FALSE(fs::exists(env.ws() + "/.kestovan/skills/foo"));
    EXPECT_TRUE(fs::exists(env.kestovanHome() + "/plugins/foo"));
  }
  {
    toolTestHome env;
    toolTestSharedName shared(env);
    auto t = NewTool(env.options());
    // An explicit scope skips the project, and everything of that name in the global scope goes:
    // first the MCP entry, then the package.
    response r = toolTestRun(*t, {{"op", "uninstall"}, {"name", "foo"}, {"scope", "global"}});
    EXPECT_EQ(toolTestActionNames(r),
              (std::vector<std::string>{"mcp:remove_mcp_server:global",
                                        "plugin:remove_plugin_package:global"}));
    EXPECT_EQ(r.Status, "done") << (r.Actions.empty() ? "" : r.Actions.back().Error);
    // The transport and the target come from the config entry, and the plugin's version from its
    // state record, so the response can describe what was removed.
    EXPECT_EQ(r.Actions[0].Transport, "http");
    EXPECT_EQ(r.Actions[0].Target, "https://example.test/mcp");
    EXPECT_EQ(r.Actions[1].Version, "1.2.0");
    EXPECT_EQ(r.Actions[1].Target, env.kestovanHome() + "/plugins/foo");
    EXPECT_TRUE(fs::exists(env.ws() + "/.kestovan/skills/foo/SKILL.md"));
  }
  {
    // A named kind removes only that kind, searching on past scopes that hold other kinds.
    toolTestHome env;
    toolTestSharedName shared(env);
    auto t = NewTool(env.options());
    // The project holds just a skill, which does not count for this kind, so the search goes on to
    // the global scope and passes over the MCP entry there.
    response r = toolTestRun(*t, {{"op", "uninstall"}, {"name", "foo"}, {"kind", "plugin"}});
    EXPECT_EQ(toolTestActionNames(r),
              std::vector<std::string>{"plugin:remove_plugin_package:global"});
    EXPECT_EQ(r.Status, "done") << (r.Actions.empty() ? "" : r.Actions.back().Error);
    EXPECT_FALSE(fs::exists(env.kestovanHome() + "/plugins/foo"));
    EXPECT_TRUE(fs::exists(env.ws() + "/.kestovan/skills/foo/SKILL.md"));
    // The MCP entry of the same name must still be in the config.
    EXPECT_NE(toolTestRead(env.kestovanHome() + "/config.toml").find("foo"), std::string::npos);
    // Removing the folder alone would leave a record that points at nothing, so the state is
    // checked as well.
    auto state = pluginpkg::LoadState(env.kestovanHome());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->Plugins.empty());
  }
}

TEST(InstallSourceToolFlow, UninstallIgnoresCancellation) {
  toolTestHome env;
  // A skill may also be a single file instead of a folder with a SKILL.md; this covers the removal
  // of that form.
  toolTestWrite(env.ws() + "/.kestovan/skills/gone.md", toolTestSkill("gone", "Gone"));
  auto t = NewTool(env.options());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call starts, so an uninstall that heeded the context would leave the file
  // in place.
  cancel();
  response r = toolTestRun(*t, {{"op", "uninstall"}, {"name", "gone"}}, ctx);
  EXPECT_EQ(r.Status, "done");
  EXPECT_FALSE(fs::exists(env.ws() + "/.kestovan/skills/gone.md"));
}

TEST(InstallSourceToolFlow, UninstallRegisteredRootWrittenWithAVariable) {
  toolTestHome env;
  toolTestWrite(env.path("roots/one/SKILL.md"), toolTestSkill("one", "One"));
  toolTestWrite(env.path("roots/two/SKILL.md"), toolTestSkill("two", "Two"));
  // The variable is written to the file unexpanded. The uninstall has to expand it to find the
  // folder, but keep the written text to find the entry again.
  toolTestWrite(env.ws() + "/kestovan.toml", "[skills]\npaths = [\"${TOOL_TEST_ROOTS}/roots\"]\n");
  // Must stay in scope until the uninstall has run, since the path resolves through this variable.
  base::env::ScopedOverride var({{"TOOL_TEST_ROOTS", env.path("")}});
  auto t = NewTool(env.options());
  // No skill file or folder named "two" lies in the skills folder itself, so the search falls back
  // to the registered roots.
  response r = toolTestRun(*t, {{"op", "uninstall"}, {"name", "two"}});
  ASSERT_EQ(r.Actions.size(), 1u);
  EXPECT_EQ(r.Actions[0].Action, "remove_skill_root");
  // The target is the entry as written, not the expanded folder.
  EXPECT_EQ(r.Actions[0].Target, "${TOOL_TEST_ROOTS}/roots");
  // Dropping the root also unregisters "one", which the request did not name, so the action lists
  // both skills to make that visible.
  EXPECT_EQ(r.Actions[0].Skills, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r.Actions[0].SkillCount, 2);
  EXPECT_EQ(r.Status, "done") << r.Actions[0].Error;
  EXPECT_EQ(toolTestRead(env.ws() + "/kestovan.toml").find("TOOL_TEST_ROOTS"), std::string::npos);
  EXPECT_TRUE(fs::exists(env.path("roots/two/SKILL.md"))) << "the folder itself stays";
}

TEST(InstallSourceToolFlow, UninstallSearchScopes) {
  // Without a workspace root there is no project to search.
  installSourceTool noRoot;
  request req;
  EXPECT_EQ(uninstallSearchScopes(noRoot, req), std::vector<std::string>{"global"});
  installSourceTool withRoot;
  withRoot.root = "/ws";
  EXPECT_EQ(uninstallSearchScopes(withRoot, req), (std::vector<std::string>{"project", "global"}));
  // Scope and scopeExplicit are set together, as decoding a recognised scope does.
  req.Scope = "global";
  req.scopeExplicit = true;
  EXPECT_EQ(uninstallSearchScopes(withRoot, req), std::vector<std::string>{"global"});

  // A name that cannot be a skill name finds no skill, but an MCP entry of exactly that name.
  EXPECT_EQ(resolveSkillPath(withRoot, "a/b", "project"), "");
}

}  // namespace
}  // namespace kestovan::installsource
