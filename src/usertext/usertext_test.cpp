/*
 * Pins down how user text is stripped of host blocks, classified and read back from stored
 * messages. The tests mostly run tables of named inputs, built from a few helpers that assemble
 * tag blocks, and print the case name when an expectation fails. Expected values are exact
 * strings, so leftover white space counts as a failure too. The cases lean on boundaries: blocks
 * in the wrong position, unclosed or nested blocks, near-miss tags, and the limit on peeling
 * rounds.
 */
#include "usertext/usertext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::usertext {
namespace {

// Puts one line feed on either side of body and none after close, so a case adds its own
// separators. The opening tag is passed whole, which lets callers include attributes.
std::string block(std::string_view open, std::string_view body, std::string_view close) {
  return std::string(open) + "\n" + std::string(body) + "\n" + std::string(close);
}

std::string tagged(std::string_view tag, std::string_view body) {
  return block("<" + std::string(tag) + ">", body, "</" + std::string(tag) + ">");
}

// Inserts json without checking or escaping it, so cases can pass broken JSON or another compiler
// block as the payload.
std::string compilerBlock(std::string_view json) {
  return "<memory-compiler-execution>\n" + std::string(json) + "\n</memory-compiler-execution>";
}

TEST(UserTextTest, StripTransientUserBlocks) {
  const std::string lang = tagged("response-language", "Use English.");
  const std::string recall = tagged("memory-recall", "fact one\nfact two");
  // The opening tag and its line feed take bytes 0 to 18, so byte 30 is the last letter of
  // "session". Both tags stay intact and the block differs from the real one in its body alone,
  // which must be enough to keep it in the text.
  std::string altered(kDeliveryRuntimeBlock);
  altered[30] = 'X';
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"a run of leading blocks",
       lang + "\n\n" + tagged("memory-update", "saved") + "\n\nRename the option",
       "Rename the option"},
      {"every leading kind, attributes allowed",
       tagged("reasoning-language", "r") + "\n" + tagged("background-jobs", "j") +
           tagged("active-goal", "g") +
           block("<hook-context event=\"SessionStart\">", "h", "</hook-context>") +
           block("<capability-route version=\"1\">", "c", "</capability-route>") +
           tagged("interrupted-turn-recovery", "i") + "\n\nwords",
       "words"},
      {"leading white space before the first block", " \n\t" + lang + "\nhi", "hi"},
      {"the shortest block, closed by any of the eight tags",
       "<active-goal>a</memory-update> after </active-goal> tail", "after </active-goal> tail"},
      {"a block after the user's words is kept", "Fix it\n\n" + tagged("active-goal", "g"),
       "Fix it\n\n" + tagged("active-goal", "g")},
      {"an unclosed leading block is kept whole",
       "<hook-context event=\"SessionStart\">\nstill running\n\nhello",
       "<hook-context event=\"SessionStart\">\nstill running\n\nhello"},
      {"a name that merely starts like a tag", "<active-goals>x</active-goal>y",
       "<active-goals>x</active-goal>y"},
      {"a vertical tab is no pattern white space", "\v" + lang + "\nhi", "\v" + lang + "\nhi"},
      {"invalid UTF-8 inside a block", "<active-goal>\xff\xfe</active-goal>\nhi", "hi"},
      {"a trailing recall block", "hi\n\n" + recall + "\n", "hi"},
      {"recall before the delivery block",
       "hi\n\n" + recall + "\n\n" + std::string(kDeliveryRuntimeBlock) + "\n", "hi"},
      {"recall followed by other text", "hi\n" + recall + "\nmore", "hi\n" + recall + "\nmore"},
      {"the exact delivery block", "do it\n\n" + std::string(kDeliveryRuntimeBlock), "do it"},
      {"a delivery block off by one byte", "do it\n\n" + altered, "do it\n\n" + altered},
      {"a compiler block becomes the planner's source event",
       "before " + compilerBlock(R"({"source_event":" B ","planner_ir":{"source_event":" A "}})") +
           " after",
       "before A after"},
      {"without the planner's event the top-level one",
       compilerBlock(R"({"source_event":"B","planner_ir":{"source_event":"  "}})"), "B"},
      {"a compiler block with broken JSON is dropped", "x " + compilerBlock("{not json") + "y",
       "x y"},
      {"a compiler block whose event is no string is dropped",
       "x" + compilerBlock(R"({"source_event":7})"), "x"},
      {"an event that is itself a compiler block is unwrapped in the next round",
       compilerBlock(
           R"({"source_event":"\u003cmemory-compiler-execution\u003e{\"source_event\":\"deep\"}\u003c/memory-compiler-execution\u003e"})"),
       "deep"},
      {"a compiler block inside another ends at the first closing tag",
       compilerBlock(compilerBlock(R"({"source_event":"inner"})")), "</memory-compiler-execution>"},
      {"an unclosed compiler block cuts the text", "keep this  \n<memory-compiler-execution>{",
       "keep this"},
      {"a compiler event that leads with a block is stripped after unwrapping",
       compilerBlock(R"({"source_event":"<active-goal>g</active-goal>\nreal words"})"),
       "real words"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripTransientUserBlocks(c.in), c.want) << c.name;
  }
}

