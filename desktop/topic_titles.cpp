/*
 * Turns the user's messages in a session into a short topic title and carries it to the places
 * where the topic is shown. The turns are read and stripped of added text, cleaned and cut to
 * candidates, and the best one becomes a proposal with a stage and a hash of the turns it rests
 * on. The App compares these with what was last recorded for the topic, so that unchanged input
 * does not retitle it. An accepted title is stored first, then copied to open tabs and session
 * metadata, and announced last. The title source decides who may write: automatic titling touches
 * only topics marked "auto". The lock mu guards the tab fields and is not held during the file
 * work in maybeAutoTitleTopic.
 */
#include "desktop/topic_titles.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/digest.h"
#include "base/format.h"
#include "base/release.h"
#include "base/unicode.h"
#include "control/compose.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_titles.h"
#include "session/content.h"
#include "desktop/topic_index.h"
#include "paths/paths.h"
#include "session/meta.h"
#include "session/savelock.h"
#include "usertext/usertext.h"

namespace kestovan::desktop {

namespace {

// Longest title in code points before it is cut and given an ellipsis.
constexpr size_t kTopicTitleMaxRunes = 18;
// Title scores count at most this many code points.
constexpr size_t kTopicTitleScoreCap = 24;

// Removed from both ends of a title.
constexpr std::u32string_view kTitleTrimSet = U" \t\r\n，。！？；：、,.!?;:\"'`“”‘’()（）[]【】";

// Compared with a title already lower-cased and stripped of the trim set, so an entry has to be in
// that form to match. The empty entry catches titles made of nothing but punctuation.
constexpr std::array<std::string_view, 22> kLowSignalTitles = {
    "",         "ok",   "okay", "yes",    "yep",      "go on",   "thanks", "thank you",
    "continue", "嗯",   "好",   "对",     "可以",     "收到",    "明白",   "是的",
    "好啊",     "好的", "继续", "继续吧", "采用建议", "采纳建议"};

bool inTrimSet(char32_t cp) { return kTitleTrimSet.find(cp) != std::u32string_view::npos; }

// Goes by the Unicode general category. Unlike the trim set it does not cover blanks.
bool isPunct(char32_t cp) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_P_MASK) != 0; }

// The start of the last code point of s (s not empty).
size_t lastRuneStart(std::string_view s) {
  // Steps back over UTF-8 continuation bytes, at most three since a code point has at most four
  // bytes. For "。" (E3 80 82) it goes from index 2 to 0. An empty s would make the subtraction
  // wrap around.
  size_t i = s.size() - 1;
  for (size_t back = 0; i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
       back++) {
    i--;
  }
  return i;
}

// s without the code points that `drop` holds for, at its end.
template <typename Pred>
std::string_view trimRightRunes(std::string_view s, Pred drop) {
  while (!s.empty()) {
    const size_t start = lastRuneStart(s);
    size_t size = 0;
    const char32_t cp = base::DecodeRune(s, start, size);
    // If the code point decoded at start does not reach the end of s, the tail is malformed and is
    // left alone.
    if (start + size != s.size() || !drop(cp)) break;
    s = s.substr(0, start);
  }
  return s;
}

// The result is a view into s and lives only as long as its text. The loop needs DecodeRune to
// report a size above zero for each code point dropped, or it would not advance.
template <typename Pred>
std::string_view trimLeftRunes(std::string_view s, Pred drop) {
  while (!s.empty()) {
    size_t size = 0;
    const char32_t cp = base::DecodeRune(s, 0, size);
    if (!drop(cp)) break;
    s = s.substr(size);
  }
  return s;
}

std::string_view trimTitleSet(std::string_view s) {
  return trimRightRunes(trimLeftRunes(s, inTrimSet), inTrimSet);
}

// Every run of white space as one blank.
std::string joinFields(std::string_view s) {
  return fmt::format("{}", fmt::join(base::UnicodeFields(s), " "));
}

