/*
 * Turns JSON tool calls into work on a shared Store of skills: running a skill, loading its text,
 * or writing a new one. An Execute method decodes its arguments, looks the skill up, and checks
 * and prepares it. The skill's run mode then decides between returning its text inline and handing
 * the task to a subagent runner. Run, read-only run and read go through one common lookup that
 * tidies the name the model sent, while the dedicated tools carry a fixed skill name taken from a
 * table. Installing goes the other way: the arguments are rendered to a skill file, the store
 * writes it, and a hook is told. The store is asked again on each call, so the tools keep no skill
 * data of their own.
 */
#include "skill/tools.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "skill/invocation.h"
#include "skill/store.h"

namespace kestovan::skill {

namespace tools_detail {

namespace jd = base::jsondecode;

// Record names that appear in decoding errors. Execute and ResolveProfile of a tool use the same
// one, and decodeStrings appends the key, giving for example "skill.runSkillArgs.name".
constexpr std::string_view kRunSkillArgs = "skill.runSkillArgs";
constexpr std::string_view kReadOnlySkillArgs = "skill.readOnlySkillArgs";

// Two wordings for the same argument: run_skill can land on an inline skill, where a reference is
// refused, so its text names the runAs=subagent condition. The dedicated tools refuse inline
// skills outright and do not need it.
constexpr std::string_view kContinueFromRunSkill =
    "Continue a prior compatible subagent transcript in the current conversation context. Only "
    "valid for runAs=subagent skills. Pass only the 'sa_...' value from the prior result's "
    "'Subagent reference: ...' line.";
constexpr std::string_view kContinueFromSubagentTool =
    "Continue a prior compatible subagent transcript in the current conversation context. Pass "
    "only the 'sa_...' value from the prior result's 'Subagent reference: ...' line.";

// ---- Arguments ----------------------------------------------------------------------------------

// One string argument: its JSON key and where it goes.
struct stringArg {
  // A view, so the key must outlive the decoding call; the callers here pass literals.
  std::string_view key;
  // Written without a null check, so it must point at a live string of the caller.
  std::string* out;
};

// The call's arguments as a record of the named type: a JSON object (or null), numbers kept as
// written. Errors are those of encoding/json-style decoding.
base::Result<base::Json> parseArgs(std::string_view args, std::string_view type) {
  auto parsed = base::ParseJsonKeepNumbers(args);
  if (!parsed) return parsed;
  // Null is let through like an object, while a list, a string or a number stops here with an
  // error naming the record type. Whether a required member is present is left to the caller.
  if (!parsed->is_null() && !parsed->is_object()) {
    return base::Fail(jd::TypeError(*parsed, "Go value", type));
  }
  return parsed;
}

// Decodes the string members of a record (keys exact or without letter case; null leaves a field
// empty; another JSON type fails).
base::Error decodeStrings(const base::Json& obj, std::string_view type,
                          std::initializer_list<stringArg> fields) {
  // Members are decoded in list order and the first failure ends the loop. Outputs of earlier
  // entries are already filled by then, so a caller must not use them after an error.
  for (const stringArg& f : fields) {
    if (base::Error err =
            jd::DecodeString(jd::Field(obj, f.key), *f.out, fmt::format("{}.{}", type, f.key))) {
      return err;
    }
  }
  // An empty Error tests false, which is how the callers' "if (Error err = ...)" reads success.
  return {};
}

// Parses and decodes in one step; failures carry the "invalid args: " prefix.
base::Error decodeArgs(std::string_view args, std::string_view type,
                       std::initializer_list<stringArg> fields) {
  auto parsed = parseArgs(args, type);
  if (!parsed) return base::Errorf("invalid args: {}", parsed.error());
  if (base::Error err = decodeStrings(*parsed, type, fields)) {
    return base::Errorf("invalid args: {}", err);
  }
  return {};
}

// ---- Schemas ------------------------------------------------------------------------------------

base::Json stringProperty(std::string_view description) {
  return base::Json{{"type", "string"}, {"description", description}};
}

std::string objectSchema(base::Json properties, std::initializer_list<std::string_view> required) {
  // Starts as an explicit array, so that an empty list of names would still be written as [] and
  // not as null.
  base::Json req = base::Json::array();
  for (std::string_view r : required) req.push_back(r);
  return base::CompactJson(
      base::Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", req}});
}

// ---- Shared steps -------------------------------------------------------------------------------

// The name check, the lookup, ValidateInvocation and Prepare of run_skill, read_only_skill and
// read_skill: the prepared skill, or the call's error.
base::Result<Skill> preparedSkill(const Store& store, std::string_view tool_name,
                                  const std::string& raw_name) {
  // The lookup uses the cleaned name, but the error below quotes the raw one, so the model sees
  // what it sent. For example "[\U0001F9EC subagent]" cleans to nothing and is reported as just a
  // tag.
  const std::string name = cleanSkillName(raw_name);
  if (name.empty()) {
    return base::Fail(base::NewError(
        fmt::format("{} requires a 'name' argument (got {}, which is just a marker/tag)", tool_name,
                    base::Quote(raw_name))));
  }
  std::optional<Skill> found = store.Read(name);
  if (!found) {
    // The message lists the names the store offers, so the model can correct a misspelt name
    // without another call.
    return base::Fail(base::NewError(fmt::format("unknown skill {} \u2014 available: {}",
                                                 base::Quote(name), availableNames(store))));
  }
  // Validation comes before Prepare, so a skill that may not be invoked is refused without being
  // prepared.
  if (base::Error err = store.ValidateInvocation(*found)) {
    return base::Fail(base::Errorf("{}: {}", tool_name, err));
  }
  // Callers must go by this prepared copy, including for its RunAs, and not read the skill from
  // the store a second time.
  return store.Prepare(*found);
}

// Runs the skill through the runner: its error unchanged, its text with the boundary notice when
// it reads like a user's decision.
base::Result<std::string> runSubagent(const SubagentRunner& runner, const base::Context& ctx,
                                      const Skill& s, std::string_view task,
                                      const SubagentRunOptions& opts) {
  // The runner is called unchecked, so it must be set. Both callers, runSubagentSkill and
  // subagentSkillTool::Execute, reject an unset runner before they get here.
  base::Result<std::string> res = runner(ctx, s, task, opts);
  if (!res) return res;
  return tool::DuvedSubagentHostDecisionText(*res);
}

// ResolveProfile of run_skill and read_only_skill: only "name" is looked at.
std::optional<event::Profile> profileForNamedSkill(const Store& store,
                                                   const ProfileResolver& resolver,
                                                   std::string_view args, std::string_view type) {
  // Each failure on this path gives "no profile" and no message. Bad arguments or an unknown name
  // are reported by Execute, which goes through the same parsing and lookup.
  auto parsed = parseArgs(args, type);
  if (!parsed) return std::nullopt;
  std::string raw_name;
  // A wrongly typed other member does not matter here: {"name":"explore","arguments":5} can still
  // resolve a profile, although Execute refuses the same call.
  if (decodeStrings(*parsed, type, {{"name", &raw_name}})) return std::nullopt;
  const std::string name = cleanSkillName(raw_name);
  if (name.empty()) return std::nullopt;
  std::optional<Skill> found = store.Read(name);
  // The mode is read from the stored skill, without the ValidateInvocation and Prepare steps that
  // Execute takes. An inline skill starts no subagent and so has no profile.
  if (!found || found->RunAs != kRunAsSubagent) return std::nullopt;
  return profileForSkill(resolver, *found);
}

// Plain ASCII comparison: it does not depend on the locale and takes negative char values, which
// std::isspace must not be given. The bytes of a multi-byte UTF-8 character do not match.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// ASCII only as well, so a word that starts with an emoji or an accented letter does not count as
// starting with a letter.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ---- run_skill and read_only_skill --------------------------------------------------------------

// What run_skill and read_only_skill share: the store, a runner, the profile resolver, the run of
// a subagent skill and ResolveProfile.
class skillRunTool : public tool::Tool, public tool::CallProfileResolver {
 public:
  // name: the tool's name; args_type: the record type named by decoding errors; read_only: the
  // runner is the read-only one.
  skillRunTool(std::string_view name, std::string_view args_type, bool read_only,
               std::shared_ptr<Store> store, SubagentRunner runner, ProfileResolver resolver)
      : name_(name),
        args_type_(args_type),
        read_only_(read_only),
        store_(std::move(store)),
        runner_(std::move(runner)),
        resolver_(std::move(resolver)) {}

  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }

  std::optional<event::Profile> ResolveProfile(std::string_view args) const override {
    return profileForNamedSkill(*store_, resolver_, args, args_type_);
  }

 protected:
  // A prepared subagent skill through the runner, once there is one and a task.
  base::Result<std::string> runSubagentSkill(const base::Context& ctx, const Skill& s,
                                             const std::string& task,
                                             const SubagentRunOptions& opts) const {
    // Carries its own trailing blank, so the messages read "no read-only subagent runner" or "no
    // subagent runner" without a doubled space.
    const std::string_view kind = read_only_ ? "read-only " : "";
    // An unset runner is allowed at construction, because inline skills work without one. The test
    // therefore happens here, when a subagent skill is actually called, and comes before the check
    // of the task.
    if (!runner_) {
      return base::Fail(base::NewError(
          fmt::format("{}: skill {} is runAs=subagent but no {}subagent runner is configured in "
                      "this session",
                      name_, base::Quote(s.Name), kind)));
    }
    // Callers pass the task already trimmed, so arguments made up of blanks count as missing. The
    // subagent would otherwise start with nothing to do.
    if (task.empty()) {
      return base::Fail(base::NewError(fmt::format(
          "{}: skill {} is a subagent and requires 'arguments' \u2014 the subagent has no other "
          "context, so describe the concrete {}task",
          name_, base::Quote(s.Name), kind)));
    }
    return runSubagent(runner_, ctx, s, task, opts);
  }

  const std::string name_;
  const std::string args_type_;
  const bool read_only_;
  // Shared ownership keeps the store alive as long as the tool, whoever else holds it. It must not
  // be null, since calls dereference it directly.
  std::shared_ptr<Store> store_;
  SubagentRunner runner_;
  // May be unset; profileForSkill then falls back to the skill's own model and effort.
  ProfileResolver resolver_;
};

// ---- run_skill ----------------------------------------------------------------------------------

class runSkillTool : public skillRunTool {
 public:
  runSkillTool(std::shared_ptr<Store> store, SubagentRunner runner, ProfileResolver resolver)
      : skillRunTool("run_skill", kRunSkillArgs, false, std::move(store), std::move(runner),
                     std::move(resolver)) {}

