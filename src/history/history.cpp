// History search over saved conversations.
#include "history/history.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "agent/subagentstore.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/task.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "provider/types.h"
#include "retrieval/retrieval.h"
#include "secrets/redact.h"
#include "session/eventlog.h"
#include "session/load.h"
#include "session/sidefiles.h"
#include "store/naming.h"

namespace kestovan::history {

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultLimit = 8;
constexpr int kMaxLimit = 20;
constexpr int kSnippetChars = 240;
constexpr double kCutoffRatio = 0.15;
constexpr int kDefaultWindow = 3;
constexpr int kMaxWindow = 10;
constexpr size_t kBodyChars = 2000;
constexpr size_t kSystemChars = 1200;
constexpr size_t kToolArgsChars = 1200;
// Messages extracted between two looks at the context.
constexpr size_t kCancelCheckEvery = 64;
// Transcripts read at once by one search.
constexpr unsigned kMaxReaders = 4;

// Kind indices; a kind set is a bit mask over them.
enum kindIndex : uint8_t { kUser = 0, kAssistant, kInput, kOutput, kError };
// Positions follow kindIndex: Search turns a position found here into a mask bit, and a hit's kind
// is read back from the same position. A new kind has to be added to both in the same place.
constexpr std::array<std::string_view, 5> kKindNames = {
    kKindUserText, kKindAssistantText, kKindToolInput, kKindToolOutput, kKindToolError};
constexpr unsigned bit(kindIndex k) { return 1u << k; }
constexpr unsigned kDefaultKinds = bit(kUser) | bit(kAssistant) | bit(kInput) | bit(kError);

std::string_view roleOfKind(uint8_t kind) {
  switch (kind) {
    case kUser:
      return "user";
    case kAssistant:
    case kInput:
      return "assistant";
    default:
      return "tool";
  }
}

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// ---- Files ------------------------------------------------------------------------------------

// Refuses a transcript (or its event log) whose final component is a symbolic link or not a
// regular file. A missing transcript is left to the loader, whose error is the caller's.
base::Error refuseLinkedFile(const std::string& path, bool missing_ok) {
  auto kind = session::ProbeSessionFile(path);
  if (!kind) return kind.error();
  switch (*kind) {
    case session::SessionFileKind::Regular:
      return {};
    case session::SessionFileKind::Missing:
      if (missing_ok) return {};
      return base::Errorf("open session {}: {}", path, base::ErrnoError("open", ENOENT));
    case session::SessionFileKind::Link:
      return base::Errorf("open session {}: {}", path, base::ErrnoError("open", ELOOP));
    case session::SessionFileKind::NotRegular:
      break;
  }
  return base::Errorf("open session {}: not a regular file", path);
}

// The messages of a transcript, read through the session loader once the transcript and its
// event log passed the link check.
base::Result<provider::SharedMessages> loadMessages(const std::string& path) {
  if (auto err = refuseLinkedFile(path, true)) return base::Fail(err);
  if (auto err = refuseLinkedFile(store::SessionEventLog(path), true)) return base::Fail(err);
  auto s = session::LoadSession(path);
  if (!s) return base::Fail(s.error());
  return (*s)->Snapshot();
}

// Gives one spelling per path for comparing: absolute, with dot steps folded and no trailing
// slash, so "/a/b/../c/" becomes "/a/c". Folding works on the text alone; links are not resolved.
// An empty result means failure, which withinRoot takes as outside.
std::string absoluteClean(std::string_view p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(p)), ec);
  if (ec) return {};
  abs = abs.lexically_normal();
  // "/a/b/" would compare as having an empty last element.
  if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
  return abs.string();
}

// An empty dir gives the bare name, which is a relative path; callers that must not read the
// working directory have to check for that first.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The subagent visibility of a transcript of session_dir's "subagents" folder: visible, and its
// parent session (named by its meta file) not pending cleanup.
bool subagentVisible(const std::string& session_dir, const std::string& transcript) {
  // After this check, only a parent that is found and pending cleanup hides the transcript. When
  // the meta file cannot be read or decoded, names no parent, or names one that cannot be
  // resolved, the step returns true and the transcript stays visible.
  if (!session::IsVisibleSession(transcript)) return false;
  std::string meta_path = store::sessionStem(transcript) + std::string(agent::kSubagentMetaSuffix);
  auto text = fileutil::ReadFile(meta_path);
  if (!text) return true;
  auto meta = agent::DecodeSubagentMeta(*text);
  if (!meta || base::TrimUnicodeSpace(meta->ParentSession).empty()) return true;
  auto store = agent::NewSubagentStore(joinPath(session_dir, agent::kSubagentsFolder));
  auto parent = agent::parentSessionPath(*store, trimmed(meta->ParentSession));
  if (!parent) return true;
  return !session::IsCleanupPending(*parent);
}

