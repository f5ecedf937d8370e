/*
 * Lets a model save, look up and archive facts in the memory store through three tools. Each call
 * decodes its JSON arguments with the same helpers, checks the values, works on the tool's own
 * Store copy and answers in plain text. The saving and archiving tools also put a note on the
 * queue found in the context, if there is one, so that the running session learns of the change.
 * Ids, revisions and scope/name references printed in one answer are meant to be passed back as
 * arguments of a later call.
 */
#include "memory/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "memory/queue.h"
#include "retrieval/retrieval.h"

namespace kestovan::memory {

namespace {

namespace jd = base::jsondecode;

// Shared by search and list. The limit description in recallSchema spells out both this value and
// the maximum as text, so change them together.
constexpr int kDefaultLimit = 8;
constexpr int kMaxLimit = 20;
constexpr int kSnippetChars = 260;
constexpr double kSearchCutoffRatio = 0.15;

// Tool arguments name their members exactly: unlike the record readers, no letter-case folding.
const base::Json* toolMember(const base::Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// The arguments as an object; a null document reads as no members.
base::Result<base::Json> parseArgsObject(std::string_view args, std::string_view type) {
  auto parsed = base::ParseJsonKeepNumbers(args);
  if (!parsed) return base::Fail(parsed.error());
  // With an empty object, a null document fails later on a missing required field instead of on
  // its JSON type.
  if (parsed->is_null()) return base::Json::object();
  // Arrays, strings, numbers and booleans stop here, so toolMember can rely on getting an object.
  if (!parsed->is_object()) {
    return base::Fail(jd::TypeError(*parsed, "Go value", fmt::format("memory.{}", type)));
  }
  return std::move(*parsed);
}

// Names one JSON member and where its value goes. Set exactly one of the two pointers:
// decodeFields tries text first and otherwise dereferences number without a check. The targets
// belong to the caller and must outlive the decodeFields call.
struct fieldSpec {
  std::string_view key;
  std::string* text = nullptr;
  int64_t* number = nullptr;
};

base::Error decodeFields(const base::Json& obj, std::string_view type,
                         std::initializer_list<fieldSpec> fields) {
  // Fields are decoded in the order listed and the first error ends the loop. Targets before it
  // may already be written, so callers discard the whole request on failure. The path names the
  // culprit, for example "Go struct field recallRequest.limit".
  for (const fieldSpec& f : fields) {
    const std::string path = fmt::format("Go struct field {}.{}", type, f.key);
    base::Error err = f.text != nullptr ? jd::DecodeString(toolMember(obj, f.key), *f.text, path)
                                        : jd::DecodeInt(toolMember(obj, f.key), *f.number, path);
    if (err) return err;
  }
  return {};
}

base::Error invalidArguments(const base::Error& err) {
  return base::Errorf("invalid arguments: {}", err);
}

std::string toolTrimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }
std::string toolLowerTrimmed(std::string_view s) {
  return base::ToLowerUnicode(base::TrimUnicodeSpace(s));
}

// ---- remember ----------------------------------------------------------------------------------

const std::string& rememberSchema() {
  // Built once, on the first call, and then shared; Schema() hands out copies of the string.
  static const std::string schema = [] {
    base::Json p = base::Json::object();
    // In these initialisers a list made up of pairs that start with a string becomes a JSON
    // object, while a list of plain strings, as under "enum", becomes an array.
    p["id"] = {{"type", "string"},
               {"description",
                "Stable memory id for an update. Prefer this over name when supplied by memory "
                "search/read."}};
    p["expected_revision"] = {
        {"type", "integer"},
        {"minimum", 1},
        {"description",
         "Revision returned by memory search/read. When set with id, the update fails instead "
         "of overwriting a newer change."}};
    p["name"] = {{"type", "string"},
                 {"description",
                  "Stable project/<name>.md or global/<name>.md reference returned by memory "
                  "search/read/list, or a short kebab-case slug for a new fact. Reusing a "
                  "reference updates that exact memory. Omit to derive a new slug from the "
                  "description."}};
    p["title"] = {{"type", "string"},
                  {"description",
                   "Short human-readable label shown in the memory index, e.g. 'Prefers tabs'. "
                   "Omit to derive one from the name."}};
    p["description"] = {{"type", "string"},
                        {"description",
                         "One-line hook shown in the index \u2014 the phrase a future session "
                         "reads to decide whether to open this memory. Make it specific."}};
    p["type"] = {{"type", "string"},
                 {"enum", {"user", "feedback", "project", "reference"}},
                 {"description", "Category of the fact."}};
    p["scope"] = {{"type", "string"},
                  {"enum", {"project", "global"}},
                  {"description",
                   "Where the fact applies. For a new fact, omit for the safe default, project. "
                   "When updating an existing name, omit to preserve its current scope. Use "
                   "global only when it should affect every workspace."}};
    p["body"] = {{"type", "string"},
                 {"description",
                  "The fact itself, in Markdown. For feedback and project facts include a "
                  "\"**Why:**\" line and a \"**How to apply:**\" line. Link related memories "
                  "with [[their-name]]."}};
    base::Json s = {{"type", "object"}, {"properties", std::move(p)}};
    // Execute enforces the same two fields itself, so keep both places in step.
    s["required"] = {"description", "body"};
    return base::CompactJson(s);
  }();
  return schema;
}

constexpr std::string_view kRememberDescription =
    "Save a durable background fact that survives across sessions. Types: \"user\" for who the "
    "user is and their preferences; \"feedback\" for guidance on how to work, including the why; "
    "\"project\" for ongoing goals or constraints not derivable from the code; \"reference\" for "
    "pointers to external resources. For feedback and project facts, structure the body with a "
    "\"**Why:**\" line and a \"**How to apply:**\" line, and link related memories with "
    "[[their-name]]. Do not save what the repository already records or what matters only to "
    "the current conversation. Scope \"project\" is the safe default; use \"global\" only for "
    "facts that should affect every project. Standing rules belong in project or global "
    "\"KESTOVAN.md\"/\"AGENTS.md\" instructions, not in memory. Check the loaded index first and "
    "reuse a name to update instead of creating a near-duplicate; use `forget` for facts that "
    "are now wrong. The saved index loads at the start of each session.";

// Saves a fact or updates an existing one. Whether a call creates or updates is left to
// Store::SaveWithOptions, which gets the id, the name and the revision options prepared here.
class rememberTool final : public tool::Tool {
 public:
  explicit rememberTool(Store store) : store_(std::move(store)) {}