  std::string Description() const override {
    return "Invoke a playbook from the Skills index pinned in the system prompt. For the built-in "
           "subagent skills (explore / research / review / security_review) prefer the dedicated "
           "top-level tools of the same name. Pass `name` as the bare identifier (e.g. "
           "'explore'), not the \"[\U0001F9EC subagent]\" tag that follows it in the index. "
           "Tagged skills spawn an isolated subagent and only its final, distilled answer comes "
           "back, so `arguments` must describe the concrete task: the subagent has no other "
           "context. Untagged skills are inlined: their body comes back as the tool result for "
           "you to read and follow.";
  }

  std::string Schema() const override {
    return objectSchema(
        base::Json{
            {"name", stringProperty("Skill identifier as it appears in the pinned Skills index "
                                    "(e.g. 'explore', 'review'). Case-sensitive. Just the "
                                    "identifier, not the [\U0001F9EC subagent] tag.")},
            {"arguments",
             stringProperty("Free-form arguments. For inline skills: appended as an "
                            "'Arguments:' line; the skill's own instructions decide how to use "
                            "them. For subagent skills: REQUIRED \u2014 becomes the entire task "
                            "the subagent receives.")},
            {"continue_from", stringProperty(kContinueFromRunSkill)},
        },
        {"name"});
  }

  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override {
    // fork_from is decoded although the schema offers only continue_from. A call that carries it
    // is thus either passed on to the runner or refused with a clear message, and is not silently
    // treated as a fresh run.
    std::string name, arguments, continue_from, fork_from;
    if (base::Error err = decodeArgs(args, kRunSkillArgs,
                                     {{"name", &name},
                                      {"arguments", &arguments},
                                      {"continue_from", &continue_from},
                                      {"fork_from", &fork_from}})) {
      return base::Fail(err);
    }
    // The skill is settled before the references are looked at, so an unknown name is reported
    // ahead of a clash between continue_from and fork_from.
    auto s = preparedSkill(*store_, "run_skill", name);
    if (!s) return base::Fail(s.error());
    // Trimming before the tests below makes a blank value the same as an absent one: a
    // continue_from of "  " neither clashes with fork_from nor blocks an inline skill.
    arguments = base::Trimmed(arguments);
    continue_from = base::Trimmed(continue_from);
    fork_from = base::Trimmed(fork_from);
    // The clash is refused for inline skills too, since this test stands before the split by run
    // mode.
    if (!continue_from.empty() && !fork_from.empty()) {
      return base::Fail(
          base::NewError("run_skill: continue_from and fork_from are mutually exclusive; pass only "
                         "continue_from"));
    }
    if (s->RunAs == kRunAsSubagent) {
      return runSubagentSkill(ctx, *s, arguments,
                              {.ContinueFrom = continue_from, .ForkFrom = fork_from});
    }
    // Only inline skills get this far. They have no transcript to continue, so a reference is an
    // error and not something to drop quietly.
    if (!continue_from.empty() || !fork_from.empty()) {
      return base::Fail(base::NewError(
          "run_skill: subagent continuation is only valid for runAs=subagent skills"));
    }
    return renderInline(*s, arguments);
  }
};

// ---- read_only_skill ----------------------------------------------------------------------------

class readOnlySkillTool : public skillRunTool, public tool::PlanModeClassifier {
 public:
  readOnlySkillTool(std::shared_ptr<Store> store, SubagentRunner runner, ProfileResolver resolver)
      : skillRunTool("read_only_skill", kReadOnlySkillArgs, true, std::move(store),
                     std::move(runner), std::move(resolver)) {}
  // A fixed answer for the tool, not one worked out per call. It rests on the runner given to
  // NewReadOnlySkillTool being the read-only one, which this class does not check.
  bool PlanModeSafe() const override { return true; }

