// Paste intake of the chat: fold thresholds, labels and their expansion on the wire, numbers
// carried over from the conversation, orphaned labels, pasted images and pasted paths, and a
// paste over a composer selection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "event/event.h"
#include "testsupport/temp_dir.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::countContaining;
using testing::key;
using testing::message;
using testing::sizedChat;

// Needs lines of at least 1 and chars no smaller than the number of line feeds, as the subtraction
// is unsigned. For 4 lines and 999 characters there are 3 feeds and 996 / 4 = 249 characters a
// line.
std::string repeatLines(int lines, size_t chars) {
  // lines lines of (together) chars characters, the line feeds counted.
  std::string out;
  const size_t feeds = static_cast<size_t>(lines - 1);
  const size_t perLine = (chars - feeds) / static_cast<size_t>(lines);
  for (int i = 0; i < lines; ++i) {
    if (i > 0) out += '\n';
    out += std::string(perLine, 'x');
  }
  // Fills up what the division left over: 2 lines of 10 characters give 4 each and one feed, so
  // one "y" goes on the last line.
  out += std::string(chars - out.size(), 'y');
  return out;
}

// Binary mode and an explicit length keep zero bytes and line feeds as they are. The temporary
// stream closes at the end of the statement, so the file is complete on return.
void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Counts matches that do not overlap, so "aa" is found once in "aaa". The needle must not be
// empty, or pos would never advance.
size_t countOf(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = 0; (pos = hay.find(needle, pos)) != std::string_view::npos;
       pos += needle.size()) {
    ++n;
  }
  return n;
}

// The cases sit on both sides of two separate limits: 1000 characters fold even on one line, and a
// fifth line folds even a short text.
TEST(ChatPasteTest, FoldThresholdsCountCodePointsAndLines) {
  struct tc {
    const char* name;
    std::string text;
    bool approval;
    bool folded;
  };
  std::string accented999;
  // Each "é" takes two bytes in UTF-8, so this is 999 characters in 1998 bytes; counting bytes
  // would fold it.
  for (int i = 0; i < 999; ++i) accented999 += "é";
  for (const tc& c : std::vector<tc>{
           {"999 characters on 4 lines", repeatLines(4, 999), false, false},
           {"999 characters on 5 lines", repeatLines(5, 999), false, true},
           {"1000 characters on one line", std::string(1000, 'a'), false, true},
           {"999 two-byte characters", accented999, false, false},
           {"1000 two-byte characters", accented999 + "é", false, true},
           {"5 short lines", "a\nb\nc\nd\ne", false, true},
           {"4 lines and a final line feed", "a\nb\nc\nd\n", false, true},
           {"4 lines", "a\nb\nc\nd", false, false},
           {"5000 characters with the approval prompt open", std::string(5000, 'a'), true, false},
       }) {
    auto m = sizedChat(nullptr, 80, 24);
    // With an approval open the limits do not apply, and even 5000 characters are expected in the
    // input as they were pasted.
    if (c.approval) m->pendingApproval = event::Approval{};
    m->Update(tui::PasteMsg{c.text});
    // Both sides are checked: a fold leaves one held block and a label in the input, anything else
    // leaves no block and the text itself.
    EXPECT_EQ(m->pastedBlocks.size(), c.folded ? 1u : 0u) << c.name;
    EXPECT_EQ(m->input.Value() != c.text, c.folded) << c.name;
  }
  EXPECT_EQ(pastedLineCount(""), 0);
  // CR LF counts as one break and a lone CR as another, so three breaks make four lines.
  EXPECT_EQ(pastedLineCount("a\r\nb\rc\nd"), 4);
  // A final break opens one more, empty line, which is why four lines and a line feed fold like
  // five.
  EXPECT_EQ(pastedLineCount("a\r\n"), 2);
}