  std::string Name() const override { return "remember"; }
  std::string Description() const override { return std::string(kRememberDescription); }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return rememberSchema(); }

  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override {
    auto req = parseRememberRequest(args);
    if (!req) return base::Fail(invalidArguments(req.error()));
    if (req->description.empty() || req->body.empty()) {
      return base::Fail(base::NewError("description and body are required"));
    }
    // An omitted scope stays empty on its way to the store rather than being turned into project
    // here, because the schema promises that an update without a scope keeps the current one.
    // Other unknown values are refused.
    std::string scope = toolLowerTrimmed(req->scope);
    if (!scope.empty() && scope != kScopeProject && scope != kScopeGlobal) {
      return base::Fail(base::NewError("scope must be one of project, global"));
    }
    // Claimed after the argument checks, so a request they reject returns before reaching the
    // claim. The answer becomes RequireCreate below.
    const bool create_only = ClaimAutoMemoryWriteFromContext(ctx, args);
    Memory m;
    m.ID = req->id;
    m.Name = rememberRequestName(*req);
    m.Title = req->title;
    m.Description = req->description;
    // Unlike the scope, an unknown type is not refused: "preference" is saved as "project".
    m.Type = NormalizeType(req->type);
    m.Scope = scope;
    m.Body = req->body;
    SaveOptions opts;
    opts.ExpectedRevision = req->expected_revision;
    // A positive revision turns the check on; zero or less saves without requiring a revision.
    opts.RequireExpectedRevision = req->expected_revision > 0;
    opts.RequireCreate = create_only;
    auto saved = store_.SaveWithOptions(m, opts);
    if (!saved) return base::Fail(saved.error());

    Memory fact = saved->Memory;
    // The scope to report is taken from the file just written, since the request may have left it
    // empty. If the file cannot be loaded or carries no scope, the location of the file decides.
    auto reread = loadMemory(saved->Path);
    fact.Scope = reread && !reread->Scope.empty() ? NormalizeFactScope(reread->Scope)
                                                  : store_.scopeForPath(saved->Path);
    // Reached only after a successful save, so the session is not told of a fact that was not
    // stored. The note carries the trimmed body as well as the description, which makes the fact
    // usable at once. Without a queue the save still stands.
    if (auto queue = QueueFromContext(ctx)) {
      queue->QueueMemory(fmt::format("Saved memory {} ({}): {}\n{}", base::Quote(fact.Name),
                                     fact.Scope, oneLine(fact.Description),
                                     base::TrimUnicodeSpace(fact.Body)));
    }
    // The id and revision come from the save result, so the caller can send them back as id and
    // expected_revision in its next update.
    return fmt::format(
        "Saved memory id={} revision={} ({} background) as {} (it applies now and its derived "
        "index loads automatically in future sessions).",
        fact.ID, fact.Revision, fact.Scope, providerMemoryReference(fact));
  }