struct sourceFile {
  std::string path;  // as listed: folder joined with the file name
  std::string_view label;
  int64_t mtime_ns = 0;
};

using visibleFn = std::function<bool(const std::string&)>;

// Appends the session transcripts of one folder. A blank or unreadable folder adds nothing and is
// no error, so a missing folder merely narrows a search. seen is shared by the calls of one
// search: the first listing of a path gives it its label.
void listFolder(const std::string& folder, std::string_view label, const visibleFn& visible,
                std::unordered_set<std::string>& seen, std::vector<sourceFile>& out) {
  if (base::TrimUnicodeSpace(folder).empty()) return;
  auto entries = session::readSessionFolder(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.dir || !store::IsSessionTranscriptName(e.name)) continue;
    std::string path = joinPath(folder, e.name);
    struct stat st {};
    // lstat looks at the link itself, so a link to a folder is not dropped as a directory; it is
    // listed, and loadMessages later refuses it, which makes gatherSource skip it.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    // Asked before the path goes into seen, so a hidden file does not claim it. An empty function
    // accepts every file, as for the archive.
    if (visible && !visible(path)) continue;
    if (!seen.insert(absoluteClean(path)).second) continue;
    base::Time t = session::SessionContentModTime(path);
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // When the content time is the default value, the file's own modification time is used, also
    // in nanoseconds so that the sort compares like with like.
    if (t == base::Time{}) {
      ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    out.push_back({std::move(path), label, ns});
  }
}

// ---- Documents --------------------------------------------------------------------------------

// One searchable part of one message.
struct document {
  size_t message = 0;
  uint8_t kind = 0;
  uint32_t part = 0;  // the tool call's position for tool inputs, else 0
  // A view of the message's own name: a document must not outlive the messages it was taken from.
  std::string_view tool;
  std::string text;  // trimmed
};

// Calls fn for each document of msgs in the kinds of mask (tool documents of tool_filter's tool
// only, when it is set), in message order. Looks at ctx every few messages.
base::Error extractDocuments(const base::Context& ctx, const std::vector<provider::Message>& msgs,
                             unsigned mask, std::string_view tool_filter,
                             const std::function<void(document&&)>& fn) {
  for (size_t i = 0; i < msgs.size(); ++i) {
    // True at 0, 64, 128 and so on, so even a short transcript looks at the context once before
    // any work.
    if (i % kCancelCheckEvery == 0) {
      if (auto err = ctx.Err()) return err;
    }
    const provider::Message& m = msgs[i];
    if (m.Role == "tool") {
      // The filter touches tool results and, further down, tool calls; user and assistant text is
      // still searched when a tool name is set.
      if (!tool_filter.empty() && m.Name != tool_filter) continue;
      const bool err_kind = (mask & bit(kError)) && isToolError(m.Content);
      const bool out_kind = (mask & bit(kOutput)) != 0;
      if (!err_kind && !out_kind) continue;
      std::string text = trimmed(m.Name + " " + m.Content);
      // A failed result gives two documents when both kinds are asked for, the error first, so the
      // text is copied here and moved by the last use. When just outputs are asked for, failed
      // results count as outputs.
      if (err_kind) fn({i, kError, 0, m.Name, out_kind ? text : std::move(text)});
      if (out_kind) fn({i, kOutput, 0, m.Name, std::move(text)});
    } else if (m.Role == "user") {
      if ((mask & bit(kUser)) && !base::TrimUnicodeSpace(m.Content).empty()) {
        fn({i, kUser, 0, {}, trimmed(stripComposePrefixes(m.Content))});
      }
    } else if (m.Role == "assistant") {
      if ((mask & bit(kAssistant)) && !base::TrimUnicodeSpace(m.Content).empty()) {
        fn({i, kAssistant, 0, {}, trimmed(m.Content)});
      }
      if (mask & bit(kInput)) {
        for (size_t c = 0; c < m.ToolCalls.size(); ++c) {
          const provider::ToolCall& call = m.ToolCalls[c];
          if (!tool_filter.empty() && call.Name != tool_filter) continue;
          // c counts every call of the message, filtered ones included, so Search finds the same
          // part again when it makes the snippet.
          fn({i, kInput, static_cast<uint32_t>(c), call.Name,
              trimmed(call.Name + " " + call.Arguments)});
        }
      }
    }
  }
  return {};
}