TEST(ChatPasteTest, LabelsShareOneSequenceAndExpandOnSend) {
  auto m = sizedChat(nullptr, 80, 24);
  m->Update(tui::PasteMsg{"one\ntwo\nthree\nfour\nfive"});
  EXPECT_EQ(m->input.Value(), "[Pasted text #1 · 5 lines] ");
  // The image takes the next number after the text block, so the two kinds of label never share
  // one.
  m->insertImageRef(".kestovan/attachments/clipboard-x.png");
  EXPECT_EQ(m->input.Value(), "[Pasted text #1 · 5 lines] [image #2] ");
  EXPECT_EQ(m->pasteLabelsIn("[image #2] only"), (std::vector<std::string>{"[image #2]"}));

  // The two kinds expand differently: a text label becomes the label, a Begin line, the body and
  // an End line, while an image label is replaced by its @ reference.
  const std::string sent = m->expandPastedBlocks(m->input.Value());
  EXPECT_EQ(sent,
            "[Pasted text #1 · 5 lines]\n\n--- Begin [Pasted text #1 · 5 lines] ---\n"
            "one\ntwo\nthree\nfour\nfive\n--- End [Pasted text #1 · 5 lines] ---"
            " @.kestovan/attachments/clipboard-x.png ");
  // Once by itself, once in the Begin line and once in the End line.
  EXPECT_EQ(countOf(sent, "[Pasted text #1 · 5 lines]"), 3u);

  // A body that quotes another label is sent as pasted.
  m->clearComposer();
  EXPECT_TRUE(m->pastedBlocks.empty());
  // Clearing the composer does not restart the numbers, so this block is #3 and the image after it
  // #4, the very label its body quotes.
  m->Update(tui::PasteMsg{"[image #4]\n2\n3\n4\n5"});
  m->insertImageRef("a.png");
  const std::string quoted = m->expandPastedBlocks(m->input.Value());
  // The path appears for the label in the input and not for the quoted one, so expansion must not
  // go through a body it has just put in.
  EXPECT_EQ(countOf(quoted, "@a.png"), 1u) << quoted;
  EXPECT_NE(quoted.find("--- Begin [Pasted text #3 · 5 lines] ---\n[image #4]\n"),
            std::string::npos);
}

TEST(ChatPasteTest, ASentPromptCarriesTheTextAndItsBlocksLastUntilTheTurnEnds) {
  control::ControllerDriver d;
  // The saved conversation has used 1 to 7: the first fold gets 8.
  d.sess->Add(message("user", "[Pasted text #1 · 2 lines] [Pasted text #7 · 1 lines]"));
  // The assistant's label does not count: with it the first fold would be 41 and not 8.
  d.sess->Add(message("assistant", "[Pasted text #40 · 1 lines]"));
  d.Enqueue(testvendor::ChatText("read it"));
  auto m = sizedChat(d.Build(), 80, 24);
  m->Update(tui::PasteMsg{std::string(1200, 'z')});
  EXPECT_EQ(m->input.Value(), "[Pasted text #8 · 1 lines] ");
  // The label ends with a blank, so the typed word follows it without running into it.
  m->input.InsertString("please");
  m->Update(key("enter"));
  ASSERT_EQ(m->state, stateRunning);
  EXPECT_EQ(m->pastedBlocks.size(), 1u);  // until the turn ends
  // The turn runs through the controller, so the sent text is read after it has ended.
  ASSERT_TRUE(d.WaitTurnDone(1));
  EXPECT_EQ(d.LastUserText(0),
            "[Pasted text #8 · 1 lines]\n\n--- Begin [Pasted text #8 · 1 lines] ---\n" +
                std::string(1200, 'z') + "\n--- End [Pasted text #8 · 1 lines] --- please");
  // The chat learns of the turn's end from these events, handed over here by hand; until then it
  // stays in stateRunning and keeps its blocks.
  for (const event::Event& ev : d.sink->Events()) m->Update(agentEventMsg{ev});
  EXPECT_EQ(m->state, stateIdle);
  EXPECT_TRUE(m->pastedBlocks.empty());

  // The sent label is in the conversation now; the next number follows the taken ones.
  m->Update(tui::PasteMsg{"a\nb\nc\nd\ne"});
  EXPECT_EQ(m->input.Value(), "[Pasted text #9 · 5 lines] ");
}

