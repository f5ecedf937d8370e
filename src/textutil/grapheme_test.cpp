/*
 * Tests the three shortening functions with tables of plain and multi-code-point clusters, then
 * checks two uses that tables do not show: taking a text apart by repeated calls, and cutting from
 * several threads at once.
 */
#include "textutil/grapheme.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestovan::textutil {
namespace {

const std::string kThumbsUp = "\U0001F44D\U0001F3FD";  // thumbs up, medium skin tone: 8 bytes
// Three emoji of four bytes and two joiners of three: 18 bytes that count as one cluster.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // joined by ZWJ
const std::string kFlag = "\U0001F1EF\U0001F1F5";                          // regional pair
const std::string kEAcute = "e\u0301";                                     // e + combining acute

// The suffix counts towards the limit here: four clusters of "hello" with "..." leave room for one
// letter, and with a limit of 2 the suffix is dropped.
TEST(ClipGraphemes, Table) {
  struct Case {
    std::string s;
    long limit;
    std::string suffix;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 3, "…", "he…"},
      {"hi", 3, "…", "hi"},
      {"hello", 1, "…", "h"},
      {"hello", 0, "…", "h"},
      {"hello", -4, "…", "h"},
      {"hello", 5, "…", "hello"},
      {"hello", 2, "...", "h"},  // the suffix leaves no room
      {"hello", 4, "...", "h..."},
      {"", 3, "…", ""},
      {kEAcute + kEAcute + kEAcute, 2, "…", kEAcute + "…"},
      {kFamily + kFlag + kThumbsUp + "x", 3, "…", kFamily + kFlag + "…"},
      {kFamily + "ab", 1, "…", kFamily},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClipGraphemes(c.s, c.limit, c.suffix), c.want) << c.s << " " << c.limit;
  }
}

// The suffix comes on top of the limit here, so a limit of 0 still gives the suffix for a text
// that is not empty.
TEST(TruncateGraphemes, Table) {
  struct Case {
    std::string s;
    long limit;
    std::string suffix;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 3, "...", "hel..."},
      {"hel", 3, "...", "hel"},
      {"hello", -1, "...", "..."},
      {"hello", 0, "...", "..."},
      {"", 0, "...", ""},
      {"a" + kEAcute + "b", 2, "…", "a" + kEAcute + "…"},
      {kFlag + kFlag + kFlag, 2, "", kFlag + kFlag},
      {"x" + kThumbsUp, 1, "!", "x!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateGraphemes(c.s, c.limit, c.suffix), c.want) << c.s << " " << c.limit;
  }
}

TEST(FitGraphemeBytes, Table) {
  struct Case {
    std::string s;
    long budget;
    std::string want;
  };
  const Case cases[] = {
      {"héllo", 2, "h"},
      {"héllo", 3, "hé"},
      {"héllo", 100, "héllo"},
      {kThumbsUp + "x", 3, kThumbsUp},  // first cluster over budget: taken whole
      {kThumbsUp + "x", 8, kThumbsUp},
      {kThumbsUp + "x", 9, kThumbsUp + "x"},
      {"ab" + kEAcute, 4, "ab"},  // never splits e from its accent
      {"ab" + kEAcute, 5, "ab" + kEAcute},
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"", 5, ""},
      {"\xff\xfe", 1, "\xff"},  // invalid bytes count one by one
  };
  for (const auto& c : cases) EXPECT_EQ(FitGraphemeBytes(c.s, c.budget), c.want) << c.s;
}

// The budget of 3 is smaller than the family and the flag, so the walk gets past them only because
// a first cluster is taken whole. The text comes apart in six takes, one for each cluster.
TEST(FitGraphemeBytes, RepeatedTakesCoverTheText) {
  const std::string text = "a" + kFamily + "b" + kEAcute + kFlag + "c";
  std::string rest = text, joined;
  while (!rest.empty()) {
    std::string part = FitGraphemeBytes(rest, 3);
    // An empty part would leave the rest unchanged and the loop would never end, so the test stops
    // here.
    ASSERT_FALSE(part.empty());
    joined += part;
    rest.erase(0, part.size());
  }
  EXPECT_EQ(joined, text);
}

TEST(Graphemes, ThreadsEachSegment) {
  std::vector<std::jthread> threads;
  std::vector<std::string> got(4);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while the threads run. Each
    // thread writes only its own element of a vector that already has its full size, so no lock is
    // needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) got[t] = TruncateGraphemes(kFamily + kFlag + "xyz", 2, "…");
    });
  }
  // Destroying a jthread joins it, so the results are complete before they are read.
  threads.clear();
  for (const auto& g : got) EXPECT_EQ(g, kFamily + kFlag + "…");
}

}  // namespace
}  // namespace kestovan::textutil