// A part that holds at least one query term: where it is and what BM25 needs of it. The counts
// of the query terms sit in a flat array shared by all of them.
struct candidate {
  uint32_t source = 0;
  uint32_t message = 0;
  uint32_t part = 0;
  uint8_t kind = 0;
  int length = 0;
  size_t counts_at = 0;  // index of its first term count
  double score = 0;
};

// What one reader gathered.
struct gathered {
  int corpus_size = 0;
  long long total_len = 0;
  std::vector<int> df;  // per query term
  std::vector<candidate> candidates;
  std::vector<int> counts;  // terms.size() per candidate
};

// Counts one transcript into g. Nothing of the text is kept, only numbers and positions, which is
// why Search reads the transcripts of the hits again.
base::Error gatherSource(const base::Context& ctx, uint32_t index, const sourceFile& src,
                         unsigned mask, std::string_view tool_filter,
                         const std::vector<std::string>& terms, gathered& g) {
  auto msgs = loadMessages(src.path);
  if (!msgs) return {};  // unreadable transcripts are skipped
  return extractDocuments(ctx, msgs->get(), mask, tool_filter, [&](document&& d) {
    retrieval::DocumentTerms dt = retrieval::CountTerms(d.text, terms);
    // A part without tokens would pull the average length down, so it is not counted at all.
    if (dt.length == 0) return;
    ++g.corpus_size;
    g.total_len += dt.length;
    // A part with none of the terms still belongs to the corpus size and total length above, since
    // both enter the score; it is only no candidate.
    if (dt.counts.empty()) return;
    candidate c{index,          static_cast<uint32_t>(d.message), d.part, d.kind, dt.length,
                g.counts.size()};
    // One count for each term in the order of terms, zeros included, so that counts_at + t finds
    // term t. For terms {a, b} and a part with b twice, 0 and 2 are appended, and df grows for b
    // by one, not two.
    for (size_t t = 0; t < terms.size(); ++t) {
      auto it = dt.counts.find(terms[t]);
      const int n = it == dt.counts.end() ? 0 : it->second;
      g.counts.push_back(n);
      if (n > 0) ++g.df[t];
    }
    g.candidates.push_back(c);
  });
}

// ---- Compose prefixes -------------------------------------------------------------------------

// Latin-1 mode: the pattern is ASCII, and any byte (invalid UTF-8 included) may sit in a block.
const RE2& composePrefixPattern() {
  // RE2 has no backreferences, so a block may close with any of the four names. The lazy body ends
  // at the first closing tag that has only blanks before its line break; the pattern takes the
  // break and the white space after it. A closing tag in the middle of a line does not end a
  // block.
  static const RE2 re(
      R"(^\s*<(?:memory-update|background-jobs|active-goal|hook-context)(?:\s[^>]*)?>)"
      R"((?s:.*?)</(?:memory-update|background-jobs|active-goal|hook-context)>[ \t\r\f\v]*\n\s*)",
      [] {
        RE2::Options o;
        o.set_encoding(RE2::Options::EncodingLatin1);
        return o;
      }());
  return re;
}

std::string truncateChars(std::string_view s, size_t n) {
  if (base::RuneCount(s) <= n) return std::string(s);
  return std::string(base::FirstRunes(s, n)) + "...";
}

std::string renderMessage(size_t index, const provider::Message& m) {
  auto body = [](std::string_view text, size_t limit) {
    // Masking comes before the length cut, so a secret is seen whole. The second trim acts on what
    // masking left at the ends. truncateChars returns its own string, so no view of the masked
    // text outlives the statement.
    return truncateChars(base::TrimUnicodeSpace(secrets::Redact(base::TrimUnicodeSpace(text))),
                         limit);
  };
  std::string out;
  if (m.Role == "tool") {
    out = fmt::format("[{} tool {} result]\n{}", index, m.Name, body(m.Content, kBodyChars));
  } else if (m.Role == "user") {
    out = fmt::format("[{} user]\n{}", index, body(stripComposePrefixes(m.Content), kBodyChars));
  } else if (m.Role == "system") {
    out = fmt::format("[{} system]\n{}", index, body(m.Content, kSystemChars));
  } else if (m.Role == "assistant") {
    if (base::TrimUnicodeSpace(m.Content).empty()) {
      out = fmt::format("[{} assistant]", index);
    } else {
      out = fmt::format("[{} assistant]\n{}", index, body(m.Content, kBodyChars));
    }
    for (const provider::ToolCall& call : m.ToolCalls) {
      out += fmt::format("\n[tool call: {}]\n{}", call.Name,
                         truncateChars(secrets::Redact(call.Arguments), kToolArgsChars));
    }
  } else {
    out = fmt::format("[{} {}]\n{}", index, m.Role, body(m.Content, kBodyChars));
  }
  return trimmed(out);
}

}  // namespace