std::string trimmedText(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Returns a copy because callers pass maps that were just loaded and are gone after the statement.
// A missing key and an empty value look the same to them.
std::string mapValue(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The folder's session title of the path's base name.
std::string folderSessionTitle(std::string_view dir, std::string_view sessionPath) {
  return mapValue(loadSessionTitles(dir), paths::Base(sessionPath));
}

// SHA-256 of the stage, a NUL and the turns joined by NULs: the first 8 bytes in hex.
std::string titleBasisHash(int stage, const std::vector<std::string>& turns) {
  // The stage is part of the basis, so the same text hashes differently at another stage. The NULs
  // keep {"ab", "c"} apart from {"a", "bc"}.
  std::string basis = std::to_string(stage);
  basis += '\0';
  for (size_t i = 0; i < turns.size(); i++) {
    if (i > 0) basis += '\0';
    basis += turns[i];
  }
  return base::Sha256Hex(basis, 8);
}

}  // namespace

// Joins white space, strips the ends and cuts, in that order, so line breaks do not use up the
// length. An empty result means that the text gives no usable title.
std::string topicTitleFromText(std::string_view text) {
  const std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty()) return {};
  const std::string joined = joinFields(t);
  std::string title(trimTitleSet(joined));
  if (title.empty()) return {};
  if (base::RuneCount(title) > kTopicTitleMaxRunes) {
    // Punctuation right before the cut is dropped so that it does not meet the ellipsis: "Check
    // the parsers, then ship it" is cut after the comma at 18 and becomes "Check the parsers…".
    title = std::string(trimRightRunes(base::FirstRunes(title, kTopicTitleMaxRunes), isPunct));
    title += "…";
  }
  // Text equal to a default title counts as no title, which lets callers go on to their next
  // source.
  if (isDefaultTopicTitle(base::TrimUnicodeSpace(title))) return {};
  return title;
}

// Matches the whole title only: "OK!" becomes "ok" and is found, while "ok, fix the build" is not.
bool lowSignalTopicTitle(std::string_view title) {
  const std::string lower = base::ToLowerUnicode(base::TrimUnicodeSpace(title));
  const std::string_view key = trimTitleSet(lower);
  return std::find(kLowSignalTitles.begin(), kLowSignalTitles.end(), key) != kLowSignalTitles.end();
}

// Picks the longest useful candidate with a bonus for the first turn. For "Fix login" and "Add
// tests for login page" the scores are 9 + 3 = 12 and 19 (18 code points and the ellipsis), so the
// second wins.
std::string topicTitleFromUserTurns(const std::vector<std::string>& turns) {
  if (turns.empty()) return {};
  std::string best;
  // Optional and not zero, because scores can be negative: a later turn with a title of two code
  // points gets 2 - 6 = -4 and may still be the only candidate.
  std::optional<int> bestScore;
  for (size_t i = 0; i < turns.size(); i++) {
    std::string title = topicTitleFromText(turns[i]);
    if (title.empty() || lowSignalTopicTitle(title)) continue;
    const size_t runes = base::RuneCount(title);
    int score = static_cast<int>(std::min(runes, kTopicTitleScoreCap));
    if (i == 0) score += 3;
    if (runes < 5) score -= 6;
    // On equal scores the earlier turn stays.
    if (!bestScore || score > *bestScore) {
      bestScore = score;
      best = std::move(title);
    }
  }
  if (bestScore) return best;
  // Reached when each turn was empty or low in signal. The first turn is then used as it is, so a
  // lone "ok" still gives "ok".
  return topicTitleFromText(turns.front());
}

std::vector<std::string> topicTitleUserTurnsFromSession(std::string_view sessionPath) {
  auto msgs = session::LoadSessionUserMessages(sessionPath);
  // A transcript that fails to load is treated like one without user turns.
  if (!msgs) return {};
  std::vector<std::string> turns;
  for (const session::SessionUserMessage& m : *msgs) {
    if (!usertext::IsUserAuthoredTurn(m.Text)) continue;
    std::string text = usertext::HandoffTask(m.Text);
    text = control::StripComposePrefixes(text);
    text = control::StripReferencedContextPrefix(text);
    // A message with nothing left after stripping is not a turn, and so does not count towards the
    // stage below.
    if (base::TrimUnicodeSpace(text).empty()) continue;
    turns.push_back(std::move(text));
  }
  return turns;
}

// Looks at the first turn alone, without scores and without the low-signal check.
std::string topicTitleFromSession(std::string_view sessionPath) {
  const std::vector<std::string> turns = topicTitleUserTurnsFromSession(sessionPath);
  if (turns.empty()) return {};
  return topicTitleFromText(turns.front());
}