  std::string Description() const override {
    return "Invoke a skill in read-only mode. Inline skills are loaded into context like "
           "read_skill. \"[\U0001F9EC subagent]\" skills run in an isolated, ephemeral read-only "
           "subagent that has only read-only research tools and safe foreground bash: no "
           "writes, installers, memory mutation, continuation or fork, background jobs, or "
           "writer-capable delegation. Read-only nested delegation may be available until "
           "max_subagent_depth is reached. Pass `name` as the bare identifier and `arguments` as "
           "the concrete task.";
  }

  std::string Schema() const override {
    return objectSchema(
        base::Json{
            {"name", stringProperty("Skill identifier as it appears in the pinned Skills index. "
                                    "Just the identifier, not the [\U0001F9EC subagent] tag.")},
            {"arguments",
             stringProperty("Free-form arguments. For inline skills: appended as an "
                            "'Arguments:' line. For subagent skills: REQUIRED \u2014 becomes the "
                            "read-only subagent's entire task.")},
        },
        {"name"});
  }

  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override {
    // Only these two members are looked up. A continue_from or fork_from in the call is ignored
    // here, where run_skill would act on it.
    std::string name, arguments;
    if (base::Error err =
            decodeArgs(args, kReadOnlySkillArgs, {{"name", &name}, {"arguments", &arguments}})) {
      return base::Fail(err);
    }
    auto s = preparedSkill(*store_, "read_only_skill", name);
    if (!s) return base::Fail(s.error());
    arguments = base::Trimmed(arguments);
    if (s->RunAs != kRunAsSubagent) return renderInline(*s, arguments);
    // The empty options mean that each run starts afresh, with no transcript to continue or fork.
    return runSubagentSkill(ctx, *s, arguments, {});
  }
};

// ---- read_skill ---------------------------------------------------------------------------------

class readSkillTool : public tool::Tool {
 public:
  explicit readSkillTool(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  std::string Name() const override { return "read_skill"; }
  bool ReadOnly() const override { return true; }

  std::string Description() const override {
    return "Load an inline playbook from the Skills index into context without running "
           "anything: its body comes back as the tool result for you to read and follow. The "
           "read-only alternative when no subagent execution is needed. `name` is the bare "
           "identifier (e.g. 'commit'), not the tag. Subagent-tagged skills are rejected: they "
           "execute work, so use run_skill or the dedicated tool for them.";
  }

  std::string Schema() const override {
    return objectSchema(
        base::Json{
            {"name", stringProperty("Inline skill identifier as it appears in the pinned Skills "
                                    "index. Just the identifier, not the [\U0001F9EC subagent] "
                                    "tag.")},
            {"arguments", stringProperty("Optional free-form arguments, appended as an "
                                         "'Arguments:' line; the skill's own instructions decide "
                                         "how to use them.")},
        },
        {"name"});
  }

  base::Result<std::string> Execute(const base::Context&, std::string_view args) override {
    std::string name, arguments;
    if (base::Error err =
            decodeArgs(args, "skill.readSkillArgs", {{"name", &name}, {"arguments", &arguments}})) {
      return base::Fail(err);
    }
    // Reading passes the same validation and preparation as running, so a skill that may not be
    // invoked cannot be loaded this way either.
    auto s = preparedSkill(*store_, "read_skill", name);
    if (!s) return base::Fail(s.error());
    if (s->RunAs == kRunAsSubagent) {
      // The variable still holds the raw text, since preparedSkill cleaned its own copy. Cleaning
      // again makes "explore [\U0001F9EC subagent]" appear as "explore" in the advice below.
      const std::string clean = cleanSkillName(name);
      return base::Fail(base::NewError(
          fmt::format("read_skill: skill {} is a subagent and must be executed, not read \u2014 "
                      "use run_skill (or the dedicated {} tool)",
                      base::Quote(clean), clean)));
    }
    return renderInline(*s, base::Trimmed(arguments));
  }

 private:
  std::shared_ptr<Store> store_;
};

// ---- install_skill ------------------------------------------------------------------------------

class installSkillTool : public tool::Tool {
 public:
  installSkillTool(std::shared_ptr<Store> store, InstalledHook on_installed)
      : store_(std::move(store)), on_installed_(std::move(on_installed)) {}