 private:
  const Store store_;
};

// ---- memory ------------------------------------------------------------------------------------

const std::string& recallSchema() {
  static const std::string schema = [] {
    base::Json p = base::Json::object();
    // Execute compares against these three words exactly, so a new operation needs an entry here
    // and a branch there.
    p["operation"] = {{"type", "string"},
                      {"enum", {"search", "read", "list"}},
                      {"description",
                       "search ranks saved memories; read returns one full memory by stable id "
                       "or legacy name; list returns the saved-memory index."}};
    p["query"] = {{"type", "string"}, {"description", "Search query for operation=search."}};
    p["name"] = {{"type", "string"},
                 {"description",
                  "Stable memory id, project/<name>.md or global/<name>.md reference, or legacy "
                  "slug for operation=read."}};
    p["type"] = {{"type", "string"},
                 {"enum", {"user", "feedback", "project", "reference"}},
                 {"description", "Optional memory type filter for search or list."}};
    p["scope"] = {{"type", "string"},
                  {"enum", {"project", "global"}},
                  {"description", "Optional scope filter for search or list."}};
    p["limit"] = {{"type", "integer"},
                  {"description", "Maximum search/list results to return, default 8, max 20."}};
    base::Json s = {{"type", "object"}, {"properties", std::move(p)}};
    // The query and name members depend on the operation and therefore cannot be listed as
    // required; they are dealt with when the operation runs.
    s["required"] = {"operation"};
    return base::CompactJson(s);
  }();
  return schema;
}

struct recallRequest {
  std::string operation, query, name, type, scope;
  // Zero stands for "not given" and is turned into the default in Execute.
  int64_t limit = 0;
};

// Checks JSON types only. Whether the operation, type, scope and limit make sense is decided in
// recallTool::Execute.
base::Result<recallRequest> parseRecallRequest(std::string_view args) {
  auto obj = parseArgsObject(args, "recallRequest");
  if (!obj) return base::Fail(obj.error());
  recallRequest r;
  if (base::Error err = decodeFields(*obj, "recallRequest",
                                     {{"operation", &r.operation},
                                      {"query", &r.query},
                                      {"name", &r.name},
                                      {"type", &r.type},
                                      {"scope", &r.scope},
                                      {"limit", nullptr, &r.limit}})) {
    return base::Fail(err);
  }
  return r;
}

// Both fields must already be trimmed, lowercased and known values, because they are compared with
// normalised ones. A memory whose stored type is unknown counts as project, so the filter
// "project" finds it and no other type filter does.
struct memoryFilter {
  std::string type;   // "" for any
  std::string scope;  // "" for any