topicTitleProposal autoTopicTitleProposalFromSession(std::string_view sessionPath) {
  std::vector<std::string> turns = topicTitleUserTurnsFromSession(sessionPath);
  if (turns.empty()) return {};
  // One or two turns give stage 1, three or more give stage 3. The stage is also the number of
  // turns kept, so the resize only shrinks the list.
  const int stage = turns.size() < 3 ? 1 : 3;
  // Counted before the cut: with five turns the proposal says 5, while title and hash rest on the
  // first three.
  const int userTurns = static_cast<int>(turns.size());
  turns.resize(static_cast<size_t>(stage));
  std::string title = topicTitleFromUserTurns(turns);
  if (title.empty()) return {};
  return {std::move(title), stage, userTurns, titleBasisHash(stage, turns)};
}

// A title given by hand can sit in the session's metadata or in its folder's title list. If the
// metadata is missing or cannot be loaded, the list still decides.
bool sessionHasManualDisplayTitle(std::string_view sessionPath) {
  if (base::TrimUnicodeSpace(sessionPath).empty()) return false;
  auto meta = session::LoadBranchMeta(sessionPath);
  if (meta && *meta && !base::TrimUnicodeSpace((*meta)->CustomTitle).empty()) return true;
  const std::string dir = paths::Dir(sessionPath);
  if (dir == "." || dir == "/") return false;
  return !base::TrimUnicodeSpace(folderSessionTitle(dir, sessionPath)).empty();
}

// The topic title in the metadata goes before the folder's title. Both pass through the same
// cleaning, so a default title in the first falls through to the second.
std::string storedSessionTopicTitle(std::string_view dir, std::string_view sessionPath,
                                    const session::BranchMeta& meta) {
  std::string title = topicTitleFromText(meta.TopicTitle);
  if (!title.empty()) return title;
  return topicTitleFromText(folderSessionTitle(dir, sessionPath));
}

// ---- the App's side ----

bool App::shouldApplyAutoTopicTitle(std::string_view root, std::string_view topicID,
                                    std::string_view, int stage, int, std::string_view basisHash) {
  if (stage <= 0 || basisHash.empty()) return false;
  topicAutoTitleMeta recorded;
  const auto all = loadTopicAutoTitleMeta(root);
  if (auto it = all.find(std::string(topicID)); it != all.end()) recorded = it->second;
  // Stages only move forward. With stage 1 recorded, a third turn brings stage 3 and is applied; a
  // fourth turn leaves stage and hash as they were and is refused. At the same stage, only a
  // different basis counts.
  if (stage < recorded.Stage) return false;
  if (stage > recorded.Stage) return true;
  return basisHash != recorded.BasisHash;
}

// Returns the new title and true only if it was stored. A topic without a recorded source is
// refused too, since the missing entry reads as empty and not as "auto".
std::pair<std::string, bool> App::autoTitleTopicFromSession(std::string_view root,
                                                            std::string_view topicID,
                                                            std::string_view sessionPath) {
  const std::string id(topicID);
  if (mapValue(loadTopicTitleSources(root), id) != "auto" ||
      sessionHasManualDisplayTitle(sessionPath)) {
    return {};
  }
  const topicTitleProposal p = autoTopicTitleProposalFromSession(sessionPath);
  if (p.title.empty()) return {};
  if (!shouldApplyAutoTopicTitle(root, id, p.title, p.stage, p.userTurns, p.basisHash)) return {};
  const std::string current = trimmedText(mapValue(loadTopicTitles(root), id));
  // Nothing to store, but stage and basis are recorded so that the same turns are not taken up
  // again. The caller gets false and announces nothing.
  if (current == p.title) {
    (void)recordTopicAutoTitleMeta(root, id, {p.title, p.stage, p.userTurns, p.basisHash});
    return {};
  }
  // A true value here is an error. The record is written only after the title is stored; the other
  // way round, a failed write would leave a basis that blocks the next attempt.
  if (setTopicTitleWithSource(root, id, p.title, "auto")) return {};
  (void)recordTopicAutoTitleMeta(root, id, {p.title, p.stage, p.userTurns, p.basisHash});
  return {p.title, true};
}