// A hook-context block and its line break in front of "[Plan mode on] fix it" go in the first
// round; the second round finds no match, the bracketed note is cut at "]", and "fix it" is
// returned.
std::string stripComposePrefixes(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    re2::StringPiece input(rest.data(), rest.size());
    re2::StringPiece match;
    // Blocks can follow one another, so each round matches at the start of what is left. An empty
    // match would remove nothing and loop for good, hence the second test.
    if (!composePrefixPattern().Match(input, 0, input.size(), RE2::ANCHOR_START, &match, 1) ||
        match.empty()) {
      break;
    }
    rest.remove_prefix(match.size());
  }
  std::string_view t = base::TrimUnicodeSpace(rest);
  if (t.starts_with("[Plan mode")) {
    // Without a closing bracket the text stays as it is.
    if (size_t close = t.find(']'); close != std::string_view::npos) {
      return trimmed(t.substr(close + 1));
    }
  }
  return std::string(t);
}

// The two prefixes must open the trimmed text; "permission denied" counts anywhere in it. The copy
// is in lower case, so " ERROR: x" is an error too.
bool isToolError(std::string_view content) {
  const std::string lower = base::ToLowerUnicode(base::TrimUnicodeSpace(content));
  return lower.starts_with("error:") || lower.starts_with("blocked:") ||
         lower.find("permission denied") != std::string::npos;
}

bool withinRoot(std::string_view root, std::string_view target) {
  if (base::TrimUnicodeSpace(root).empty()) return false;
  const std::string r = absoluteClean(root);
  const std::string t = absoluteClean(target);
  if (r.empty() || t.empty()) return false;
  // Compared element by element, so with the root "/h/s" the target "/h/s2/x" gives "../s2/x" and
  // is outside, where a plain prefix test would let it in. The root itself gives "." and counts as
  // inside.
  const fs::path rel = fs::path(t).lexically_relative(fs::path(r));
  if (rel.empty()) return false;
  const std::string s = rel.string();
  return s == "." || !(s == ".." || s.starts_with("../"));
}

base::Json ToJson(const Hit& hit) {
  base::Json j = base::Json::object();
  j["score"] = hit.Score;
  j["session_path"] = hit.SessionPath;
  j["session_id"] = hit.SessionID;
  j["source"] = hit.Source;
  j["message_index"] = hit.MessageIndex;
  j["role"] = hit.Role;
  j["kind"] = hit.Kind;
  // Left out for user and assistant text, and for a hit whose transcript could not be read again.
  if (!hit.ToolName.empty()) j["tool_name"] = hit.ToolName;
  j["snippet"] = hit.Snippet;
  return j;
}

Searcher::Searcher(std::string_view session_dir, std::string_view global_session_dir,
                   std::string_view archive_dir)
    : session_dir_(trimmed(session_dir)),
      global_session_dir_(trimmed(global_session_dir)),
      archive_dir_(trimmed(archive_dir)) {}