  std::string Name() const override { return "install_skill"; }
  bool ReadOnly() const override { return false; }

  std::string Description() const override {
    std::string out =
        "Author and save a new skill \u2014 a reusable playbook future turns invoke via run_skill "
        "(or /<name>). Runnable immediately this turn; appears in the pinned Skills index on the "
        "next launch. ";
    // The text is put together at call time from the same HasProjectScope answer that Execute
    // uses, so the default scope it describes is the one that is applied.
    if (store_->HasProjectScope()) {
      out +=
          "'project' (default) writes to <repo>/.kestovan/skills/ (this workspace only); "
          "'global' writes to the Kestovan home skills directory (every project).";
    } else {
      out +=
          "'global' (only option \u2014 no project workspace) writes to the Kestovan home skills "
          "directory.";
    }
    return out;
  }

  std::string Schema() const override {
    base::Json scope =
        stringProperty("Where to write. Defaults to project when a workspace exists, else global.");
    // The enum lists both scopes even without a workspace; Execute turns an explicit "project"
    // down in that case. The enum is advice to the model, as Execute does its own matching of the
    // value.
    scope["enum"] = base::Json::array({"project", "global"});
    base::Json run_as = stringProperty(
        "inline (default) folds the body into the parent turn; subagent spawns an isolated child "
        "loop returning only its final answer (use for context-heavy work).");
    run_as["enum"] = base::Json::array({"inline", "subagent"});
    return objectSchema(
        base::Json{
            {"name", stringProperty("Identifier \u2014 letters/digits/_/-/., 1-64 chars, starts "
                                    "alphanumeric. Becomes the skill folder name under the "
                                    "selected skills directory.")},
            {"description", stringProperty("\u2264120-char one-liner shown in the pinned Skills "
                                           "index \u2014 future agents read it to decide whether "
                                           "to invoke.")},
            {"body", stringProperty("Markdown playbook. For subagent skills, write the subagent's "
                                    "persona/rules \u2014 it gets no context besides 'arguments' "
                                    "at runtime.")},
            {"scope", std::move(scope)},
            {"runAs", std::move(run_as)},
            {"model", stringProperty("Optional model override for runAs=subagent (a configured "
                                     "provider/model name). Ignored otherwise.")},
            {"effort", stringProperty("Optional effort for runAs=subagent (e.g. high, max). "
                                      "Ignored otherwise.")},
            {"allowedTools", base::Json{{"type", "array"},
                                        {"items", base::Json{{"type", "string"}}},
                                        {"description",
                                         "Optional tool allowlist for runAs=subagent (e.g. "
                                         "['read_file','grep'])."}}},
        },
        {"name", "description", "body"});
  }

