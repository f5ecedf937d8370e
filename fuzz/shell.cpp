// Shell command texts: the parser, the static analysis and the read-only classifier.
//
// Properties: nothing crashes; node positions lie inside the text; the static-fields view, the
// static-command parser and the classifiers agree with one another; a redirect-normalised command
// parses again and normalises to itself; every segment of a top-level split is a command line
// that splits into itself; a high-risk (or indirect) command stays so behind each wrapper.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "fuzz_support.h"
#include "permission/approval.h"
#include "recovery/rules.h"
#include "shellparse/shellparse.h"
#include "shellparse/syntax.h"
#include "shellsafe/shellsafe.h"

namespace sp = kestovan::shellparse;
namespace ss = kestovan::shellsafe;
using kestovan::fuzz::Escaped;

namespace {

// Only the outermost bounds are checked: a node may be empty or reach the end of the text, since
// end is exclusive. For the 2-byte text "ls", [0, 2) passes and [0, 3) aborts. Nesting and order
// between nodes are not compared.
void checkTree(std::string_view text, const sp::File& file) {
  sp::Arena arena;
  sp::Walk(file, [&](const sp::Node& n) {
    // A node with either position unset has no range to compare, so it is let through.
    if (n.pos != sp::kNoPos && n.end != sp::kNoPos) {
      FUZZ_CHECK(n.pos <= n.end && n.end <= text.size(), "node {} at [{}, {}) in {} bytes",
                 static_cast<int>(n.kind), n.pos, n.end, text.size());
    }
    // The result is dropped; the call is here so that brace splitting runs on every word the walk
    // reaches.
    if (const auto* word = n.As<sp::Word>()) sp::SplitBraces(word, arena);
    return true;
  });
}

// Holds the static readers to one verdict on the same text. StaticFields is the reference: its
// words and its reason decide what the other calls must answer.
void checkStatic(std::string_view text) {
  // Blank as the shell sees it: spaces, tabs, line feeds and line continuations.
  const bool blank = sp::TrimShellBlanks(text).empty();
  // Three outcomes are allowed: words alone, a reason alone, or neither. The checks below tie
  // "neither" to blank text, in both directions.
  auto [words, reason] = sp::StaticFields(text);
  FUZZ_CHECK(words.empty() || reason.empty(), "words and a reason for \"{}\"", Escaped(text));
  FUZZ_CHECK(!blank || (words.empty() && reason.empty()), "blank \"{}\" gave {} words, reason {}",
             Escaped(text), words.size(), reason);
  FUZZ_CHECK(blank || !words.empty() || !reason.empty(), "no words and no reason for \"{}\"",
             Escaped(text));
  // Blank text has no reason, so it must count as free of shell syntax.
  FUZZ_CHECK(sp::ContainsShellSyntax(text) == !reason.empty(), "ContainsShellSyntax(\"{}\")",
             Escaped(text));
  FUZZ_CHECK(ss::ContainsShellSyntax(text) == sp::ContainsShellSyntax(text),
             "the two ContainsShellSyntax disagree on \"{}\"", Escaped(text));

  auto cmd = sp::ParseStaticCommand(text, false, false);
  // has_value is checked before Args is read, because a failed check aborts and so guards the
  // dereference after it.
  if (!words.empty()) {
    FUZZ_CHECK(cmd.has_value(), "StaticFields accepts \"{}\", ParseStaticCommand refuses: {}",
               Escaped(text), cmd ? "" : cmd.error().Message());
    FUZZ_CHECK(cmd->Args == words, "StaticFields and ParseStaticCommand differ on \"{}\"",
               Escaped(text));
    FUZZ_CHECK(sp::ParseBash(text).has_value(), "static \"{}\" does not parse", Escaped(text));
  } else if (cmd && !cmd->Args.empty()) {
    // Getting here is already the failure, hence the constant false. A command accepted with empty
    // Args skips this branch and is allowed.
    FUZZ_CHECK(false, "ParseStaticCommand accepts \"{}\", StaticFields refuses: {}", Escaped(text),
               reason);
  }

  ss::Match ro = ss::CommandIsReadOnly(text);
  if (ro.ok) {
    // This must precede the next check, which reads words[0].
    FUZZ_CHECK(!words.empty(), "read-only \"{}\" is not one static command", Escaped(text));
    // The classifier reports the program in lower case, so a first word "LS" has to match "ls".
    FUZZ_CHECK(ro.program == kestovan::base::ToLowerASCII(words[0]),
               "read-only program {} is not the first word of \"{}\"", ro.program, Escaped(text));
    // The implication runs one way: a workspace-safe command that is not read-only breaks nothing
    // here.
    ss::Match safe = ss::CommandIsWorkspaceNonMutating(text);
    FUZZ_CHECK(safe == ro, "read-only \"{}\" is not workspace-safe the same way", Escaped(text));
  }
}

void checkNormalized(std::string_view text) {
  ss::Normalized norm = ss::NormalizeBashSafeRedirectsForMatch(text);
  if (!norm.ok) {
    // A refusal must not leave a partial text that a caller could match by mistake.
    FUZZ_CHECK(norm.text.empty(), "refused \"{}\" with text", Escaped(text));
    return;
  }
  auto again = sp::ParseBash(norm.text);
  FUZZ_CHECK(again.has_value(), "\"{}\" normalised to \"{}\", which does not parse: {}",
             Escaped(text), Escaped(norm.text), again ? "" : again.error().Message());
  // Normalised text is a fixed point: the second pass must accept it and return the same bytes.
  ss::Normalized twice = ss::NormalizeBashSafeRedirectsForMatch(norm.text);
  FUZZ_CHECK(twice.ok && twice.text == norm.text,
             "normalising is not stable: \"{}\" -> \"{}\" -> \"{}\" (ok={})", Escaped(text),
             Escaped(norm.text), Escaped(twice.text), twice.ok);
}

void checkSplit(std::string_view text) {
  sp::TopLevelSplit split = sp::SplitTopLevel(text);
  if (!split.ok) return;
  // Zero segments are allowed too; only two or more require the compound flag.
  FUZZ_CHECK(split.compound || split.segments.size() <= 1, "{} segments, not compound, in \"{}\"",
             split.segments.size(), Escaped(text));
  for (const std::string& seg : split.segments) {
    auto parsed = sp::ParseBash(seg);
    FUZZ_CHECK(parsed.has_value(), "segment \"{}\" of \"{}\" does not parse", Escaped(seg),
               Escaped(text));
    sp::TopLevelSplit again = sp::SplitTopLevel(seg);
    // The size test comes before segments[0], so an empty split fails the check instead of reading
    // out of range.
    FUZZ_CHECK(
        again.ok && !again.compound && again.segments.size() == 1 && again.segments[0] == seg,
        "segment \"{}\" of \"{}\" does not split into itself (ok={}, {} segments)", Escaped(seg),
        Escaped(text), again.ok, again.segments.size());
  }
}

// A wrapper in front of a command changes neither its risk nor whether it runs code indirectly.
// A first word that begins with "-" or holds "=" is read by the wrapper itself, so is skipped.
void checkWrapped(std::string_view text) {
  auto [words, reason] = sp::StaticFields(text);
  // Empty words cover both blank and refused text. As an example of the skip, in "env -i A=1 B=2"
  // the word B=2 is one more assignment for env, not the command.
  if (words.empty() || words[0].starts_with("-") || words[0].find('=') != std::string::npos) {
    return;
  }
  const bool high = kestovan::recovery::commandFieldsHighRisk(words);
  const bool indirect = kestovan::permission::isIndirectExecution(words);
  // Only positive verdicts must survive wrapping, so a command with neither has nothing to
  // compare. A wrapper that raises the risk is not reported.
  if (!high && !indirect) return;
  // Each entry carries its options and operands in full, so the word appended next is the command.
  // Taskset appears with a CPU list and with a bare mask because its operand differs between the
  // two forms.
  static const std::vector<std::vector<std::string>> wrappers = {
      {"timeout", "60"},
      {"timeout", "-s", "KILL", "60"},
      {"nice"},
      {"nice", "-n", "5"},
      {"exec", "-a", "x"},
      {"stdbuf", "-oL"},
      {"setsid", "-f"},
      {"ionice", "-c", "3"},
      {"chrt", "-f", "10"},
      {"taskset", "-c", "0,1"},
      {"taskset", "0x3"},
      {"flock", "-x", "/tmp/l"},
      {"env", "-i", "A=1"},
      {"nohup"},
      {"command"},
      {"/usr/bin/time", "-p"},
      {"builtin"},
  };
  for (const auto& wrapper : wrappers) {
    // Copied because the table is shared by all inputs. With {"nice", "-n", "5"} and {"rm", "x"}
    // the result is nice -n 5 rm x.
    std::vector<std::string> wrapped = wrapper;
    wrapped.insert(wrapped.end(), words.begin(), words.end());
    FUZZ_CHECK(!high || kestovan::recovery::commandFieldsHighRisk(wrapped),
               "\"{}\" is high risk, not behind {}", Escaped(text), wrapper[0]);
    FUZZ_CHECK(!indirect || kestovan::permission::isIndirectExecution(wrapped),
               "\"{}\" is indirect, not behind {}", Escaped(text), wrapper[0]);
  }
}

void run(std::string_view text) {
  // Only the tree check needs a successful parse; the other checks take the text as it is,
  // malformed input included.
  if (auto file = sp::ParseBash(text)) checkTree(text, *file);
  checkStatic(text);
  checkNormalized(text);
  checkSplit(text);
  checkWrapped(text);
  // No property is stated for these last two results; they are run only to show that they return
  // on arbitrary text.
  sp::AnalyzeApprovalFeatures(text);
  sp::ContainsUnquotedGlob(text);
}

}  // namespace

KESTOVAN_FUZZ_ENTRY(run)