  bool Matches(const Memory& m) const {
    return (type.empty() || NormalizeType(m.Type) == type) &&
           (scope.empty() || NormalizeFactScope(m.Scope) == scope);
  }
};

struct memoryHit {
  // The type is fully qualified because the member takes its name; inside the struct a plain
  // Memory would otherwise change its meaning.
  kestovan::memory::Memory Memory;
  double Score = 0;
  std::string Snippet;
};

// Type and scope are part of the searched text, so a query word such as "feedback" or "global" can
// match a memory by its category. The id is not included; looking up by id is the job of the read
// operation.
std::string memorySearchText(const Memory& m) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", m.Name, m.Title, NormalizeType(m.Type),
                     NormalizeFactScope(m.Scope), m.Description, m.Body);
}

// Works in two passes, because a BM25 score depends on statistics of the whole corpus: the first
// pass collects the documents and their term counts, the second scores them. The limit must not be
// negative, since the cast to size_t would turn it into a huge number; Execute passes 1 to 20.
base::Result<std::vector<memoryHit>> searchMemories(const base::Context& ctx, const Store& store,
                                                    std::string_view raw_query, int limit,
                                                    const memoryFilter& filter) {
  const std::string query = toolTrimmed(raw_query);
  if (query.empty()) return base::Fail(base::NewError("query is required"));
  auto terms = retrieval::QueryTerms(query);
  if (!terms) return base::Fail(terms.error());

  struct memoryDoc {
    kestovan::memory::Memory memory;
    std::string text;
    retrieval::DocumentTerms terms;
  };
  std::vector<memoryDoc> docs;
  retrieval::Corpus corpus;
  for (Memory& m : store.ListAll()) {
    // Checked once per memory, so a cancelled call ends early with the context's error and without
    // partial hits.
    if (base::Error err = ctx.Err()) return base::Fail(err);
    // Filtering before corpus.Add means that the term statistics describe the filtered memories
    // alone, so the same memory can score differently under another filter.
    if (!filter.Matches(m)) continue;
    // The memory is moved out of m here, so the search text below has to be built from doc.memory.
    memoryDoc doc{std::move(m), "", {}};
    doc.text = memorySearchText(doc.memory);
    doc.terms = retrieval::CountTerms(doc.text);
    // A document without terms is skipped before it reaches the corpus, so it does not weigh on
    // the statistics either.
    if (doc.terms.length == 0) continue;
    corpus.Add(doc.terms);
    docs.push_back(std::move(doc));
  }
  std::vector<memoryHit> hits;
  for (memoryDoc& doc : docs) {
    const double score = retrieval::BM25Score(doc.terms, *terms, corpus);
    if (score <= 0) continue;
    // The snippet is cut from doc.text, the combined search text, so it may show the title or
    // description and not just the body.
    std::string snippet = retrieval::MakeSnippet(doc.text, query, *terms, kSnippetChars);
    hits.push_back({std::move(doc.memory), score, std::move(snippet)});
  }
  // Best score first, with equal scores ordered by name. This has to happen before the limit is
  // applied, because resize keeps the front of the list.
  std::sort(hits.begin(), hits.end(), [](const memoryHit& a, const memoryHit& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Memory.Name < b.Memory.Name;
  });
  hits = retrieval::KeepTopRelativeScore(
      std::move(hits), [](const memoryHit& h) { return h.Score; }, kSearchCutoffRatio);
  // The limit comes after the relative cutoff, so it is an upper bound: with a limit of 8, three
  // hits left by the cutoff stay three.
  if (hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
  return hits;
}

// Escapes quotes and control characters, so a query with a line break still prints on one line of
// the answer.
std::string jsonQuoted(std::string_view s) {
  std::string out;
  base::AppendJsonString(out, s);
  return out;
}

std::string formatMemoryHits(std::string_view query, const std::vector<memoryHit>& hits) {
  // No match is a normal answer, not an error, and tells the model how to search again.
  if (hits.empty()) {
    return "No saved memories matched " + jsonQuoted(query) +
           ".\n\n"
           "0 results does not prove the fact was never recorded. Try:\n"
           "1. Retry with 1-3 distinctive terms (function name, task id, rare phrase) instead of "
           "a long generic sentence.\n"
           "2. For exact literals that punctuation splits (URLs, ports, file paths, command "
           "flags), search one distinctive token or inspect the memory directory directly.\n"
           "3. For verbatim original wording or exact command output, use the history tool; "
           "saved memories may paraphrase.";
  }
  std::string out = fmt::format("Memory search results for {}:\n", jsonQuoted(query));
  for (size_t i = 0; i < hits.size(); ++i) {
    const Memory& m = hits[i].Memory;
    // Numbering starts at 1 and the score is rounded to three decimals, so 1.23456 prints as
    // 1.235. The description is flattened by oneLine to keep it on its own line.
    out += fmt::format(
        "\n{}. score={:.3f} id={} revision={} name={} scope={} type={} title={}\n"
        "   reference: {}\n   description: {}\n   snippet: {}\n",
        i + 1, hits[i].Score, m.ID, m.Revision, m.Name, NormalizeFactScope(m.Scope),
        NormalizeType(m.Type), displayTitle(m.Title, m.Name), providerMemoryReference(m),
        oneLine(m.Description), hits[i].Snippet);
  }
  out += "\nUse operation=\"read\" with a stable memory id to inspect the full saved fact.";
  return toolTrimmed(out);
}

std::string formatMemory(const Memory& m) {
  std::string out = fmt::format("Memory {}\nid: {}\nrevision: {}\ntitle: {}\nscope: {}\ntype: {}\n",
                                m.Name, m.ID, m.Revision, displayTitle(m.Title, m.Name),
                                NormalizeFactScope(m.Scope), NormalizeType(m.Type));
  // A blank description leaves out the whole line, while the other header fields are printed even
  // when empty. The body follows after an empty line with its inner line breaks intact.
  if (std::string d = oneLine(m.Description); !d.empty()) out += "description: " + d + "\n";
  out += fmt::format("reference: {}\n\n{}", providerMemoryReference(m),
                     base::TrimUnicodeSpace(m.Body));
  return toolTrimmed(out);
}

std::string formatMemoryList(const std::vector<Memory>& list) {
  if (list.empty()) return "No saved memories found.";
  std::string out = "Saved memories:\n";
  for (const Memory& m : list) {
    out += fmt::format("- [{}]({}.md) reference={} id={} revision={} scope={} type={} - {}\n",
                       displayTitle(m.Title, m.Name), m.Name, providerMemoryReference(m), m.ID,
                       m.Revision, NormalizeFactScope(m.Scope), NormalizeType(m.Type),
                       oneLine(m.Description));
  }
  return toolTrimmed(out);
}

// Answers search, read and list from the store and changes nothing in it. It fails for bad
// arguments or an unknown id, whereas an empty search or list result is a successful answer.
class recallTool final : public tool::Tool {
 public:
  explicit recallTool(Store store) : store_(std::move(store)) {}

  std::string Name() const override { return "memory"; }
  std::string Description() const override {
    return "Search, list, and read saved background memories for this project, including "
           "explicitly global facts. Use this before saving a new memory to avoid duplicates, "
           "and when a saved memory from the index looks relevant but needs its full body. This "
           "tool is read-only; use remember to save or update a memory, and forget to archive "
           "one.";
  }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return recallSchema(); }

  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override {
    auto req = parseRecallRequest(args);
    if (!req) return base::Fail(invalidArguments(req.error()));
    // A store without a directory gives a plain answer instead of an error. This comes after
    // decoding, so malformed arguments are still reported, but before the values are checked.
    if (store_.Dir.empty()) return std::string("Memory store is unavailable.");
    memoryFilter filter;
    filter.type = toolLowerTrimmed(req->type);
    // Empty means any type. An unknown word must be refused here: NormalizeType yields just the
    // known types, so such a filter would match nothing and look like an empty store. The scope
    // check below follows the same reasoning.
    if (!filter.type.empty() && !isValidType(filter.type)) {
      return base::Fail(base::NewError("type must be one of user, feedback, project, reference"));
    }
    filter.scope = toolLowerTrimmed(req->scope);
    if (!filter.scope.empty() && filter.scope != kScopeProject && filter.scope != kScopeGlobal) {
      return base::Fail(base::NewError("scope must be one of project, global"));
    }
    // Absent, zero and negative limits give 8, 5 stays 5 and 50 becomes 20. The comparison is done
    // in 64 bits before narrowing, so a huge number cannot wrap around.
    const int limit = req->limit <= 0          ? kDefaultLimit
                      : req->limit > kMaxLimit ? kMaxLimit
                                               : static_cast<int>(req->limit);
    // Trimmed but not lowercased: " list " works, while "List" ends in the unknown operation
    // error.
    const std::string op = toolTrimmed(req->operation);
    if (op.empty()) return base::Fail(base::NewError("operation is required"));
    if (op == "list") {
      std::vector<Memory> list;
      for (Memory& m : store_.ListAll()) {
        // Counts the memories already accepted, not those looked at, so the filter does not use up
        // the limit. The result keeps the order of ListAll.
        if (list.size() >= static_cast<size_t>(limit)) break;
        if (filter.Matches(m)) list.push_back(std::move(m));
      }
      return formatMemoryList(list);
    }
    if (op == "read") {
      // The type and scope filters and the limit play no part in a read, though a bad filter value
      // has already failed above. The error shows the slug of the name, so "project/tabs.md" is
      // reported as "project-tabs-md".
      auto found = store_.findActive(req->name);
      if (!found) {
        return base::Fail(
            base::NewError(fmt::format("memory {} not found", base::Quote(slug(req->name)))));
      }
      return formatMemory(found->Memory);
    }
    if (op == "search") {
      auto hits = searchMemories(ctx, store_, req->query, limit, filter);
      if (!hits) return base::Fail(hits.error());
      return formatMemoryHits(req->query, *hits);
    }
    return base::Fail(
        base::NewError(fmt::format("unknown operation {}", base::Quote(req->operation))));
  }

 private:
  const Store store_;
};