  base::Result<std::string> Execute(const base::Context&, std::string_view args) override {
    constexpr std::string_view kType = "skill.installSkillArgs";
    std::string name, description, body, scope_arg, run_as, model, effort;
    std::vector<std::string> allowed_tools;
    // Parsed by hand and not through decodeArgs, because allowedTools is a list and has to be
    // decoded from the same record after the strings. The "invalid args: " prefix is therefore
    // added here.
    auto parsed = parseArgs(args, kType);
    if (!parsed) return base::Fail(base::Errorf("invalid args: {}", parsed.error()));
    base::Error err = decodeStrings(*parsed, kType,
                                    {{"name", &name},
                                     {"description", &description},
                                     {"body", &body},
                                     {"scope", &scope_arg},
                                     {"runAs", &run_as},
                                     {"model", &model},
                                     {"effort", &effort}});
    // Runs only when the strings were fine; otherwise the list's result would overwrite the first
    // error.
    if (!err) {
      err = jd::DecodeStringList(jd::Field(*parsed, "allowedTools"), allowed_tools,
                                 fmt::format("{}.allowedTools", kType));
    }
    if (err) return base::Fail(base::Errorf("invalid args: {}", err));

    name = base::Trimmed(name);
    // Line breaks and runs of blanks become single blanks, so a description sent over several
    // lines is stored as the one-liner the index shows.
    description = collapseSpaces(description);
    if (name.empty())
      return base::Fail(base::NewError("install_skill requires a non-empty 'name'"));
    if (description.empty()) {
      return base::Fail(base::NewError(
          "install_skill requires a non-empty 'description' \u2014 it is what appears in the "
          "Skills index"));
    }
    // Trimmed for the test only. The body itself is handed on as sent, with its leading and
    // trailing blank space and line breaks.
    if (base::TrimSpace(body).empty()) {
      return base::Fail(base::NewError(
          "install_skill requires a non-empty 'body' \u2014 the playbook the skill executes"));
    }

    const std::string scope_want = base::Trimmed(scope_arg);
    Scope scope;
    // Exact, case-sensitive match. Any other value, including "Global" or an empty one, falls to
    // the default below: project when there is a workspace, otherwise global.
    if (scope_want == kScopeGlobal || scope_want == kScopeProject) {
      scope = scope_want;
    } else {
      scope = Scope(store_->HasProjectScope() ? kScopeProject : kScopeGlobal);
    }
    // Only an explicit "project" can fail here, since the default picks project just when a
    // workspace exists. Refusing is better than writing to a place the caller did not ask for.
    if (scope == kScopeProject && !store_->HasProjectScope()) {
      return base::Fail(base::NewError(
          "install_skill: scope='project' requires a workspace \u2014 use scope='global'"));
    }
    // Only the exact value "subagent", after trimming, selects that mode. An absent, misspelt or
    // capitalised value gives an inline skill, without an error.
    const RunAs mode(base::Trimmed(run_as) == kRunAsSubagent ? kRunAsSubagent : kRunAsInline);

    // Model, effort and the tool list are passed along for inline skills too; the mode does not
    // filter them here.
    const std::string text = RenderSkillFile({.Name = name,
                                              .Description = description,
                                              .Body = body,
                                              .RunAs = mode,
                                              .Model = base::Trimmed(model),
                                              .Effort = base::Trimmed(effort),
                                              .AllowedTools = allowed_tools});
    // All checks stand before this line, so a refused call has written nothing.
    base::Result<std::string> path = store_->CreateWithContent(name, scope, text);
    if (!path) return base::Fail(path.error());
    // Runs after the store has reported success, so the hook gets the path of a skill that was
    // created, and runs before the result goes back. It is optional.
    if (on_installed_) on_installed_(name, *path, scope);

    return base::CompactJson(base::Json{
        {"name", name},
        {"note", "Callable now via run_skill({name}) or /" + name +
                     ". Appears in the pinned Skills index on the next launch."},
        {"ok", true},
        {"path", *path},
        {"runAs", mode},
        {"scope", scope},
    });
  }