bool App::maybeAutoTitleTopic(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return false;
  std::string topicID;
  std::string root;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    // Copies what is needed and lets go of the lock before the file work. updateOpenTopicTitle
    // takes mu exclusively further down, so holding it until then would deadlock. The copied
    // pointer keeps the controller alive meanwhile.
    std::shared_lock lock(mu);
    topicID = trimmedText(tab->TopicID);
    // Topics of the global scope are filed under an empty root, whatever root the tab carries.
    root = tab->Scope == "global" ? std::string() : tab->WorkspaceRoot;
    ctrl = tab->Ctrl;
  }
  if (topicID.empty() || !ctrl) return false;
  if (mapValue(loadTopicTitleSources(root), topicID) != "auto") return false;
  const std::string path = ctrl->SessionPath();
  if (base::TrimUnicodeSpace(path).empty() || sessionHasManualDisplayTitle(path)) return false;
  auto [title, stored] = autoTitleTopicFromSession(root, topicID, path);
  if (!stored) return false;
  updateOpenTopicTitle(topicID, title, "auto");
  const std::vector<std::string> dirs = updateTopicSessionTitles(topicID, title);
  // Even if no session metadata was changed, the stored title was, so the general event is sent.
  if (dirs.empty()) {
    emitProjectTreeChangedEvent();
  } else {
    emitProjectTreeChangedForSessionDirs(dirs);
  }
  return true;
}

// Finds a title for a topic being opened, with its source, and stores nothing itself. An existing
// title stays if it is manual, even with the default wording, or if it is not a default one.
App::topicTitleFallback App::topicTitleFallbackForOpen(std::string_view root,
                                                       std::string_view topicID,
                                                       std::string_view sessionPath) {
  const std::string id = trimmedText(topicID);
  const std::string path = trimmedText(sessionPath);
  if (id.empty() || path.empty()) return {};
  const std::string current = trimmedText(mapValue(loadTopicTitles(root), id));
  const std::string source = trimmedText(mapValue(loadTopicTitleSources(root), id));
  if (!current.empty()) {
    if (source == "manual" || !isDefaultTopicTitle(current)) return {};
  } else {
    // A title the user gave the session (or its topic) before it was filed here.
    const std::string dir = paths::Dir(path);
    auto meta = session::LoadBranchMeta(path);
    const std::string stored = meta && *meta ? storedSessionTopicTitle(dir, path, **meta)
                                             : topicTitleFromText(folderSessionTitle(dir, path));
    // Returned as "manual", so that automatic titling leaves it alone from then on.
    if (!stored.empty()) return {stored, "manual", true};
  }
  // Comes here with a default title that is not manual, or with no title found at all. An empty
  // title recorded as "manual" gets no replacement from the transcript.
  if (source.empty() || source == "auto") {
    std::string title = topicTitleFromSession(path);
    if (!title.empty()) return {std::move(title), "auto", true};
  }
  return {};
}

void App::updateOpenTopicTitle(std::string_view topicID, std::string_view title,
                               std::string_view source) {
  const std::string id = trimmedText(topicID);
  if (id.empty() || base::TrimUnicodeSpace(title).empty()) return;
  // Exclusive, because tab fields are written; the caller must not hold mu. The loop does not stop
  // at the first match, as several tabs may show one topic.
  std::unique_lock lock(mu);
  for (const auto& tab : runtimeTabsLocked()) {
    if (tab->TopicID != id) continue;
    tab->TopicTitle = std::string(title);
    tab->topicTitleSource = std::string(source);
  }
}

// Returns each folder in which at least one session took the title. A session that cannot be
// loaded or saved is passed over and the rest go on.
std::vector<std::string> App::updateTopicSessionTitles(std::string_view topicID,
                                                       std::string_view title) {
  const std::string id = trimmedText(topicID);
  if (id.empty() || base::TrimUnicodeSpace(title).empty()) return {};
  std::vector<std::string> changed;
  for (const std::string& dir : knownSessionDirs()) {
    bool dirChanged = false;
    for (const topicSessionMatch& s : topicSessionMatches(dir, id)) {
      base::Error err;
      {
        // Held across load and save, so that a change made by another holder of this lock in
        // between is not overwritten. The block ends it before the index is touched.
        base::Releaser unlock = session::LockSessionMetaPath(s.path);
        auto meta = session::LoadBranchMeta(s.path);
        if (!meta || !*meta) continue;
        (*meta)->TopicTitle = std::string(title);
        err = session::saveBranchMeta(s.path, false, **meta);
      }
      if (err) continue;
      // Done only after a successful save, when the index entry for this path no longer matches
      // the file.
      invalidateTopicSessionIndexForPath(s.path);
      dirChanged = true;
    }
    if (dirChanged) changed.push_back(dir);
  }
  return changed;
}

}  // namespace kestovan::desktop