TEST(UserTextTest, LeadingBlockRoundsAreBounded) {
  std::string many;
  // Builds 66 blocks against a limit of 64, so exactly two survive in front of "hi". The line feed
  // after the 64th block goes with it, while the text behind it stays untouched.
  for (int i = 0; i < kMaxLeadingBlockRounds + 2; i++) many += "<active-goal>g</active-goal>\n";
  EXPECT_EQ(StripTransientUserBlocks(many + "hi"),
            "<active-goal>g</active-goal>\n<active-goal>g</active-goal>\nhi");
}

TEST(UserTextTest, SyntheticAndUserAuthoredTurns) {
  const std::string lang = tagged("reasoning-language", "r") + "\n\n";
  const std::string steer = std::string(kMidTurnSteerWrapper) + "\nuse the other file";
  struct Case {
    std::string name, in;
    // Two separate flags because they are not opposites: a steer message is neither synthetic nor
    // authored. Changing one predicate to the negation of the other would break those rows.
    bool synthetic, authored;
  };
  // Host openings are recognised behind leading blocks but not in the middle of a sentence. The
  // steer wrapper is stricter: language blocks may precede it, but behind an active-goal block it
  // no longer counts as a steer and the text is taken as the user's own.
  const std::vector<Case> cases = {
      {"plain words", "Rename the option", false, true},
      {"a summary of earlier conversation",
       "Summary of earlier conversation (compacted up to here):\n- did things", true, false},
      {"a compaction summary message", tagged("compaction-summary", "s"), true, false},
      {"a host nudge behind language blocks", lang + "Continue pursuing the active goal.", true,
       false},
      {"a nudge behind an interrupted-turn block",
       tagged("interrupted-turn-recovery", "i") + "\n\nNo tool calls in recent turns.", true,
       false},
      {"the plan approval with its dash", "Plan approved \u2014 plan mode is off. Go.", true,
       false},
      {"a host opening that is not at the start", "Please: Continue pursuing the active goal",
       false, true},
      {"a steer message", steer, false, false},
      {"a steer message behind language blocks", lang + steer, false, false},
      {"a steer wrapper behind another kind of block", tagged("active-goal", "g") + "\n\n" + steer,
       false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSyntheticUserText(c.in), c.synthetic) << c.name;
    EXPECT_EQ(IsUserAuthoredTurn(c.in), c.authored) << c.name;
  }
}

TEST(UserTextTest, UserWordsOfStoredMessages) {
  // The active-goal block sits behind the task label, so it does not lead the message and the
  // first stripping pass leaves it. It becomes a leading block once the task is taken out, which
  // is why a second pass is needed to arrive at "Ship the fix". The planner output must not leak
  // into the result.
  const std::string handoff = "# Kestovan executor handoff\n\nOriginal task:\n" +
                              tagged("active-goal", "g") +
                              "\nShip the fix\n\nPlanner output:\nstep 1";
  struct Case {
    std::string name, content, raw, want;
  };
  // Raw content of white space alone counts as empty. A handoff with a missing label or a blank
  // task keeps its whole text, merely trimmed, so the reader sees the message instead of an empty
  // preview.
  const std::vector<Case> cases = {
      {"raw content wins, trimmed", "anything", "  hi  ", "hi"},
      {"blank raw content falls back to the content", tagged("active-goal", "g") + "\n\n  hey ",
       " \n", "hey"},
      {"the task of an executor handoff", handoff, "", "Ship the fix"},
      {"a handoff without its task label", "# Kestovan executor handoff\n\nPlanner output:\nx", "",
       "# Kestovan executor handoff\n\nPlanner output:\nx"},
      {"a handoff with an empty task", "# Kestovan executor handoff\nOriginal task:\n \n", "",
       "# Kestovan executor handoff\nOriginal task:"},
  };
  for (const Case& c : cases) {
    provider::Message m{
        .Role = std::string(provider::RoleUser), .Content = c.content, .RawContent = c.raw};
    EXPECT_EQ(UserMessageText(m), c.want) << c.name;
  }
}

TEST(UserTextTest, LegacyProviderWrappers) {
  struct Case {
    std::string name, in;
    bool want;
  };
  // Position matters for some wrappers and not for others: a memory-update block counts when it
  // leads, the delivery block when it ends the text, and a compiler tag wherever it stands, even
  // without a closing tag. A trailing recall block alone is no sign of a legacy message, although
  // stripping would remove it.
  const std::vector<Case> cases = {
      {"plain words", "hello", false},
      {"a leading transient block", tagged("memory-update", "m") + "\nhello", true},
      {"a block after the words", "hello " + tagged("memory-update", "m"), false},
      {"a compiler block anywhere", "a <memory-compiler-execution> b", true},
      {"the delivery block at the end", "x\n\n" + std::string(kDeliveryRuntimeBlock) + "\n", true},
      {"a handoff", "# Kestovan executor handoff\n\nOriginal task:\ndo it", true},
      {"a trailing recall block alone", "x " + tagged("memory-recall", "r"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasLegacyProviderWrapper(c.in), c.want) << c.name;
  }
  EXPECT_TRUE(ContainsMemoryCompilerExecution("x<memory-compiler-execution>"));
  // The tag here lacks its last letter, so a search for a shortened prefix would wrongly match.
  EXPECT_FALSE(ContainsMemoryCompilerExecution("x<memory-compiler-executio>"));
}

}  // namespace
}  // namespace kestovan::usertext