 private:
  std::shared_ptr<Store> store_;
  InstalledHook on_installed_;
};

// ---- The dedicated subagent tools ---------------------------------------------------------------

struct subagentToolRow {
  // The two names are kept apart because they can differ: the tool security_review runs the skill
  // "security-review", so a lookup must use skill_name and messages about the call use tool_name.
  std::string_view tool_name;
  std::string_view skill_name;
  std::string_view description;
  std::string_view task_desc;
};

// Adding a row is enough to add a dedicated tool, provided the store offers a skill named exactly
// like skill_name. The row order is the order of the tools in BuiltinSubagentTools.
constexpr subagentToolRow kSubagentTools[] = {
    {"explore", "explore",
     "Focused, read-only codebase investigation in an isolated subagent, for broad survey "
     "questions across many files (find all places that X, how does Y work across the project, "
     "audit Z). Returns one distilled answer with file:line citations; its reads and reasoning "
     "never enter your context, unlike chained file reads.",
     "Concrete investigation question. The subagent has none of your context \u2014 write a "
     "self-contained prompt naming the symbol / pattern / behavior to survey."},
    {"research", "research",
     "Combines web_fetch and code reading in an isolated subagent, for answers that need an "
     "external reference and local verification (is X supported by lib Y, compare our "
     "implementation against the standard). Returns one synthesis citing code (file:line) and web "
     "(URL).",
     "Concrete research question. The subagent has none of your context \u2014 name the "
     "external thing to look up and the local code to compare against."},
    {"review", "review",
     "Reviews the pending changes (current branch diff) in an isolated subagent and flags "
     "correctness, security, missing tests and hidden behavior changes per file:line. Read-only: "
     "you decide what to act on. Use it before suggesting a pull-request-shaped change or after "
     "a multi-step edit.",
     "What to focus the review on (e.g. 'focus on the auth changes' or 'general'). The subagent "
     "reads the diff itself."},
    {"security_review", "security-review",
     "Security-focused review of the current branch diff in an isolated subagent (injection, "
     "authorization, secrets, deserialization, path traversal, cryptography), severity-tagged. "
     "Read-only. Use it for changes that touch authentication, input parsing, file input and "
     "output, or external requests.",
     "Optional scope hint (e.g. 'focus on token handling in internal/auth/') or 'full' for "
     "everything in the diff."},
};

class subagentSkillTool : public tool::Tool, public tool::CallProfileResolver {
 public:
  subagentSkillTool(const subagentToolRow& row, std::shared_ptr<Store> store, SubagentRunner runner,
                    ProfileResolver profile)
      : toolName(row.tool_name),
        skillName(row.skill_name),
        description(row.description),
        taskDesc(row.task_desc),
        store_(std::move(store)),
        runner_(std::move(runner)),
        profile_(std::move(profile)) {}

