/*
 * Answers the queries about changes: the list of changed files, one file's diff, the commit
 * history, and one commit's files or patch. Each request resolves its session and copies the
 * controller under mu; git then runs without that lock, through a gitWorkspace that adds fixed
 * settings, a time limit and an output limit. Names from git and from checkpoints are brought to
 * one workspace-relative form, where an empty string means the name is dropped. The list merges
 * both sources, while the detail tries git first and then the checkpoint.
 */
#include "remote/workbench/runtime/changes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/unicode.h"
#include "checkpoint/checkpoint.h"
#include "diff/diff.h"
#include "fileutil/encoding/encoding.h"
#include "gitrun/gitrun.h"
#include "gitrun/porcelain.h"
#include "paths/paths.h"
#include "remote/protocol/errors.h"
#include "remote/workbench/files/files.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

// What gitOutput reports when the output was cut; gitOutputBounded gives the same event as a flag
// instead, for callers that can answer with "truncated".
const base::Error ErrGitOutputLimit = base::NewError("git output exceeded protocol limit");

namespace {

// Applies to one git command, not to a request: gitStatus alone may run four, each with its own
// five seconds.
constexpr auto kGitTimeLimit = std::chrono::seconds(5);

std::string_view trimSpace(std::string_view s) { return base::TrimUnicodeSpace(s); }

// A path read from git or a checkpoint in "/" form. Only on Windows is a backslash a separator;
// elsewhere it is part of a name (and such a name is refused below). The view is of s, or of buf
// when something was converted.
std::string_view slashView(std::string_view s, [[maybe_unused]] std::string& buf) {
#ifdef _WIN32
  if (s.find('\\') != std::string_view::npos) {
    buf.assign(s);
    std::replace(buf.begin(), buf.end(), '\\', '/');
    return buf;
  }
#endif
  return s;
}
std::string slashPath(std::string_view s) {
  std::string buf;
  // The copy is made while buf still exists, since the view may point into it.
  return std::string(slashView(s, buf));
}

// Whether a relative path is already in its clean form (no empty, "." or ".." element), as
// nearly every name git writes is: such a name needs no cleaning.
bool cleanRelative(std::string_view p) {
  // A leading slash makes the path absolute, which the loop would otherwise see as an empty first
  // element.
  if (p.empty() || p.front() == '/') return false;
  for (size_t pos = 0;;) {
    const size_t slash = p.find('/', pos);
    // Without a further slash the length is npos - pos, which substr clips to the rest of the
    // string. For "a/" the last element starts at the end and is empty, so the path is not clean.
    const std::string_view seg = p.substr(pos, slash - pos);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

bool holdsUnportable(std::string_view s) {
#ifdef _WIN32
  return s.find(':') != std::string_view::npos;
#else
  // A backslash is an ordinary character here but a separator on Windows, so the name would mean
  // another path there; a colon is refused on either platform.
  return s.find_first_of(":\\") != std::string_view::npos;
#endif
}

}  // namespace

// ---- running git

const std::vector<std::string>& gitSettingsArgs() {
  // gitrun puts its safety settings (no file monitor, hook, index refresh or transport) and the
  // emptied filter drivers in front of these. Literal pathspecs: a file name with "*" or "["
  // names that file, not a pattern over others.
  static const std::vector<std::string> args{"-c",
                                             "maintenance.auto=false",
                                             "-c",
                                             "core.quotepath=false",
                                             "-c",
                                             "log.showSignature=false",
                                             "--literal-pathspecs"};
  return args;
}

// The runner is built from the member root_, as the argument has been moved from by then; root_
// therefore has to stay declared before runner_.
gitWorkspace::gitWorkspace(const base::Context& ctx, std::string root)
    : ctx_(ctx), root_(std::move(root)), runner_(root_) {}

// Runs one git command under both limits. Output over the limit is a success with cut set and no
// text: the part already read is given up, not returned. Other failures, the time limit among
// them, come back as errors.
base::Result<gitBoundedOutput> gitWorkspace::gitOutputBounded(size_t limit,
                                                              std::vector<std::string> args) {
  // The settings go first because git accepts options such as -c and --literal-pathspecs just
  // before the subcommand.
  std::vector<std::string> full = gitSettingsArgs();
  full.insert(full.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  gitrun::Options opts;
  opts.OutputLimit = limit;
  auto [ctx, cancel] = base::WithTimeout(ctx_, kGitTimeLimit);
  auto out = runner_.Run(ctx, full, opts);
  // Called before the result is looked at, so the timer is released on success and failure alike.
  cancel();
  if (!out) {
    if (base::Is(out.error(), gitrun::ErrOutputLimit)) return gitBoundedOutput{{}, true};
    return base::Fail(out.error());
  }
  return gitBoundedOutput{std::move(*out), false};
}

base::Result<std::string> gitWorkspace::gitOutput(size_t limit, std::vector<std::string> args) {
  // Kept for the error text, because args is moved away on the next line.
  std::string first = args.empty() ? std::string() : args.front();
  auto out = gitOutputBounded(limit, std::move(args));
  if (!out) return base::Fail(out.error());
  // For callers that parse the whole output: a list that was cut would look like a complete,
  // shorter one.
  if (out->cut) return base::Fail(base::Errorf("git {}: {}", first, ErrGitOutputLimit));
  return std::move(out->out);
}

// ---- paths

std::string normalizeGitPath(std::string_view path) {
  std::string buf;
  const std::string_view p = slashView(trimSpace(path), buf);
  // An empty result is the sign for "no usable name" throughout; absolute paths are refused here
  // and handled by normalizeWorkspacePath.
  if (p.empty() || holdsUnportable(p) || paths::IsAbs(p)) return {};
  if (cleanRelative(p)) return std::string(p);
  std::string clean = paths::CleanPath(p);
  // Cleaning is done on the text alone. "a/../b" becomes "b" and is kept, "a/../../b" becomes
  // "../b" and is refused; a name like "..b" passes, since the slash is part of the test.
  if (clean == "." || clean == ".." || clean.starts_with("../")) return {};
  return clean;
}

// Accepts absolute paths too. With root "/srv/ws", "/srv/ws/src/a.c" gives "src/a.c", while
// "/srv/other/a.c" becomes "../other/a.c" and so an empty string. The root itself turns into "."
// and is refused as well.
std::string normalizeWorkspacePath(std::string_view root, std::string_view path) {
  const std::string p = slashPath(trimSpace(path));
  if (p.empty()) return {};
  if (!paths::IsAbs(p)) return normalizeGitPath(p);
  auto abs_root = paths::Abs(trimSpace(root));
  if (!abs_root) return {};
  auto rel = paths::Rel(*abs_root, paths::CleanPath(p));
  if (!rel) return {};
  return normalizeGitPath(*rel);
}

// Turns a path counted from the top of the repository into one counted from the workspace. With
// prefix "sub/", "sub/a.c" gives "a.c" and "other/b.c" gives nothing; the slash at the end of the
// prefix keeps "subway/x" out.
std::string trimGitPrefix(std::string_view prefix, std::string_view path) {
  std::string buf;
  std::string_view p = slashView(trimSpace(path), buf);
  if (!prefix.empty()) {
    if (!p.starts_with(prefix)) return {};
    p.remove_prefix(prefix.size());
  }
  return normalizeGitPath(p);
}

// Tells a name refused for its characters from one that just lies outside the workspace or is
// empty, so that the log speaks of the first kind.
bool unportableName(std::string_view path) {
  const std::string_view p = trimSpace(path);
  return !p.empty() && holdsUnportable(p);
}

// ---- paging

base::Result<int64_t> pageOffset(std::string_view cursor, std::string_view kind) {
  // No cursor means the first page.
  if (cursor.empty()) return int64_t{0};
  const auto invalid = [] { return base::Fail(base::NewError("invalid cursor")); };
  // For kind "changes", "changes:200" passes, while "changes:" has no number and "commit:200"
  // belongs to another list. The length is tested first, which keeps the index of the colon in
  // range.
  if (cursor.size() <= kind.size() + 1 || !cursor.starts_with(kind) || cursor[kind.size()] != ':') {
    return invalid();
  }
  auto n = decimalDigits(cursor.substr(kind.size() + 1));
  if (!n) return invalid();
  return *n;
}

// ---- parsing

size_t utf8Cut(std::string_view body, size_t limit) {
  // Past this line limit is below the size, so body[cut] is in range for every step back.
  if (body.size() <= limit) return body.size();
  auto continuation = [&](size_t i) {
    return (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80;
  };
  size_t cut = limit;
  // A UTF-8 character has at most three continuation bytes, so three steps back are enough. In
  // "abcd€" the sign takes bytes 4 to 6; a limit of 5 falls inside it, one step back reaches its
  // first byte, and the cut is 4.
  for (int back = 0; back < 3 && cut > 0 && continuation(cut); ++back) --cut;
  // Still on a continuation byte means the text is not valid UTF-8; no boundary can be found and
  // the limit itself is used.
  return continuation(cut) ? limit : cut;
}

// Reads a flat run of fields: a status and a path, or for R and C a status, the old path and the
// new one. The fields "M", "a.c", "R100", "old.c", "new.c" give two files, the second with OldPath
// "old.c" and its status kept whole.
std::vector<protocol::GitCommitFile> parseGitCommitFiles(std::string_view out,
                                                         const droppedName& dropped) {
  const auto fields = gitrun::SplitNUL(out);
  std::vector<protocol::GitCommitFile> files;
  auto tell = [&](std::string_view name) {
    if (dropped && unportableName(name)) dropped(name);
  };
  for (size_t i = 0; i < fields.size();) {
    const std::string_view status = fields[i++];
    if (status.empty()) continue;
    std::string_view raw_old, raw_path;
    if (status.front() == 'R' || status.front() == 'C') {
      // A record that breaks off ends the parse; the files read before it are kept.
      if (i + 2 > fields.size()) break;
      raw_old = fields[i];
      raw_path = fields[i + 1];
      i += 2;
    } else {
      if (i >= fields.size()) break;
      raw_path = fields[i++];
    }
    std::string path = normalizeGitPath(raw_path);
    // An unusable path drops the file, but an unusable old path below just leaves OldPath empty,
    // since the file itself can still be named.
    if (path.empty()) {
      tell(raw_path);
      continue;
    }
    std::string old_path;
    if (!raw_old.empty()) {
      old_path = normalizeGitPath(raw_old);
      if (old_path.empty()) tell(raw_old);
    }
    protocol::GitCommitFile f;
    f.Path = std::move(path);
    f.OldPath = std::move(old_path);
    f.Status = std::string(status);
    files.push_back(std::move(f));
  }
  return files;
}

// Paths in the status output are counted from the top of the repository, so both names of an entry
// go through trimGitPrefix. Entries outside the workspace vanish there; a file moved in from
// outside stays, without its old path.
std::vector<runtimeGitStatus> parseGitStatus(std::string_view out, std::string_view prefix,
                                             const droppedName& dropped) {
  std::vector<runtimeGitStatus> list;
  // Only names inside the workspace are worth a log line when refused.
  auto tell = [&](std::string_view raw) {
    if (!dropped) return;
    std::string buf;
    const std::string_view p = slashView(trimSpace(raw), buf);
    // The part above the workspace is cut off before the test, so a colon in a parent folder's
    // name does not count against the file.
    if (p.starts_with(prefix) && unportableName(p.substr(prefix.size()))) dropped(raw);
  };
  for (const gitrun::PorcelainEntry& e : gitrun::ParseStatusPorcelainZ(out)) {
    std::string old_path;
    if (!e.OldPath.empty()) {
      old_path = trimGitPrefix(prefix, e.OldPath);
      if (old_path.empty()) tell(e.OldPath);
    }
    std::string path = trimGitPrefix(prefix, e.Path);
    if (path.empty()) {
      tell(e.Path);
      continue;
    }
    list.push_back({std::move(path), std::move(old_path), std::string(e.Status)});
  }
  return list;
}

// ---- git status

base::Result<gitStatusResult> gitStatus(gitWorkspace& git, const droppedName& dropped) {
  // Outside a repository this command fails, and the whole status with it. At the top of a
  // repository the prefix is empty, in a folder it is like "sub/".
  auto prefix_out = git.gitOutput(kGitProtocolLimit, {"rev-parse", "--show-prefix"});
  if (!prefix_out) return base::Fail(prefix_out.error());
  const std::string prefix = slashPath(trimSpace(*prefix_out));
  // A nested repository is listed when its commit moved, but not looked into: its files would be
  // read under its own configuration (filter drivers), which no setting here reaches.
  auto status_out =
      git.gitOutput(kGitProtocolLimit, {"status", "--porcelain=v1", "-z", "--untracked-files=all",
                                        "--ignore-submodules=dirty", "--", "."});
  if (!status_out) return base::Fail(status_out.error());
  gitStatusResult r;
  r.entries = parseGitStatus(*status_out, prefix, dropped);
  // The branch is extra information: when this fails the entries are still returned, with an empty
  // branch.
  if (auto branch = git.gitOutput(kGitSmallLimit, {"branch", "--show-current"})) {
    r.branch = std::string(trimSpace(*branch));
    if (r.branch.empty()) {  // a detached head
      if (auto head = git.gitOutput(kGitSmallLimit, {"rev-parse", "--short", "HEAD"})) {
        // The short hash is marked with "@", as in "@1a2b3c4", so it cannot be mistaken for a
        // branch of that name.
        r.branch = "@" + std::string(trimSpace(*head));
      }
    }
  }
  return r;
}

// ---- file views

base::Result<workspaceText> runtimeWorkspaceText(std::string_view root, std::string_view path,
                                                 size_t limit) {
  // The workspace's own confined read: links refused on the way, the opened file checked again,
  // a pipe in the file's place refused, a file that grows past the limit while read cut off.
  workspaceText t;
  auto data = files::ReadFile(root, path, static_cast<int64_t>(limit));
  if (!data) {
    const base::Error& err = data.error();
    // A missing file is an answer, not an error: exists stays false and the text empty, which the
    // caller reads as a deletion.
    if (base::ErrnoOf(err) == ENOENT) return t;
    // Set before the kinds of failure are told apart, so a file that is too large is reported as
    // existing.
    t.exists = true;
    if (base::Is(err, files::ErrTooLarge)) {
      t.tooLarge = true;
      return t;
    }
    if (base::Is(err, files::ErrNotRegularFile)) {
      return base::Fail(
          base::Errorf("workspace change path {} is not a regular file", base::Quote(path)));
    }
    return base::Fail(err);
  }
  t.exists = true;
  t.text = fileutil::encoding::DecodeToUTF8(*data);
  // Text can grow when it is turned into UTF-8 ("€" takes 2 bytes in UTF-16 and 3 in UTF-8), so
  // the limit is checked again on the decoded form.
  if (t.text.size() > limit) {
    t.text.clear();
    t.tooLarge = true;
  }
  return t;
}

// Compares a baseline with the file on disk. No baseline means the file did not exist before; an
// empty string means it was there and empty, which makes the change a modification. Anything over
// the limit gives Truncated with no diff at all, not a part of one.
base::Result<protocol::WorkspaceChangeDetailResult> checkpointWorkspaceChangeDetail(
    std::string_view root, std::string_view path, const std::optional<std::string>& baseline,
    const protocol::ChangeSource& source) {
  protocol::WorkspaceChangeDetailResult d;
  d.Source = source;
  // Checked first, so the disk is not read for a comparison that could not be shown.
  if (baseline && baseline->size() > kChangeTextLimit) {
    d.Truncated = true;
    return d;
  }
  auto current = runtimeWorkspaceText(root, path, kChangeTextLimit);
  if (!current) return base::Fail(current.error());
  if (current->tooLarge) {
    d.Truncated = true;
    return d;
  }
  // Without a baseline the kind is "create" even when the file is gone again; both sides are then
  // empty, and the result below carries nothing but the source.
  const std::string_view kind = !baseline ? "create" : current->exists ? "modify" : "delete";
  const diff::Change c = diff::BuildWithOptions(path, baseline ? *baseline : std::string(),
                                                current->text, kind, diff::BuildOptions{});
  // Both texts can be within the limit and the diff still over it, since a full rewrite holds the
  // old lines as well as the new ones.
  if (c.Diff.size() > kChangeTextLimit) {
    d.Truncated = true;
    return d;
  }
  // Equal texts need no more than the source. A binary change may have no text either, but its
  // flag has to reach the client.
  if (c.Diff.empty() && !c.Binary) return d;
  d.Diff = c.Diff;
  d.Added = c.Added;
  d.Removed = c.Removed;
  d.Binary = c.Binary;
  return d;
}

// The flag tells whether git had an answer; with false the caller goes on to the checkpoint. A
// diff over the limit counts as an answer, with Truncated set.
std::pair<protocol::WorkspaceChangeDetailResult, bool> gitWorkspaceChangeDetail(
    gitWorkspace& git, std::string_view path, std::string_view status_path,
    std::string_view old_path, std::string_view status) {
  const protocol::ChangeSource source("git");
  // Untracked, or no commit to compare with (git's own non-zero exit; any other failure of the
  // check, such as the time limit, declines): the whole file is new.
  bool whole = status == "??";
  if (!whole) {
    auto head = git.gitOutput(kGitSmallLimit, {"rev-parse", "--verify", "HEAD"});
    if (!head && !gitrun::ExitedWithStatus(head.error())) return {{}, false};
    whole = !head;
  }
  if (whole) {
    // The missing baseline makes the file's content one block of added lines, read from disk and
    // not from git.
    auto d = checkpointWorkspaceChangeDetail(git.root(), path, std::nullopt, source);
    if (!d) return {{}, false};
    return {std::move(*d), true};
  }
  // Comparing with HEAD covers staged and unstaged changes together.
  std::vector<std::string> rest{"--relative", "--ignore-submodules=dirty", "HEAD", "--",
                                std::string(status_path)};
  // For a rename git must be given both names; with the new one alone it would show the whole file
  // as added.
  if (!old_path.empty() && old_path != status_path) rest.emplace_back(old_path);
  auto out = git.gitOutputBounded(kChangeTextLimit, gitrun::DiffArgs(std::move(rest)));
  if (!out) return {{}, false};
  protocol::WorkspaceChangeDetailResult d;
  d.Source = source;
  if (out->cut) {
    d.Truncated = true;
    return {std::move(d), true};
  }
  const std::string_view text = base::TrimSpace(out->out);
  // The status can name a file whose content equals HEAD, for example when a staged change was
  // undone on disk; there is nothing to show from git then.
  if (text.empty()) return {{}, false};
  d.Diff = std::string(text);
  std::tie(d.Added, d.Removed) = gitrun::TallyUnifiedPatch(text);
  d.Binary = gitrun::PatchIsBinary(text);
  return {std::move(d), true};
}

// ---- the requests

namespace {

// The live session's controller, read under mu.
base::Result<SessionControllerPtr> queryController(Server& s, const protocol::RuntimeQuery& q) {
  auto sess = s.sessionForQuery(q.ExpectedHostEpoch, q.Target, q.ExpectedRuntimeEpoch);
  if (!sess) return base::Fail(sess.error());
  // Taken after the session was found and held just for the copy of the pointer, so the slow git
  // calls that follow do not block other users of mu.
  std::lock_guard lock(s.mu);
  return (*sess)->ctrl;
}

// A time that cannot be read, or lies before 1970, becomes 0 and so counts as the oldest.
int64_t unixMillis(std::string_view rfc3339) {
  auto t = base::ParseRfc3339(rfc3339);
  if (!t) return 0;
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  return std::max<int64_t>(ms, 0);
}

}  // namespace

namespace {

// A log line for each name left out of a list; none without a logger.
droppedName droppedNameLogger(const Server& s, std::string_view label) {
  // An empty function is what the parsers test for before they check a refused name.
  if (!s.opts.Logger) return {};
  // The label is copied into the lambda, but the server is held by reference, so the logger must
  // not outlive it.
  return [&s, label = std::string(label)](std::string_view name) {
    s.logf(label,
           base::Errorf("left out {}: not a portable workspace-relative name", base::Quote(name)));
  };
}

}  // namespace

// Merges what the session's checkpoints touched with what git reports. Without git the request
// still succeeds: GitAvailable is false and the list holds the session's files alone.
base::Result<protocol::WorkspaceChangesResult> Server::workspaceChanges(
    const base::Context& ctx, const protocol::RuntimeQuery& query, const protocol::Cursor& cursor,
    int64_t limit) {
  auto ctrl = queryController(*this, query);
  if (!ctrl) return base::Fail(ctrl.error());
  const std::string root = base::Trimmed(opts.Workspace);
  const droppedName dropped = droppedNameLogger(*this, "workspace changes");

  std::vector<runtimeChange> changes;
  // Maps a path to its position in changes. A position stays right when the vector grows, where a
  // pointer would not; the reference entry returns is good until the next call for the same
  // reason.
  std::unordered_map<std::string, size_t> index;
  auto entry = [&](const std::string& path) -> runtimeChange& {
    auto [it, fresh] = index.try_emplace(path, changes.size());
    if (fresh) {
      changes.emplace_back();
      changes.back().file.Path = path;
    }
    return changes[it->second];
  };

  if (auto* listing = As<CheckpointListing>(*ctrl)) {
    for (const checkpoint::Meta& m : listing->Checkpoints()) {
      const int64_t ms = unixMillis(m.Time);
      for (const std::string& raw : m.Paths) {
        const std::string path = normalizeWorkspacePath(root, raw);
        if (path.empty()) {
          if (dropped && unportableName(raw)) dropped(raw);
          continue;
        }
        runtimeChange& c = entry(path);
        c.hasSession = true;
        // Compares with the last turn alone, which drops repeats that follow one another, such as
        // two spellings of a path within one checkpoint.
        if (c.file.Turns.empty() || c.file.Turns.back() != m.Turn) c.file.Turns.push_back(m.Turn);
        // The first checkpoint is taken whatever its time. On equal times the later one in the
        // list wins, so among checkpoints with unreadable times, all 0, the last prompt is kept.
        if (!c.hasTime || ms >= c.file.LatestTimeMs) {
          c.hasTime = true;
          c.file.LatestTimeMs = ms;
          c.file.LatestPrompt = m.Prompt;
        }
      }
    }
  }

  gitWorkspace git(ctx, root);
  auto status = gitStatus(git, dropped);
  if (status) {
    for (const runtimeGitStatus& e : status->entries) {
      // Brings git's path to the same form as the checkpoint paths, so that a file known to both
      // lands in one entry.
      const std::string path = normalizeWorkspacePath(root, e.path);
      if (path.empty()) continue;
      runtimeChange& c = entry(path);
      c.hasGit = true;
      c.file.GitStatus = e.status;
      c.file.OldPath = normalizeGitPath(e.oldPath);
    }
  }

  std::vector<std::pair<std::string, protocol::ChangedFile>> keyed;
  keyed.reserve(changes.size());
  for (runtimeChange& c : changes) {
    if (c.hasSession) c.file.Sources.emplace_back("session");
    if (c.hasGit) c.file.Sources.emplace_back("git");
    // The lower-case key is made once per file here, not in every comparison. The move is just a
    // cast until the pair is built, by which time the key has been read from the path.
    keyed.emplace_back(base::ToLowerUnicode(c.file.Path), std::move(c.file));
  }
  // Files known to both sources come first, then the rest, by path without regard to case. Paths
  // that differ in case alone keep the order in which they were found.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.Sources.size() != b.second.Sources.size()) {
      return a.second.Sources.size() > b.second.Sources.size();
    }
    return a.first < b.first;
  });
  std::vector<protocol::ChangedFile> files;
  files.reserve(keyed.size());
  for (auto& [key, f] : keyed) files.push_back(std::move(f));

  // The list is built anew for each request, so the offset is a position in the current list, not
  // in the one the earlier page came from.
  auto offset = pageOffset(cursor, "changes");
  if (!offset) return base::Fail(protocol::MustRemoteError(protocol::errcode::kStaleCursor));
  auto p = pageChangedFiles(files, *offset, limit > 0 ? limit : kDefaultChangePage, "changes");

  protocol::WorkspaceChangesResult r;
  r.Files = std::move(p.items);
  r.GitAvailable = status.has_value();
  if (status) r.GitBranch = status->branch;
  r.HasMore = p.hasMore;
  r.NextCursor = std::move(p.nextCursor);
  return r;
}

// Asks git first and the checkpoint second. A git failure is not reported, it just leads to the
// second source; a file neither knows gives an empty result without a source, not an error.
base::Result<protocol::WorkspaceChangeDetailResult> Server::workspaceChangeDetail(
    const base::Context& ctx, const protocol::RuntimeQuery& query, std::string_view path) {
  auto ctrl = queryController(*this, query);
  if (!ctrl) return base::Fail(ctrl.error());
  const std::string root = base::Trimmed(opts.Workspace);
  const std::string rel = normalizeGitPath(path);
  // The first test looks at the text of the path alone, the second resolves it against the root;
  // either way the client sees "path not found".
  if (rel.empty() || !files::ResolveRel(root, rel)) {
    return base::Fail(targetError(protocol::errcode::kPathNotFound, query.Target));
  }

  gitWorkspace git(ctx, root);
  if (auto status = gitStatus(git)) {
    // Both sides went through normalizeGitPath, so plain equality is enough.
    auto it = std::find_if(status->entries.begin(), status->entries.end(),
                           [&](const runtimeGitStatus& e) { return e.path == rel; });
    if (it != status->entries.end()) {
      auto [detail, applies] =
          gitWorkspaceChangeDetail(git, rel, it->path, it->oldPath, it->status);
      if (applies) return detail;
    }
  }
  if (auto* states = As<CheckpointFileStates>(*ctrl)) {
    if (auto state = states->CheckpointFileState(rel)) {
      // The content may be absent, which means the file did not exist at the checkpoint and is
      // shown as created.
      return checkpointWorkspaceChangeDetail(root, rel, state->Content,
                                             protocol::ChangeSource("session"));
    }
  }
  return protocol::WorkspaceChangeDetailResult{};
}

base::Result<protocol::GitHistoryResult> Server::gitHistory(const base::Context& ctx,
                                                            const protocol::RuntimeQuery& query,
                                                            std::string_view path) {
  auto ctrl = queryController(*this, query);
  if (!ctrl) return base::Fail(ctrl.error());
  // The format puts NUL between the fields and -z puts it between commits, so the output is one
  // run of four fields per commit. One commit more than the limit is asked for, to learn whether
  // there are others.
  std::vector<std::string> args{"log", "--pretty=format:%H%x00%an%x00%aI%x00%s", "-z", "-n",
                                std::to_string(kGitHistoryLimit + 1)};
  const std::string_view want = trimSpace(path);
  if (!want.empty()) {
    // Everything after "--" is a path to git, so one that starts with "-" or looks like a revision
    // cannot be taken for either.
    args.emplace_back("--");
    args.emplace_back(want);
  }
  gitWorkspace git(ctx, base::Trimmed(opts.Workspace));
  auto out = git.gitOutput(kGitProtocolLimit, std::move(args));
  // A repository without any commit ends here as well, since git log fails in it.
  if (!out) return base::Fail(targetError(protocol::errcode::kGitUnavailable, query.Target));

  const auto fields = gitrun::SplitNUL(*out);
  std::vector<protocol::GitCommit> commits;
  // A tail of fewer than four fields is dropped, so the reads up to i + 3 stay in range.
  for (size_t i = 0; i + 4 <= fields.size(); i += 4) {
    if (fields[i].empty()) continue;
    protocol::GitCommit c;
    c.Hash = std::string(fields[i]);
    c.Author = std::string(fields[i + 1]);
    c.Date = std::string(fields[i + 2]);
    c.Message = std::string(fields[i + 3]);
    commits.push_back(std::move(c));
  }
  protocol::GitHistoryResult r;
  // The extra commit is removed again; its presence is what sets Truncated.
  if (commits.size() > kGitHistoryLimit) {
    commits.resize(kGitHistoryLimit);
    r.Truncated = true;
    r.TruncationReason = "history_limit";
  }
  // Counted before the vector is moved into the result.
  r.ReturnedItems = static_cast<int64_t>(commits.size());
  r.Commits = std::move(commits);
  return r;
}

// A path selects the kind of answer: with one, the commit's patch for that file; without, the
// paged list of its files. Cursor and limit matter for the list alone.
base::Result<protocol::GitCommitDetailResult> Server::gitCommitDetail(
    const base::Context& ctx, const protocol::RuntimeQuery& query, std::string_view hash,
    std::string_view path, const protocol::Cursor& cursor, int64_t limit) {
  auto ctrl = queryController(*this, query);
  if (!ctrl) return base::Fail(ctrl.error());
  // The hash stands before "--": one that git would read as an option ("--output=<file>" writes
  // a file) names no commit. The request's checks admit only full hashes; this holds without them.
  if (hash.empty() || hash.front() == '-') {
    return base::Fail(targetError(protocol::errcode::kGitObjectNotFound, query.Target));
  }
  gitWorkspace git(ctx, base::Trimmed(opts.Workspace));
  protocol::GitCommitDetailResult r;
  if (!path.empty()) {
    r.Kind = "patch";
    auto out = git.gitOutput(
        kGitProtocolLimit, gitrun::PatchArgs("show", {"--relative", "--pretty=format:", "--patch",
                                                      std::string(hash), "--", std::string(path)}));
    if (!out) return base::Fail(targetError(protocol::errcode::kGitObjectNotFound, query.Target));
    // The cut is moved back to a character boundary, so ReturnedBytes can be up to three below the
    // limit. SizeBytes keeps the full length and has to be read before the resize.
    const size_t keep = utf8Cut(*out, kChangeTextLimit);
    r.SizeBytes = static_cast<int64_t>(out->size());
    r.ReturnedBytes = static_cast<int64_t>(keep);
    r.Truncated = keep < out->size();
    if (*r.Truncated) r.TruncationReason = "byte_limit";
    out->resize(keep);
    r.Body = std::move(*out);
    r.Path = std::string(path);
    return r;
  }
  r.Kind = "files";
  // Without --root a first commit, having no parent, would list nothing; -r goes down into
  // folders, and --relative with "." keeps the list to the workspace.
  auto out =
      git.gitOutput(kGitProtocolLimit, {"diff-tree", "--root", "--relative", "--no-commit-id",
                                        "--name-status", "-r", "-z", std::string(hash), "--", "."});
  if (!out) return base::Fail(targetError(protocol::errcode::kGitObjectNotFound, query.Target));
  const auto files = parseGitCommitFiles(*out, droppedNameLogger(*this, "commit files"));
  // The kind "commit" keeps a cursor of the changes list from being used here. The cursor holds no
  // hash, so the client must send it with the same commit.
  auto offset = pageOffset(cursor, "commit");
  if (!offset) return base::Fail(protocol::MustRemoteError(protocol::errcode::kStaleCursor));
  auto p = pageOf(files, *offset, limit > 0 ? limit : kDefaultChangePage, "commit");
  r.Files = std::move(p.items);
  r.HasMore = p.hasMore;
  r.NextCursor = std::move(p.nextCursor);
  return r;
}

}  // namespace kestovan::remote::workbench::runtime