// ---- forget ------------------------------------------------------------------------------------

const std::string& forgetSchema() {
  static const std::string schema = [] {
    // The doubled braces after "properties" matter: with a single pair they make an object holding
    // "name", whereas one level less would produce an array.
    base::Json s = {
        {"type", "object"},
        {"properties",
         {{"name",
           {{"type", "string"},
            {"description",
             "Stable memory id, project/<name>.md or global/<name>.md reference, or legacy "
             "slug of the memory to archive."}}}}}};
    s["required"] = {"name"};
    return base::CompactJson(s);
  }();
  return schema;
}

// Archives one memory and tells the running session to disregard it. The answer's wording depends
// on what the lookup and Archive return.
class forgetTool final : public tool::Tool {
 public:
  explicit forgetTool(Store store) : store_(std::move(store)) {}

  std::string Name() const override { return "forget"; }
  std::string Description() const override {
    return "Delete a saved memory by name when it is wrong, stale, or superseded, so it stops "
           "loading into future sessions. Use the stable project/<name>.md or global/<name>.md "
           "reference returned by memory search/read/list. Prefer updating a memory with "
           "`remember` (reuse its name) over forget-then-recreate; reach for forget only when "
           "the fact should no longer exist at all.";
  }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return forgetSchema(); }

  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override {
    auto obj = parseArgsObject(args, "forgetRequest");
    if (!obj) return base::Fail(invalidArguments(obj.error()));
    std::string name;
    if (base::Error err = decodeFields(*obj, "forgetRequest", {{"name", &name}})) {
      return base::Fail(invalidArguments(err));
    }
    if (base::TrimUnicodeSpace(name).empty()) return base::Fail(base::NewError("name is required"));
    // The lookup has to come before Archive, since afterwards the memory is no longer active. A
    // failed lookup does not stop the call: Archive decides about success, and the lookup result
    // just supplies the name and reference for the messages.
    auto found = store_.findActive(name);
    auto archived = store_.Archive(name);
    if (!archived) return base::Fail(archived.error());
    if (auto queue = QueueFromContext(ctx)) {
      std::string shown;
      if (found) {
        shown = found->Memory.Name;
      } else {
        std::string_view bare = name;
        // Removed before slugging, because slug would turn the dot into a dash: "old-note.md"
        // gives "old-note" instead of "old-note-md".
        if (bare.ends_with(".md")) bare.remove_suffix(3);
        shown = slug(bare);
      }
      // The session may have loaded the index before this call, so the model is told to ignore the
      // entry it can still see.
      queue->QueueMemory(fmt::format(
          "Forgot memory {} \u2014 disregard its loaded guidance and background-index entry for "
          "the rest of this session.",
          base::Quote(shown)));
    }
    const std::string quoted = base::Quote(name);
    // An empty result from Archive means there is no archived copy to mention. Otherwise the
    // reference is given if the lookup succeeded, and just the word "archived" if it did not.
    if (archived->empty()) {
      return fmt::format(
          "Forgot memory {} (it no longer applies and will not load in future sessions).", quoted);
    }
    if (found) {
      return fmt::format(
          "Forgot memory {} (it no longer applies and will not load in future sessions; archived "
          "from {}).",
          quoted, providerMemoryReference(found->Memory));
    }
    return fmt::format(
        "Forgot memory {} (it no longer applies and will not load in future sessions; archived).",
        quoted);
  }

 private:
  const Store store_;
};

}  // namespace