TEST(ChatPasteTest, ASlashCommandGetsTheFoldedTextWhileItsBubbleKeepsTheLabel) {
  control::ControllerDriver d;
  control::Parts p = d.Base();
  command::Command review;
  review.Name = "review";
  // The expanded paste is expected where $ARGUMENTS stands, Begin and End lines included.
  review.Body = "Review: $ARGUMENTS";
  p.Commands = {review};
  d.Enqueue(testvendor::ChatText("ok"));
  auto m = sizedChat(d.Build(std::move(p)), 80, 24);
  m->input.SetValue("/review ");
  // The paste goes in behind "/review ", so the input holds the command and a label, not the five
  // lines.
  m->Update(tui::PasteMsg{"1\n2\n3\n4\n5"});
  m->Update(key("enter"));
  ASSERT_EQ(m->state, stateRunning);
  // The shown source is the typed line without its trailing blank; the five pasted lines are
  // missing from it.
  EXPECT_EQ(m->transcriptSources.back().raw, "/review [Pasted text #1 · 5 lines]");
  ASSERT_TRUE(d.WaitTurnDone(1));
  // (The command's arguments are words: their line breaks become blanks.)
  EXPECT_NE(d.LastUserText(0).find("--- Begin [Pasted text #1 · 5 lines] --- 1 2 3 4 5 --- End"),
            std::string::npos)
      << d.LastUserText(0);
}

TEST(ChatPasteTest, OrphanedLabelsTakeTheBodyTheUserMessagesAgreeOn) {
  const std::string label = "[Pasted text #3 · 2 lines]";
  // Builds bodies in the form in which a fold is sent, so the history looks like that of earlier
  // prompts.
  auto sent = [&](const std::string& body) { return renderFoldedPasteBlock(label, body); };
  // A body holding its own end marker line is still taken whole: it must have 2 lines.
  const std::string tricky = "--- End " + label + " ---\nreal end";
  struct tc {
    const char* name;
    std::vector<provider::Message> history;
    std::string want;  // for the text "again " + label
  };
  // A label is filled in when the user messages offer a single body for it with the 2 lines it
  // names. Disagreement, a wrong line count or no body leaves the label as typed.
  for (const tc& c : std::vector<tc>{
           {"one body",
            {message("user", sent("a\nb")), message("user", "x " + sent("a\nb"))},
            "again " + sent("a\nb")},
           {"two bodies disagree",
            {message("user", sent("a\nb")), message("user", sent("c\nd"))},
            "again " + label},
           {"only the user's lines count",
            {message("assistant", sent("c\nd")), message("user", sent("a\nb"))},
            "again " + sent("a\nb")},
           {"the line count must match", {message("user", sent("a\nb\nc"))}, "again " + label},
           {"a body holding its end marker",
            {message("user", sent(tricky))},
            "again " + sent(tricky)},
           {"no body", {message("user", "plain")}, "again " + label},
       }) {
    // The empty second argument means that no blocks are held, so a body can come from the history
    // alone.
    EXPECT_EQ(recoverOrphanedPasteLabelsFromHistory("again " + label, {}, c.history), c.want)
        << c.name;
  }
  // The history offers a usable body, so both checks below would change their text if the label
  // were filled in regardless.
  const std::vector<provider::Message> one{message("user", sent("a\nb"))};
  // A held block wins, and an already expanded label is left alone.
  EXPECT_EQ(recoverOrphanedPasteLabelsFromHistory(label, {{label, "z\nz", false}}, one), label);
  // The text already carries its own body, q and q, which must not give way to the a and b of the
  // history.
  EXPECT_EQ(recoverOrphanedPasteLabelsFromHistory(sent("q\nq"), {}, one), sent("q\nq"));
}