// Works in three passes: list the sources, count terms in them on up to four readers, then score,
// cut and read the hits' transcripts again for snippets. Scoring waits for every reader because
// the term frequencies and average length cover the whole corpus. An unreadable transcript is
// skipped, while a cancelled context ends the search with its error.
base::Result<std::vector<Hit>> Searcher::Search(const base::Context& ctx,
                                                const SearchRequest& req) const {
  const std::string query = trimmed(req.Query);
  if (query.empty()) return base::Fail(base::NewError("query is required"));
  auto terms = retrieval::QueryTerms(query);
  if (!terms) return base::Fail(terms.error());

  const std::string scope = trimmed(req.Scope);
  if (!scope.empty() && scope != kSourceProject && scope != kSourceGlobal) {
    return base::Fail(base::Errorf("scope must be {} or {}", base::Quote(kSourceProject),
                                   base::Quote(kSourceGlobal)));
  }
  const bool global = scope == kSourceGlobal;
  // Zero or less gives 8 and 500 gives 20; the minimum is taken in 64 bits, before the narrowing.
  int limit =
      req.Limit <= 0 ? kDefaultLimit : static_cast<int>(std::min<int64_t>(req.Limit, kMaxLimit));
  // An empty list means the defaults; a list replaces them rather than adding to them. Repeating a
  // kind sets the same bit again.
  unsigned mask = req.Kinds.empty() ? kDefaultKinds : 0;
  for (const std::string& k : req.Kinds) {
    auto it = std::find(kKindNames.begin(), kKindNames.end(), k);
    if (it == kKindNames.end()) return base::Fail(base::Errorf("unknown kind {}", base::Quote(k)));
    mask |= 1u << (it - kKindNames.begin());
  }
  const std::string tool_filter = trimmed(req.ToolName);

  // Sources, newest first.
  std::vector<sourceFile> sources;
  std::unordered_set<std::string> seen;
  auto listSessionFolder = [&](const std::string& dir, std::string_view label) {
    listFolder(dir, label, session::IsVisibleSession, seen, sources);
    // An empty dir joined with the folder name would be a relative path, looked up from the
    // working directory.
    if (dir.empty()) return;
    listFolder(
        joinPath(dir, agent::kSubagentsFolder), label,
        [&dir](const std::string& p) { return subagentVisible(dir, p); }, seen, sources);
  };
  // The project comes first, so a file reachable through both directories is labelled as project.
  listSessionFolder(session_dir_, kSourceProject);
  if (global) {
    listSessionFolder(global_session_dir_, kSourceGlobal);
    listFolder(archive_dir_, kSourceArchive, {}, seen, sources);
  }
  // Has to be finished before the readers start: a candidate stores its source as an index into
  // this order. The path settles equal times.
  std::sort(sources.begin(), sources.end(), [](const sourceFile& a, const sourceFile& b) {
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
    return a.path < b.path;
  });

  // Read and count, a few transcripts at a time; each reader takes the next newest source.
  const unsigned readers = static_cast<unsigned>(std::min<size_t>(
      {sources.size(), kMaxReaders, std::max(1u, std::thread::hardware_concurrency())}));
  // hardware_concurrency may return 0, hence the 1 in the limit above. Without sources readers is
  // 0, but one part stays so that the single-reader path has something to write to. Each reader
  // writes only to its own part, so the counts need no lock.
  std::vector<gathered> parts(std::max(1u, readers));
  for (gathered& g : parts) g.df.assign(terms->size(), 0);
  std::atomic<size_t> next{0};
  auto reader = [&](const base::Context& c, gathered& g) -> base::Error {
    // The atomic step hands each index to one reader. Which reader gets which source varies
    // between runs; the sort of the ranked list below hides that.
    for (size_t i = next++; i < sources.size(); i = next++) {
      if (auto err = c.Err()) return err;
      if (auto err =
              gatherSource(c, static_cast<uint32_t>(i), sources[i], mask, tool_filter, *terms, g)) {
        return err;
      }
    }
    return {};
  };
  if (readers <= 1) {
    if (auto err = reader(ctx, parts[0])) return base::Fail(err);
  } else {
    base::TaskGroup group(ctx);
    for (gathered& g : parts) {
      // When a task cannot be started, those already running still refer to parts, sources and
      // terms, so they are waited for before the return ends these variables.
      if (auto err =
              group.Go(ctx, [&reader, &g](const base::Context& c) { return reader(c, g); })) {
        (void)group.Wait();
        return base::Fail(err);
      }
    }
    // The caller's own cancellation goes ahead of the error a reader reported.
    if (auto err = group.Wait()) return base::Fail(ctx.Err() ? ctx.Err() : err);
  }
  if (auto err = ctx.Err()) return base::Fail(err);

  // Corpus statistics over every part with a token.
  int corpus_size = 0;
  long long total_len = 0;
  retrieval::TermCounts df;
  for (const std::string& t : *terms) df[t] = 0;
  size_t candidate_count = 0;
  for (const gathered& g : parts) {
    corpus_size += g.corpus_size;
    total_len += g.total_len;
    for (size_t t = 0; t < terms->size(); ++t) df[(*terms)[t]] += g.df[t];
    candidate_count += g.candidates.size();
  }
  // No part had a token, so there is nothing to score; leaving here also keeps the division below
  // away from zero.
  if (corpus_size == 0) return std::vector<Hit>{};
  double avg = static_cast<double>(total_len) / corpus_size;
  if (avg <= 0) avg = 1;

  std::vector<candidate> ranked;
  ranked.reserve(candidate_count);
  retrieval::TermCounts tf;
  for (const gathered& g : parts) {
    // A copy, because the score is set on it while the gathered parts stay const. counts_at is
    // valid only for the counts of the same g.
    for (candidate c : g.candidates) {
      tf.clear();
      for (size_t t = 0; t < terms->size(); ++t) {
        if (int n = g.counts[c.counts_at + t]; n > 0) tf[(*terms)[t]] = n;
      }
      c.score = retrieval::BM25Score(tf, c.length, *terms, df, corpus_size, avg);
      if (c.score > 0) ranked.push_back(c);
    }
  }
  // Ties are settled by path, message, kind and part, which makes the order the same whichever
  // reader found a candidate.
  std::sort(ranked.begin(), ranked.end(), [&](const candidate& a, const candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.source != b.source) {
      const std::string& pa = sources[a.source].path;
      const std::string& pb = sources[b.source].path;
      if (pa != pb) return pa < pb;
    }
    if (a.message != b.message) return a.message < b.message;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.part < b.part;
  });
  ranked = retrieval::KeepTopRelativeScore(
      std::move(ranked), [](const candidate& c) { return c.score; }, kCutoffRatio);
  if (ranked.size() > static_cast<size_t>(limit)) ranked.resize(static_cast<size_t>(limit));

  // Snippets for the kept hits only: each of their transcripts is read once more.
  std::vector<Hit> hits(ranked.size());
  // Groups hits by source, so a transcript with several hits is loaded once. The order of the map
  // does not matter: each snippet is written to its hit by rank.
  std::map<uint32_t, std::vector<size_t>> by_source;
  for (size_t h = 0; h < ranked.size(); ++h) {
    const candidate& c = ranked[h];
    const sourceFile& src = sources[c.source];
    Hit& hit = hits[h];
    hit.Score = c.score;
    hit.SessionPath = src.path;
    hit.SessionID = fs::path(src.path).stem().string();
    hit.Source = std::string(src.label);
    hit.MessageIndex = c.message;
    hit.Role = std::string(roleOfKind(c.kind));
    hit.Kind = std::string(kKindNames[c.kind]);
    by_source[c.source].push_back(h);
  }
  for (const auto& [source, indices] : by_source) {
    if (auto err = ctx.Err()) return base::Fail(err);
    auto msgs = loadMessages(sources[source].path);
    if (!msgs) continue;  // vanished since: the hit keeps an empty snippet
    for (size_t h : indices) {
      const candidate& c = ranked[h];
      // The file may have become shorter since it was counted; the hit then stays without a
      // snippet.
      if (c.message >= msgs->size()) continue;
      // The list holds just this message, so d.message is 0 here and the part and kind alone pick
      // the document.
      std::vector<provider::Message> one{(*msgs)[c.message]};
      (void)extractDocuments(base::Context(), one, bit(static_cast<kindIndex>(c.kind)), tool_filter,
                             [&](document&& d) {
                               if (d.part != c.part || d.kind != c.kind) return;
                               // Copied, because d.tool looks into one, which ends with this
                               // round.
                               hits[h].ToolName = std::string(d.tool);
                               // Redacted before the window is cut, so a cut never splits
                               // a secret into a part the masks no longer recognise.
                               hits[h].Snippet = retrieval::MakeSnippet(
                                   secrets::Redact(d.text), query, *terms, kSnippetChars);
                             });
    }
  }
  return hits;
}