  std::string Name() const override { return toolName; }
  // One answer for the whole class, so it also holds for rows whose text calls the subagent's work
  // read-only.
  bool ReadOnly() const override { return false; }
  std::string Description() const override { return description; }

  std::string Schema() const override {
    return objectSchema(base::Json{{"task", stringProperty(taskDesc)},
                                   {"continue_from", stringProperty(kContinueFromSubagentTool)}},
                        {"task"});
  }

  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override {
    // As in run_skill, fork_from is accepted without being in the schema, and naming it together
    // with continue_from is an error.
    std::string task, continue_from, fork_from;
    if (base::Error err = decodeArgs(
            args, "skill.subagentSkillArgs",
            {{"task", &task}, {"continue_from", &continue_from}, {"fork_from", &fork_from}})) {
      return base::Fail(err);
    }
    task = base::Trimmed(task);
    // Tested before the store is touched: a call without a task fails the same way whether or not
    // the skill is there.
    if (task.empty()) {
      return base::Fail(base::NewError(fmt::format(
          "{} requires a non-empty 'task' argument \u2014 describe the concrete question",
          toolName)));
    }
    // The name comes from the table, so it needs no cleaning. The lookup can still fail for a tool
    // that was offered, because the tools are chosen once and the store is read at each call.
    std::optional<Skill> found = store_->Read(skillName);
    if (!found) {
      return base::Fail(base::NewError(fmt::format("{}: built-in skill {} is not registered",
                                                   toolName, base::Quote(skillName))));
    }
    if (base::Error err = store_->ValidateInvocation(*found)) {
      return base::Fail(base::Errorf("{}: {}", toolName, err));
    }
    const Skill s = store_->Prepare(*found);
    // The entry under this name may have been replaced by an inline one. Such a skill has no place
    // in a subagent, so the model is sent to run_skill, which returns its text.
    if (s.RunAs != kRunAsSubagent) {
      return base::Fail(base::NewError(
          fmt::format("{}: skill {} is overridden as inline; invoke it via run_skill instead",
                      toolName, base::Quote(skillName))));
    }
    if (!runner_) {
      return base::Fail(base::NewError(
          fmt::format("{}: no subagent runner is configured in this session", toolName)));
    }
    continue_from = base::Trimmed(continue_from);
    fork_from = base::Trimmed(fork_from);
    if (!continue_from.empty() && !fork_from.empty()) {
      return base::Fail(base::NewError(fmt::format(
          "{}: continue_from and fork_from are mutually exclusive; pass only continue_from",
          toolName)));
    }
    // The task is passed as trimmed above; a reference that was blank arrives as an empty string,
    // the same as one not given.
    return runSubagent(runner_, ctx, s, task,
                       {.ContinueFrom = continue_from, .ForkFrom = fork_from});
  }

  // The arguments are ignored because the skill is fixed by the row. A profile is thus given even
  // for a call whose task is missing, which Execute then refuses.
  std::optional<event::Profile> ResolveProfile(std::string_view) const override {
    std::optional<Skill> found = store_->Read(skillName);
    if (!found || found->RunAs != kRunAsSubagent) return std::nullopt;
    return profileForSkill(profile_, *found);
  }

