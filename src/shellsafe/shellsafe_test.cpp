#include "shellsafe/shellsafe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shellparse/shellparse.h"

namespace kestovan::shellsafe {
namespace {

struct ReadOnlyCase {
  std::string command;
  Match want;
};

TEST(CommandIsReadOnly, Table) {
  const ReadOnlyCase cases[] = {
      {"git log --oneline", {"git", "log", true}},
      {"GIT Status", {"git", "status", true}},
      {"git push", {}},
      {"git", {}},
      {"cat file.txt | wc -l", {}},
      {"ls > out.txt", {}},
      {"ls $HOME", {}},
      {"Get-ChildItem -Recurse", {"get-childitem", "", true}},
      {"python -V", {"python", "-v", true}},
      {"python3 --version", {"python3", "--version", true}},
      {"node -v", {"node", "-v", true}},
      {"python script.py", {}},
      {"Test-NetConnection host", {}},
      {"/bin/cat x", {}},
      {"cat.exe x", {}},
      {"CAT x", {"cat", "", true}},
      {"", {}},
      {"   ", {}},
      {"FOO=1 ls", {}},
      {"'ls' -la", {"ls", "", true}},
      {"npm audit", {"npm", "audit", true}},
      {"kubectl get pods -A", {"kubectl", "get", true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandIsReadOnly(c.command), c.want) << c.command;
  }
}

// Arguments that make a read-only program write, set something or run another program. Each
// mutating form sits beside the plain read forms of the same program, which stay read-only.
TEST(CommandIsReadOnly, MutatingArgumentsAreNotReadOnly) {
  struct Case {
    std::string command;
    bool read_only;
  };
  const Case cases[] = {
      // find
      {"find . -name '*.go'", true},
      {"find . -type f -print", true},
      {"find . -name '*.o' -delete", false},
      {"find . -exec rm {} \\;", false},
      {"find . -execdir rm {} +", false},
      {"find . -ok rm {} \\;", false},
      {"find . -okdir rm {} \\;", false},
      {"find . -fprint out", false},
      {"find . -fprint0 out", false},
      {"find . -fprintf out %p", false},
      {"find . -fls out", false},
      // sort
      {"sort -n -k2 file", true},
      {"sort -t, -k 2 data.csv", true},
      {"sort -to file", true},  // "o" is the field separator here
      {"sort -o out file", false},
      {"sort -nro out file", false},
      {"sort -oout file", false},
      {"sort file --output=out", false},
      {"sort --output out file", false},
      {"sort --out=x file", false},  // an abbreviation of --output
      {"sort --compress-program=gzip file", false},
      {"sort -- -o", true},  // after "--" it is a file name
      // date
      {"date", true},
      {"date +%s", true},
      {"date -u +%Y-%m-%d", true},
      {"date -d yesterday", true},
      {"date --date 'next week' +%F", true},
      {"date -Iseconds", true},
      {"date -s '2020-01-01'", false},
      {"date -us '2020-01-01'", false},
      {"date --set=2020-01-01", false},
      {"date 010112002030", false},
      // git tag
      {"git tag", true},
      {"git tag -l 'v1.*'", true},
      {"git tag --list --sort=-creatordate", true},
      {"git tag -n5", true},
      {"git tag --contains HEAD", true},
      {"git tag v1.0", false},
      {"git tag -d v1.0", false},
      {"git tag -a v1.0 -m release", false},
      {"git tag -s v1.0", false},
      {"git tag -f v1.0", false},
      {"git tag --delete v1.0", false},
      // git reflog
      {"git reflog", true},
      {"git reflog show main", true},
      {"git reflog expire --expire=now --all", false},
      {"git reflog delete HEAD@{1}", false},
      // git diff / log / show
      {"git diff --stat", true},
      {"git log -p --output-indicator-new=+", true},
      {"git show HEAD", true},
      {"git diff --output=patch.diff", false},
      {"git log --output log.txt", false},
      {"git show --output=x HEAD", false},
      {"git log -- --output=x", true},  // a path after "--"
      // git grep
      {"git grep -n foo", true},
      {"git grep -O foo", false},
      {"git grep --open-files-in-pager=vim foo", false},
      {"git grep --open-files-in-pager foo", false},
      {"git grep -nOvim foo", false},
      {"git grep -e -O foo", true},  // the pattern "-O"
      // npm audit
      {"npm audit --json", true},
      {"npm audit fix", false},
      {"npm audit fix --force", false},
      // go env / vet / list
      {"go env GOPATH", true},
      {"go env -json", true},
      {"go env -w GOFLAGS=-mod=mod", false},
      {"go env -u GOFLAGS", false},
      {"go env --w=true GOFLAGS=x", false},
      {"go vet ./...", true},
      {"go vet -vettool=/tmp/x ./...", false},
      {"go list -toolexec /tmp/x ./...", false},
      // rg
      {"rg -n TODO src", true},
      {"rg --pre-glob '*.gz' x", true},
      {"rg --pre ./script x", false},
      {"rg --pre=./script x", false},
      // man
      {"man ls", true},
      {"man -s 1 ls", true},
      {"man -P cat ls", false},
      {"man -Pcat ls", false},
      {"man --pager=cat ls", false},
      {"man -H ls", false},
      {"man -Hfirefox ls", false},
      {"man --html ls", false},
      {"man --html=firefox ls", false},
      {"man --help", true},
      // uniq, less, info, file, hostname
      {"uniq -c in.txt", true},
      {"uniq -f 1 in.txt", true},
      {"uniq in.txt out.txt", false},
      {"less -N file", true},
      {"less -o log file", false},
      {"less --log-file=log file", false},
      {"info coreutils", true},
      {"info -o out coreutils", false},
      {"file -b x", true},
      {"file -C -m magic", false},
      {"hostname", true},
      {"hostname -f", true},
      {"hostname newname", false},
      {"hostname -F /etc/hostname", false},
      {"hostname -b", false},
      {"hostname -- newname", false},
      // cargo: building runs build scripts and procedural macros
      {"cargo search serde", true},
      {"cargo check", false},
      {"cargo doc --open", false},
      // python: only the bare version flag
      {"python -v script.py", false},
      {"python3 -V extra", false},
      // The shell expands braces, tildes and file-name patterns before the program runs.
      {"find . -{delete,true}", false},
      {"sort {-o,out} file", false},
      {"git log --output{=out.txt,}", false},
      {"cat {a,b}.txt", true},
      {"{cat,/etc/hostname}", true},
      {"cat ~/.ssh/id_rsa", false},
      {"ls ~", false},
      {"find . -name *.go", false},  // a file named "-delete.go" is harmless, but "*" is not
      {"git log *", false},
      {"sort -n ?", false},
      {"ls *.go", true},  // nothing a file name can ask "ls" to do writes
      {"grep -r x *", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandIsReadOnly(c.command).ok, c.read_only) << c.command;
    if (!c.read_only) {
      EXPECT_FALSE(CommandIsWorkspaceNonMutating(c.command).ok) << c.command;
    }
  }
}

TEST(CommandIsWorkspaceNonMutating, FallsBackToWorkspaceSafePrograms) {
  EXPECT_EQ(CommandIsWorkspaceNonMutating("Test-NetConnection host"),
            (Match{"test-netconnection", "", true}));
  EXPECT_EQ(CommandIsWorkspaceNonMutating("git log"), (Match{"git", "log", true}));
  EXPECT_EQ(CommandIsWorkspaceNonMutating("rm -rf x"), Match{});
  EXPECT_EQ(CommandIsWorkspaceNonMutating("Test-NetConnection host | x"), Match{});
}

TEST(ContainsShellSyntax, Basic) {
  EXPECT_FALSE(ContainsShellSyntax("git status"));
  EXPECT_FALSE(ContainsShellSyntax("  "));
  EXPECT_TRUE(ContainsShellSyntax("a && b"));
  EXPECT_TRUE(ContainsShellSyntax("echo $HOME"));
}

TEST(NormalizeBashSafeRedirectsForMatch, Table) {
  const std::pair<std::string, Normalized> cases[] = {
      {"ls 2>/dev/null", {"ls", true}},
      {"make >/dev/null 2>&1", {"make", true}},
      {"dir > NUL", {"dir", true}},
      {"cmd &>> $Null", {"cmd", true}},
      {"a 2>&1 | b >&-", {"a  | b", true}},
      {"a >/dev/null && b 2>/dev/null; c 1>&2", {"a  && b ; c", true}},
      {"ls > out.txt", {"", false}},
      {"sort < in.txt", {"", false}},
      {"ls >'/dev/null'", {"", false}},
      {"cat <<<word", {"", false}},
      {"cat <<EOF\nx\nEOF\n", {"", false}},
      {"echo 'unterminated", {"", false}},
      {"ls", {"ls", true}},
      {"  ls  ", {"  ls  ", true}},  // nothing removed: unchanged, not trimmed
      // Redirections inside a subshell are not visited and stay.
      {"(ls > out) 2>/dev/null", {"(ls > out)", true}},
      {"export A=1 2>/dev/null", {"export A=1", true}},
      // A statement made only of redirections would vanish and leave a broken or other command.
      {" 2>/dev/null && echo signalled; echo done", {"", false}},
      {"2>/dev/null", {"", false}},
      {"a; >/dev/null", {"", false}},
      // Only Bash's blanks are trimmed: "\r" and "\v" belong to the words, and so does an
      // escaped space.
      {"ls\r 2>/dev/null", {"ls\r", true}},
      {"\vls 2>/dev/null", {"\vls", true}},
      {"echo a\\  >/dev/null", {"echo a\\ ", true}},
      {"ls >/dev/null\r", {"", false}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NormalizeBashSafeRedirectsForMatch(in), want) << in;
  }
}

// Whether Bash would expand a tilde prefix in the word: at its start, or after "=" or ":" once it
// looks like an assignment. Written apart from the code under test, from Bash's rules.
bool HasUnquotedTilde(const shellparse::Word* w) {
  const auto* lit = w->parts.empty() ? nullptr : w->parts[0]->As<shellparse::Lit>();
  if (lit == nullptr) return false;
  std::string_view v = lit->value;
  if (v.starts_with('~')) return true;
  size_t name = 0;
  while (name < v.size() && (std::isalnum(static_cast<unsigned char>(v[name])) || v[name] == '_')) {
    ++name;
  }
  if (name == 0 || std::isdigit(static_cast<unsigned char>(v[0])) || name == v.size() ||
      (v[name] != '=' && v[name] != '+' && v[name] != '[')) {
    return false;
  }
  for (size_t k = name; k + 1 < v.size(); ++k) {
    if (v[k] == '\\') {
      ++k;
    } else if ((v[k] == '=' || v[k] == ':') && v[k + 1] == '~') {
      return true;
    }
  }
  return false;
}

// Random commands from pieces that matter here. Whatever they are, the calls return, a
// normalised command parses, and a command classed read-only takes no brace group or tilde prefix
// as plain text.
TEST(UnwrapCommandWrapper, Table) {
  // The words of the line split on spaces; want is the wrapped command joined by spaces.
  struct Case {
    std::string line;
    UnwrapStep step;
    std::string want;
    bool options;
  };
  const Case cases[] = {
      {"ls -la", UnwrapStep::kNotWrapper, "", false},
      {"timeout 60 git push", UnwrapStep::kUnwrapped, "git push", false},
      {"timeout -sKILL --kill-after 5 -v 2h make", UnwrapStep::kUnwrapped, "make", true},
      {"timeout -- .5 -x", UnwrapStep::kUnwrapped, "-x", true},
      {"timeout --signal make", UnwrapStep::kFailed, "", false},  // make is the signal
      {"timeout --verbose=1 5 make", UnwrapStep::kFailed, "", false},
      {"timeout 1.2.3 make", UnwrapStep::kFailed, "", false},
      {"nice --10 -n 3 -+4 make", UnwrapStep::kUnwrapped, "make", true},
      {"nice -n3 -- -x", UnwrapStep::kUnwrapped, "-x", true},
      {"chrt 7 make", UnwrapStep::kUnwrapped, "make", false},
      {"chrt -b make 7", UnwrapStep::kUnwrapped, "make 7", true},
      {"taskset -ac 0-3:2 make", UnwrapStep::kUnwrapped, "make", true},
      {"flock -- /tmp/l make", UnwrapStep::kUnwrapped, "make", true},
      {"flock /tmp/l --command make", UnwrapStep::kFailed, "", false},
      {"exec -la", UnwrapStep::kFailed, "", false},
      {"exec -anamed make", UnwrapStep::kUnwrapped, "make", true},
      {"env -I -U HOME A=1 make", UnwrapStep::kUnwrapped, "make", true},  // lower-cased
      {"env A=1 make", UnwrapStep::kUnwrapped, "make", false},
      {"env -S make", UnwrapStep::kFailed, "", false},
      {"command -V ls", UnwrapStep::kLookup, "", false},
      {"command -p ls", UnwrapStep::kUnwrapped, "ls", true},
      {"nohup -x -- make", UnwrapStep::kUnwrapped, "make", true},
      {"nohup --", UnwrapStep::kFailed, "", false},
      {"sudo make", UnwrapStep::kUnwrapped, "make", false},
      {"sudo -E make", UnwrapStep::kFailed, "", false},
      {"builtin -- echo", UnwrapStep::kUnwrapped, "echo", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    for (auto part : std::views::split(std::string_view(c.line), ' ')) {
      words.emplace_back(part.begin(), part.end());
    }
    const Unwrapped got = UnwrapCommandWrapper(words.front(), words);
    EXPECT_EQ(got.step, c.step) << c.line;
    std::string joined;
    for (const std::string& w : got.words) joined += (joined.empty() ? "" : " ") + w;
    EXPECT_EQ(joined, c.want) << c.line;
    EXPECT_EQ(got.options, c.options) << c.line;
  }
  EXPECT_EQ(UnwrapCommandWrapper("timeout", {}).step, UnwrapStep::kNotWrapper);
}

TEST(Properties, RandomCommands) {
  const std::string pieces[] = {
      "ls",  "find", "sort",     "git log", "cat",   " ",      " ",  " ",  "-",  "{", "}",
      ",",   "..",   "~",        "=",       ":",     "/",      "'",  "\"", "\\", "*", "a",
      "1",   "x=",   "\n",       "$x",      "\v",    "\r",     ";",  "&&", "|",  "!", "2>/dev/null",
      ">&-", "-o",   "--output", "-delete", "{a,b}", "{1..3}", "~/", "a=~"};
  std::mt19937 rng(7);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string cmd = rng() % 2 ? "cat " : "";  // a read-only program half of the time
    size_t n = rng() % 10;
    for (size_t k = 0; k < n; ++k) cmd += pieces[rng() % std::size(pieces)];
    Normalized norm = NormalizeBashSafeRedirectsForMatch(cmd);
    if (norm.ok) {
      EXPECT_TRUE(shellparse::ParseBash(norm.text)) << cmd;
    } else {
      EXPECT_EQ(norm.text, "") << cmd;
    }
    CommandIsWorkspaceNonMutating(cmd);
    if (!CommandIsReadOnly(cmd).ok) continue;

    auto file = shellparse::ParseBash(cmd);
    ASSERT_TRUE(file) << cmd;
    const auto* call = file->stmts[0]->cmd->As<shellparse::CallExpr>();
    ASSERT_NE(call, nullptr) << cmd;
    std::vector<std::string> words = shellparse::StaticFields(cmd).words;
    std::set<std::string> plain;  // the texts of the words without brace expansion
    shellparse::Arena arena;
    for (const shellparse::Word* w : call->args) {
      EXPECT_FALSE(HasUnquotedTilde(w)) << cmd;
      if (shellparse::SplitBraces(w, arena) == w) plain.insert(*shellparse::StaticWord(w));
    }
    for (const shellparse::Word* w : call->args) {
      if (shellparse::SplitBraces(w, arena) == w) continue;
      std::string literal = *shellparse::StaticWord(w);
      EXPECT_TRUE(plain.contains(literal) || std::ranges::find(words, literal) == words.end())
          << cmd;
    }
  }
}

}  // namespace
}  // namespace kestovan::shellsafe