// Every check on the path comes before the transcript is read: it must lie in a known root and be
// visible there. Unlike in Search, a failed load is returned as an error.
base::Result<std::vector<MessageContext>> Searcher::Around(const base::Context& ctx,
                                                           const AroundRequest& req) const {
  const std::string path = trimmed(req.SessionPath);
  if (path.empty()) return base::Fail(base::NewError("session_path is required"));
  if (req.MessageIndex < 0) return base::Fail(base::NewError("message_index must be non-negative"));

  // The first root holding the path decides its visibility.
  struct root {
    std::string dir;
    std::function<bool(const std::string&)> visible;
  };
  std::vector<root> roots;
  for (const std::string* dir : {&session_dir_, &global_session_dir_}) {
    if (dir->empty()) continue;
    // The subagents folder lies inside the session directory, so it has to come first; otherwise
    // the plain session check would decide for it and the parent's state would go unasked.
    roots.push_back({joinPath(*dir, agent::kSubagentsFolder),
                     [d = *dir](const std::string& p) { return subagentVisible(d, p); }});
    roots.push_back({*dir, session::IsVisibleSession});
  }
  // An empty archive directory needs no test, since withinRoot is false for a blank root.
  roots.push_back({archive_dir_, [](const std::string&) { return true; }});
  const root* found = nullptr;
  for (const root& r : roots) {
    if (withinRoot(r.dir, path)) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) {
    return base::Fail(base::NewError("session_path is outside the configured history roots"));
  }
  if (!found->visible(path)) return base::Fail(base::NewError("session_path is pending cleanup"));

  if (auto err = ctx.Err()) return base::Fail(err);
  auto msgs = loadMessages(path);
  if (!msgs) return base::Fail(msgs.error());
  const int64_t count = static_cast<int64_t>(msgs->size());
  if (req.MessageIndex >= count) {
    return base::Fail(
        base::Errorf("message_index {} is outside session length {}", req.MessageIndex, count));
  }
  auto window = [](int64_t v) {
    // Zero counts as unset and gives 3; 50 gives 10.
    return v <= 0 ? kDefaultWindow : static_cast<int>(std::min<int64_t>(v, kMaxWindow));
  };
  // With index 5 of 7 messages and the defaults, start is 2 and end is min(7, 9) = 7, so messages
  // 2 to 6 are shown. end is exclusive, hence the + 1.
  const int64_t start = std::max<int64_t>(0, req.MessageIndex - window(req.Before));
  const int64_t end = std::min<int64_t>(count, req.MessageIndex + window(req.After) + 1);
  std::vector<MessageContext> out;
  for (int64_t i = start; i < end; ++i) {
    out.push_back({i, renderMessage(static_cast<size_t>(i), (*msgs)[static_cast<size_t>(i)])});
  }
  return out;
}