// Reports wrong JSON types; missing description or body and an invalid scope are left to
// rememberTool::Execute.
base::Result<rememberRequest> parseRememberRequest(std::string_view args) {
  auto obj = parseArgsObject(args, "rememberRequest");
  if (!obj) return base::Fail(obj.error());
  rememberRequest r;
  if (base::Error err = decodeFields(*obj, "rememberRequest",
                                     {{"id", &r.id},
                                      {"expected_revision", nullptr, &r.expected_revision},
                                      {"name", &r.name},
                                      {"title", &r.title},
                                      {"description", &r.description},
                                      {"type", &r.type},
                                      {"scope", &r.scope},
                                      {"body", &r.body}})) {
    return base::Fail(err);
  }
  return r;
}

std::string rememberRequestName(const rememberRequest& req) {
  std::string name = toolTrimmed(req.name);
  // A given name is passed on as written, so a reference such as "project/tabs.md" reaches the
  // store intact. With an id but no name the result stays empty, which keeps an update by id from
  // being given a new name derived from its title.
  if (!name.empty() || !req.id.empty()) return name;
  // The title "Prefers tabs" gives "prefers-tabs"; the description is used when the title is
  // empty. Text without letters or digits still gives an empty name.
  return slug(req.title.empty() ? req.description : req.title);
}

// Both parts are normalised, so a memory named "Prefers Tabs" without a scope is shown as
// "project/prefers-tabs.md".
std::string providerMemoryReference(const Memory& m) {
  return fmt::format("{}/{}.md", NormalizeFactScope(m.Scope), slug(m.Name));
}

// The tool takes its own copy of the Store, so the caller's object need not outlive it. The two
// factories below do the same.
tool::ToolPtr NewRecallTool(const Store& store) { return std::make_shared<recallTool>(store); }
tool::ToolPtr NewRememberTool(const Store& store) { return std::make_shared<rememberTool>(store); }
tool::ToolPtr NewForgetTool(const Store& store) { return std::make_shared<forgetTool>(store); }

}  // namespace kestovan::memory