TEST(ChatPasteTest, RecalledLabelsAreFilledInFromAHistoryOfSevenLabels) {
  control::ControllerDriver d;
  // Seven user messages with one block each; number 5 gets a second, different body after the
  // loop.
  for (int i = 1; i <= 7; ++i) {
    const std::string label = foldedPasteLabel(i, 1);
    d.sess->Add(message("user", renderFoldedPasteBlock(label, "body " + std::to_string(i))));
  }
  // Label 5 was sent twice with different bodies.
  d.sess->Add(message("user", renderFoldedPasteBlock(foldedPasteLabel(5, 1), "other")));
  auto m = sizedChat(d.Build(), 80, 24);
  // Label 2 has one body and is filled in. Label 5 has two that differ, so it stays a bare label
  // in the same text.
  const std::string out =
      m->expandPastedBlocks(foldedPasteLabel(2, 1) + " and " + foldedPasteLabel(5, 1));
  EXPECT_EQ(out, renderFoldedPasteBlock(foldedPasteLabel(2, 1), "body 2") + " and " +
                     foldedPasteLabel(5, 1));
  // The highest number in the conversation is 7, so the new fold gets 8, although this chat has
  // folded nothing itself yet.
  m->Update(tui::PasteMsg{std::string(1000, 'q')});
  EXPECT_EQ(m->input.Value(), "[Pasted text #8 · 1 lines] ");
  // A pasted body that quotes label 2 is sent as pasted: only the typed text is filled in.
  const std::string quoting = "see " + foldedPasteLabel(2, 1) + "\n2\n3\n4\n5";
  m->clearComposer();
  // Five lines, so the paste folds, and its first line quotes a label that the history could fill
  // in.
  m->Update(tui::PasteMsg{quoting});
  const std::string held = m->input.Value();
  // The input ends with a blank after the label. The block is built from the label without it, and
  // the blank follows the block.
  EXPECT_EQ(m->expandPastedBlocks(held),
            renderFoldedPasteBlock(base::Trimmed(held), quoting) + " ");
}

// Tiny files with the signatures the attachment sniffer knows.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  // The length comes from the array because the literals hold zero bytes, at which a plain C
  // string would end; N - 1 leaves out the terminator.
  return std::string(s, N - 1);
}
const std::string kPNG = bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0");
const std::string kGIF = bytes("GIF89a\1\0\1\0\0\0\0;");
const std::string kJPEG = bytes("\xff\xd8\xff\xe0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0\xff\xd9");
const std::string kWebP = bytes("RIFF\x1a\0\0\0WEBPVP8 \x0e\0\0\0\x30\x01\0\x9d\x01\x2a\1\0\1\0");

class ChatPastedImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entry ".png" has an image's ending but text inside, so it gets as far as the content
    // check and is refused there.
    for (auto [name, bytes] :
         std::vector<std::pair<std::string, std::string>>{{"a.png", kPNG},
                                                          {"b.gif", kGIF},
                                                          {"c.jpeg", kJPEG},
                                                          {"d.webp", kWebP},
                                                          {".png", "just text\n"},
                                                          {"notes.txt", "notes\n"}}) {
      writeFile(src(name), bytes);
    }
    // The link points to a valid image, so a refusal can only be due to its being a link.
    fs::create_symlink(src("a.png"), src("link.png"));
    m = sizedChat(nullptr, 80, 24);
    // Saved images go to a directory of their own, apart from the sources, so saved() sees nothing
    // but what the chat wrote.
    m->attachmentRoot = ws.path();
  }
  std::string src(const std::string& name) const { return files.path() + "/" + name; }
  // Compares endings, not full names, and sorts them because directory iteration has no fixed
  // order. A missing directory means that nothing was saved.
  std::vector<std::string> saved() const {
    std::vector<std::string> out;
    const fs::path dir = fs::path(ws.path()) / ".kestovan/attachments";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().extension().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir files;
  testsupport::TempDir ws;
  // Declared after the two directories, so the chat is destroyed before they are.
  std::unique_ptr<chatTUI> m;
};