// ---- The tool ---------------------------------------------------------------------------------

namespace {

namespace jd = base::jsondecode;

constexpr std::string_view kToolDescription =
    "Search saved local session history with lightweight BM25 retrieval, then read messages "
    "around a hit. Use search when past decisions, failed attempts, commands, or tool inputs may "
    "help the current task; use around with a returned session_path and message_index to "
    "inspect the nearby transcript. By default it searches user text, assistant text, tool "
    "inputs, and tool errors; normal tool outputs are excluded unless kind includes "
    "tool_output.";

// Built on the first call and reused, so the text is the same each time. Only operation is
// required here because the other needs depend on it; Execute, Search and Around check them.
const std::string& historySchema() {
  static const std::string schema = [] {
    base::Json p = base::Json::object();
    p["operation"] = {{"type", "string"},
                      {"enum", {"search", "around"}},
                      {"description",
                       "search ranks saved history; around returns nearby messages for a search "
                       "hit."}};
    p["query"] = {{"type", "string"}, {"description", "Search query for operation=search."}};
    p["scope"] = {{"type", "string"},
                  {"enum", {"project", "global"}},
                  {"description",
                   "project searches the current session directory; global also includes "
                   "compacted-history archives."}};
    p["kind"] = {
        {"type", "array"},
        {"items",
         {{"type", "string"},
          {"enum", {"user_text", "assistant_text", "tool_input", "tool_error", "tool_output"}}}},
        {"description",
         "Message parts to search. Defaults to user_text, assistant_text, tool_input, "
         "and tool_error."}};
    p["tool_name"] = {
        {"type", "string"},
        {"description", "Optional tool-name filter for tool_input, tool_error, or tool_output."}};
    p["limit"] = {{"type", "integer"},
                  {"description", "Maximum number of hits, default 8, max 20."}};
    p["session_path"] = {
        {"type", "string"},
        {"description", "session_path from a search hit; required for operation=around."}};
    p["message_index"] = {
        {"type", "integer"},
        {"description", "message_index from a search hit; required for operation=around."}};
    p["before"] = {{"type", "integer"},
                   {"description", "Messages before message_index, default 3, max 10."}};
    p["after"] = {{"type", "integer"},
                  {"description", "Messages after message_index, default 3, max 10."}};
    base::Json s = {{"type", "object"}, {"properties", std::move(p)}};
    s["required"] = {"operation"};
    return base::CompactJson(s);
  }();
  return schema;
}

constexpr std::string_view kArgsType = "history.historyArgs";

struct historyArgs {
  std::string operation, query, scope, tool_name, session_path;
  std::vector<std::string> kind;
  int64_t limit = 0, before = 0, after = 0;
  // Optional because 0 is a real index and has to be told from a missing one; for limit, before
  // and after zero simply means the default.
  std::optional<int64_t> message_index;
};

const base::Json* member(const base::Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

base::Result<historyArgs> parseArgs(std::string_view args) {
  auto parsed = base::ParseJsonKeepNumbers(args);
  if (!parsed) return base::Fail(parsed.error());
  historyArgs a;
  // JSON null counts as no arguments; Execute then reports the missing operation.
  if (parsed->is_null()) return a;
  if (!parsed->is_object()) return base::Fail(jd::TypeError(*parsed, "Go value", kArgsType));
  const base::Json& o = *parsed;
  auto path = [](std::string_view key) {
    return fmt::format("Go struct field {}.{}", "historyArgs", key);
  };
  // Each key is paired with the field it fills. The first field that fails to decode ends the
  // parse, and path supplies the field's name for the error.
  for (auto [key, out] : {std::pair{"operation", &a.operation},
                          {"query", &a.query},
                          {"scope", &a.scope},
                          {"tool_name", &a.tool_name},
                          {"session_path", &a.session_path}}) {
    if (auto err = jd::DecodeString(member(o, key), *out, path(key))) return base::Fail(err);
  }
  if (auto err = jd::DecodeStringList(member(o, "kind"), a.kind, path("kind"))) {
    return base::Fail(err);
  }
  for (auto [key, out] :
       {std::pair{"limit", &a.limit}, {"before", &a.before}, {"after", &a.after}}) {
    if (auto err = jd::DecodeInt(member(o, key), *out, path(key))) return base::Fail(err);
  }
  // An explicit null is treated like a missing key, so Execute can ask for the index.
  if (const base::Json* mi = member(o, "message_index"); mi != nullptr && !mi->is_null()) {
    int64_t v = 0;
    if (auto err = jd::DecodeInt(mi, v, path("message_index"))) return base::Fail(err);
    a.message_index = v;
  }
  return a;
}

std::string jsonQuoted(std::string_view s) {
  std::string out;
  base::AppendJsonString(out, s, true);
  return out;
}

std::string formatHits(std::string_view query, const std::vector<Hit>& hits) {
  if (hits.empty()) {
    return fmt::format(
        "No saved session history matched {}.\n\n"
        "0 results does not prove the event never happened. Try:\n"
        "1. Retry with fewer, rarer terms such as a function name, command, error phrase, ticket "
        "id, or decision keyword.\n"
        "2. Widen scope from project to global when cross-project or compacted-history context "
        "may matter.\n"
        "3. If you need tool output, include kind=[\"tool_output\"] or filter by tool_name for "
        "tool input/error/output searches.",
        jsonQuoted(query));
  }
  std::string out = fmt::format("History search results for {}:\n", jsonQuoted(query));
  for (size_t i = 0; i < hits.size(); ++i) {
    const Hit& h = hits[i];
    // Hits are numbered from 1. The session_path and message_index printed here are what
    // operation=around takes back.
    out +=
        fmt::format("\n{}. score={:.3f} source={} session_id={} message_index={} kind={} role={}",
                    i + 1, h.Score, h.Source, h.SessionID, h.MessageIndex, h.Kind, h.Role);
    if (!h.ToolName.empty()) out += fmt::format(" tool={}", h.ToolName);
    out += fmt::format("\n   session_path: {}\n   snippet: {}\n", h.SessionPath, h.Snippet);
  }
  out +=
      "\nUse operation=\"around\" with a session_path and message_index to read nearby messages.";
  return trimmed(out);
}

// Joins the JSON arguments to the Searcher. The searcher is const and Search and Around are const
// methods, so Execute changes no member from one call to the next.
class historyTool final : public tool::Tool {
 public:
  explicit historyTool(Searcher searcher) : searcher_(std::move(searcher)) {}

  std::string Name() const override { return "history"; }
  std::string Description() const override { return std::string(kToolDescription); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return historySchema(); }

  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override {
    auto a = parseArgs(args);
    if (!a) return base::Fail(base::Errorf("invalid arguments: {}", a.error()));
    const std::string op = trimmed(a->operation);
    if (op.empty()) return base::Fail(base::NewError("operation is required"));
    if (op == "around") {
      if (!a->message_index) {
        return base::Fail(base::NewError("message_index is required for operation=around"));
      }
      // The braces fill the request by position, so the order has to follow the fields of
      // AroundRequest; the same goes for SearchRequest below.
      auto msgs = searcher_.Around(ctx, {a->session_path, *a->message_index, a->before, a->after});
      if (!msgs) return base::Fail(msgs.error());
      std::string out =
          fmt::format("History around {} message_index={}:\n", a->session_path, *a->message_index);
      for (const MessageContext& m : *msgs) out += fmt::format("\n{}\n", m.Text);
      return trimmed(out);
    }
    if (op == "search") {
      auto hits = searcher_.Search(ctx, {a->query, a->scope, a->kind, a->tool_name, a->limit});
      if (!hits) return base::Fail(hits.error());
      return formatHits(a->query, *hits);
    }
    return base::Fail(base::Errorf("unknown operation {}", base::Quote(a->operation)));
  }

 private:
  const Searcher searcher_;
};

}  // namespace

// The tool owns its searcher, so the caller need not keep one.
tool::ToolPtr NewHistoryTool(Searcher searcher) {
  return std::make_shared<historyTool>(std::move(searcher));
}

}  // namespace kestovan::history