 private:
  const std::string toolName;
  const std::string skillName;
  const std::string description;
  const std::string taskDesc;
  std::shared_ptr<Store> store_;
  SubagentRunner runner_;
  ProfileResolver profile_;
};

}  // namespace tools_detail

tool::ToolPtr NewRunSkillTool(std::shared_ptr<Store> store, SubagentRunner runner,
                              ProfileResolver profile_resolver) {
  return std::make_shared<tools_detail::runSkillTool>(std::move(store), std::move(runner),
                                                      std::move(profile_resolver));
}

// The runner must be the read-only one. It has the same type as the runner of run_skill, so the
// compiler does not notice if the two are swapped.
tool::ToolPtr NewReadOnlySkillTool(std::shared_ptr<Store> store, SubagentRunner runner,
                                   ProfileResolver profile_resolver) {
  return std::make_shared<tools_detail::readOnlySkillTool>(std::move(store), std::move(runner),
                                                           std::move(profile_resolver));
}

tool::ToolPtr NewReadSkillTool(std::shared_ptr<Store> store) {
  return std::make_shared<tools_detail::readSkillTool>(std::move(store));
}

// on_installed may be empty; the tool then only writes the skill.
tool::ToolPtr NewInstallSkillTool(std::shared_ptr<Store> store, InstalledHook on_installed) {
  return std::make_shared<tools_detail::installSkillTool>(std::move(store),
                                                          std::move(on_installed));
}

// Takes its choice of tools once, at the time of the call. A skill that appears in the store later
// gets no dedicated tool until this is called again.
std::vector<tool::ToolPtr> BuiltinSubagentTools(std::shared_ptr<Store> store, SubagentRunner runner,
                                                ProfileResolver profile_resolver) {
  // List holds exactly the enabled skills the runtime profile offers: a row's skill is present
  // (Read finds it) and allowed (AllowedInProfile) when List has its name.
  const std::vector<Skill> offered = store->List();
  std::vector<tool::ToolPtr> out;
  for (const tools_detail::subagentToolRow& row : tools_detail::kSubagentTools) {
    // Compared by skill name, not tool name: the security_review row is kept only if the list
    // holds "security-review".
    const bool present = std::any_of(offered.begin(), offered.end(),
                                     [&](const Skill& s) { return s.Name == row.skill_name; });
    if (!present) continue;
    // Store, runner and resolver are copied and not moved, since the next row needs them again.
    out.push_back(
        std::make_shared<tools_detail::subagentSkillTool>(row, store, runner, profile_resolver));
  }
  return out;
}

// Recovers the bare identifier from what a model may copy out of the index: it blanks out
// bracketed tags and returns the first word that starts with an ASCII letter or digit.
// "[\U0001F9EC subagent] explore", "explore [\U0001F9EC subagent]" and "\U0001F9EC explore" all
// give "explore". The result is empty if there is no such word, and callers must check for that.
std::string cleanSkillName(std::string_view name) {
  using namespace tools_detail;
  const std::string_view trimmed = base::TrimSpace(name);
  // Every bracketed span ("[", no "]", "]") becomes one blank.
  std::string spaced;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == '[') {
      // The span ends at the first closing bracket, without nesting: "[a[b]c]" leaves "c]". An
      // opening bracket with no partner is kept as text, so in "[foo bar" the word "[foo" is
      // passed over and "bar" is returned.
      const size_t close = trimmed.find(']', i + 1);
      if (close != std::string_view::npos) {
        // A blank and not nothing, so that the text on both sides stays apart: "a[x]b" gives "a"
        // and not "ab".
        spaced += ' ';
        // Lands on the closing bracket; the loop's own increment then steps past it.
        i = close;
        continue;
      }
    }
    spaced += trimmed[i];
  }
  std::string_view rest = spaced;
  // Each pass drops leading blanks and then one word, so the text shrinks until it is used up. If
  // only blanks were left, the word is empty and the loop ends.
  while (!rest.empty()) {
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !isSpace(rest[end])) ++end;
    const std::string_view word = rest.substr(0, end);
    // Only the first character is tested, so the rest of the word is returned as it stands,
    // punctuation included. It is copied because the view points into a local string.
    if (!word.empty() && isAlnum(word.front())) return std::string(word);
    rest.remove_prefix(end);
  }
  return {};
}

std::string collapseSpaces(std::string_view s) {
  using namespace tools_detail;
  std::string out;
  // Remembers that blanks were passed over. The single blank is written only once another
  // character follows, so the result cannot end in one: "a \t\n b" gives "a b".
  bool blank = false;
  for (char c : base::TrimSpace(s)) {
    if (isSpace(c)) {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string availableNames(const Store& store) {
  const std::vector<Skill> skills = store.List();
  // A phrase in place of an empty string, so the "unknown skill" message still reads properly when
  // the store offers nothing.
  if (skills.empty()) return "(none \u2014 no skills defined)";
  std::string out;
  for (const Skill& s : skills) {
    // The separator goes in front of each name but the first, giving for example "explore, review"
    // in the store's own order.
    if (!out.empty()) out += ", ";
    out += s.Name;
  }
  return out;
}

// The resolver has the first word, and its profile is taken whole, without filling gaps from the
// skill. If it is unset or has no answer, the skill's own settings are used: a Model of " fast "
// with no Effort gives a profile with Model "fast".
std::optional<event::Profile> profileForSkill(const ProfileResolver& resolver, const Skill& s) {
  if (resolver) {
    if (std::optional<event::Profile> p = resolver(s)) return p;
  }
  event::Profile p{.Model = base::Trimmed(s.Model), .Effort = base::Trimmed(s.Effort)};
  // Two blank settings mean no profile at all, so a caller can tell "nothing chosen" from a real
  // choice.
  if (p.Model.empty() && p.Effort.empty()) return std::nullopt;
  return p;
}

}  // namespace kestovan::skill