TEST_F(ChatPastedImageTest, EveryKindIsSavedAndLabelled) {
  // The paths are separated by blanks and by a line feed, and both must split the paste.
  m->Update(tui::PasteMsg{src("a.png") + " " + src("b.gif") + "\n" + src("c.jpeg") + " " +
                          src("d.webp")});
  EXPECT_EQ(m->input.Value(), "[image #1] [image #2] [image #3] [image #4] ");
  // The ".jpeg" source is saved as ".jpg", so the ending is not simply carried over.
  EXPECT_EQ(saved(), (std::vector<std::string>{".gif", ".jpg", ".png", ".webp"}));
  ASSERT_EQ(m->pastedBlocks.size(), 4u);
  EXPECT_TRUE(m->pastedBlocks[0].image);
  // The held text is the reference to be sent, with a path relative to attachmentRoot.
  EXPECT_TRUE(m->pastedBlocks[0].text.starts_with("@.kestovan/attachments/clipboard-"));
  EXPECT_TRUE(m->pastedBlocks[0].text.ends_with(".png"));
}

TEST_F(ChatPastedImageTest, AnImageThatCannotBeSavedIsNoticedAndTheOthersAreSaved) {
  // The two refused files come first, so the GIF shows that a refusal does not stop the rest.
  m->Update(tui::PasteMsg{src("link.png") + " " + src(".png") + " " + src("b.gif")});
  // Refused images use up no number: the third path gets #1.
  EXPECT_EQ(m->input.Value(), "[image #1] ");
  EXPECT_EQ(saved(), (std::vector<std::string>{".gif"}));
  EXPECT_EQ(countContaining(m->transcript, "paste image: pasted image path must not be a symlink"),
            1);
  EXPECT_EQ(countContaining(m->transcript, "paste image: pasted data is not a supported image"), 1);
}

TEST_F(ChatPastedImageTest, WhatIsNoImageGoesOnAsAReferenceOrText) {
  struct tc {
    const char* name;
    bool running;
    std::string paste;
    std::string want;
    int notices;
  };
  // The mixed paste and the folder stay plain text. A single file becomes an @ reference, and the
  // notice count tells whether saving it as an image was tried and refused first.
  for (const tc& c : std::vector<tc>{
           {"a text file named .png, refused then referenced", false, src(".png"),
            "@" + src(".png") + " ", 1},
           {"an image while a turn runs", true, src("a.png"), "@" + src("a.png") + " ", 0},
           {"an image and a text file", false, src("a.png") + " " + src("notes.txt"),
            src("a.png") + " " + src("notes.txt"), 0},
           {"a text file", false, src("notes.txt"), "@" + src("notes.txt") + " ", 0},
           {"a folder", false, files.path(), files.path(), 0},
       }) {
    // A fresh chat for each case replaces the fixture's, so its attachmentRoot has to be set
    // again.
    m = sizedChat(nullptr, 80, 24);
    m->attachmentRoot = ws.path();
    // Only the state is set; no turn is started.
    if (c.running) m->state = stateRunning;
    m->Update(tui::PasteMsg{c.paste});
    EXPECT_EQ(m->input.Value(), c.want) << c.name;
    EXPECT_EQ(countContaining(m->transcript, "paste image:"), c.notices) << c.name;
  }
  // Checked once after the loop, since all cases share the workspace directory and none may save
  // an image.
  EXPECT_TRUE(saved().empty());
}

TEST(ChatPasteSelectionTest, APasteReplacesALiveComposerSelection) {
  struct tc {
    const char* name;
    std::string paste;
    std::string want;
  };
  // The folded label brings its own trailing blank, which is why one stands before the "!".
  for (const tc& c : std::vector<tc>{
           {"plain text", "there", "hello there!"},
           {"a folded paste", "1\n2\n3\n4\n5", "hello [Pasted text #1 · 5 lines] !"},
       }) {
    auto m = sizedChat(nullptr, 80, 24);
    m->input.SetValue("hello world!");
    // The head lies before the anchor, as after a drag to the left. Offsets 6 to 11 are "world",
    // so the "!" must survive the paste.
    m->composerSel = composerSelection{
        .active = true, .anchor = charPos(11), .head = charPos(6), .value = "hello world!"};
    m->Update(tui::PasteMsg{c.paste});
    EXPECT_EQ(m->input.Value(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestovan::cli
