/*
 * Exercises the window state functions directly and through the App, along with the zoom factor
 * that is stored in a file of its own. The plain tests feed values and JSON text to the checks
 * without touching a file. The fixture tests write a file, load or save, then compare the file
 * text and the remembered state. A base::Error is true on failure, so ASSERT_FALSE around a save
 * means that it succeeded.
 */
#include "desktop/window_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/app_fixture_test.h"
#include "desktop/zoom_factor.h"
#include "fileutil/encoding/encoding.h"

namespace kestovan::desktop::testing {
namespace {

using WindowStateTest = AppTest;

// The cases sit on both sides of the limits: 399 fails where 400 passes, and -101 fails where -100
// passes.
TEST(WindowStateValidation, FirstOutOfRangeFieldIsNamedWithItsRange) {
  struct Case {
    DesktopWindowState state;
    std::string want;  // "" = valid
  };
  const Case cases[] = {
      {{399, 300, 0, 0, false}, "window width 399 out of range [400, 100000]"},
      {{100001, 300, 0, 0, false}, "window width 100001 out of range [400, 100000]"},
      {{400, 299, 0, 0, false}, "window height 299 out of range [300, 100000]"},
      {{400, 300, -101, 0, false}, "window x -101 out of range [-100, 100000]"},
      {{400, 300, 0, 100001, false}, "window y 100001 out of range [-100, 100000]"},
      // Several faults: the first in check order wins.
      {{0, 0, -500, -500, false}, "window width 0 out of range [400, 100000]"},
      {{400, 300, -100, -100, true}, ""},
      {{100000, 100000, 100000, 100000, false}, ""},
  };
  for (const auto& c : cases) {
    base::Error err = validateWindowState(c.state);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.state.Width << "x" << c.state.Height;
  }
}

TEST(WindowStateParse, ToleratesOtherWritersAndRejectsBrokenFiles) {
  auto ok = parseWindowStateJSON(
      "{\n  \"width\": 1000,\n  \"height\": 700,\n  \"x\": 5,\n  \"y\": -3,\n"
      "  \"maximised\": true,\n  \"extra\": [1, 2]\n}");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, (DesktopWindowState{1000, 700, 5, -3, true}));

  // A missing key reads as 0, which fails validation as a whole.
  auto missing = parseWindowStateJSON(R"({"height": 700})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "window width 0 out of range [400, 100000]");

  auto broken = parseWindowStateJSON("{\"width\": ");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("decode window state: "))
      << broken.error().Message();

  // A quoted number is not converted: "800" would be in range as a number, yet decoding fails
  // before the range check runs.
  auto wrongType = parseWindowStateJSON(R"({"width": "800", "height": 600})");
  ASSERT_FALSE(wrongType);
  EXPECT_TRUE(wrongType.error().Message().starts_with("decode window state: json: cannot "))
      << wrongType.error().Message();
}

// The file has no "maximised" key, so the loaded state has it false. The later save builds its
// text from the five fields alone, which is why "note" is gone afterwards.
TEST_F(WindowStateTest, LoadRemembersAValidFileAndTheNextSaveRewritesItCompactly) {
  Write(WindowFile(),
        "{\n  \"width\": 900,\n  \"height\": 600,\n  \"x\": 10,\n  \"y\": 20,\n"
        "  \"note\": \"kept by someone else\"\n}");
  auto [state, valid] = loadWindowState();
  ASSERT_TRUE(valid);
  EXPECT_EQ(state, (DesktopWindowState{900, 600, 10, 20, false}));
  EXPECT_EQ(lastKnownWindowState(), std::make_pair(state, true));

  ASSERT_FALSE(app_->SaveWindowState(1000, 700, 30, 40, true));
  EXPECT_EQ(Read(WindowFile()), R"({"width":1000,"height":700,"x":30,"y":40,"maximised":true})");
}

TEST_F(WindowStateTest, Utf16FileWithByteOrderMarkLoads) {
  Write(WindowFile(), R"({"width": 800, "height": 500, "x": 1, "y": 2, "maximised": false})",
        fileutil::encoding::Kind::UTF16LEBOM);
  auto [state, valid] = loadWindowState();
  ASSERT_TRUE(valid);
  EXPECT_EQ(state.Width, 800);
}

// Width 100 is below 400, so the load returns before it remembers anything, and the 800 by 500
// state from the save stays.
TEST_F(WindowStateTest, InvalidFileLeavesTheLastKnownStateAlone) {
  ASSERT_FALSE(app_->SaveWindowState(800, 500, 0, 0, false));
  Write(WindowFile(), R"({"width": 100, "height": 500})");
  EXPECT_FALSE(loadWindowState().second);
  EXPECT_EQ(lastKnownWindowState(),
            std::make_pair(DesktopWindowState{800, 500, 0, 0, false}, true));
}

// The last check relies on the process-wide state being unset when the test starts, since a state
// left by an earlier test would make it fail.
TEST_F(WindowStateTest, RejectedSaveStoresNothing) {
  base::Error err = app_->SaveWindowState(399, 500, 0, 0, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "window width 399 out of range [400, 100000]");
  EXPECT_FALSE(std::filesystem::exists(WindowFile()));
  EXPECT_FALSE(lastKnownWindowState().second);
}

TEST_F(WindowStateTest, SyncSaveWritesOnlyAKnownState) {
  app_->saveWindowStateSync();
  EXPECT_FALSE(std::filesystem::exists(WindowFile()));
  // Only memory is set here, so the file read below can only come from the second sync save.
  rememberWindowState({1200, 800, 3, 4, false});
  app_->saveWindowStateSync();
  EXPECT_EQ(Read(WindowFile()), R"({"width":1200,"height":800,"x":3,"y":4,"maximised":false})");
}

// Setting clamps to the range 0.5 to 2, so 5 is stored as 2 and 0.1 as 0.5. Whole numbers are
// written without a fraction, as 2 and not 2.0.
TEST_F(WindowStateTest, ZoomIsClampedAndWrittenInItsShortestForm) {
  EXPECT_EQ(app_->GetDesktopZoomFactor(), 1.0);  // no file
  struct Case {
    double set;
    std::string file;
    double got;
  };
  const Case cases[] = {
      {5, R"({"zoomFactor":2})", 2},
      {0.1, R"({"zoomFactor":0.5})", 0.5},
      {1.25, R"({"zoomFactor":1.25})", 1.25},
      {1, R"({"zoomFactor":1})", 1},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(app_->SetDesktopZoomFactor(c.set));
    EXPECT_EQ(Read(ZoomFile()), c.file);
    EXPECT_EQ(app_->GetDesktopZoomFactor(), c.got);
  }
}

// Reading does not clamp as setting does: a stored 3 is refused, not lowered to 2, and the App
// then reports 1.0.
TEST_F(WindowStateTest, ZoomFileOutOfRangeOrBrokenReadsAsInvalid) {
  for (std::string text : {R"({"zoomFactor": 3})", R"({"zoomFactor": 0.49})",
                           R"({"zoomFactor": "1.5"})", "[1.5]", "not json"}) {
    Write(ZoomFile(), text);
    EXPECT_EQ(loadZoomFactor(), std::make_pair(0.0, false)) << text;
    EXPECT_EQ(app_->GetDesktopZoomFactor(), 1.0) << text;
  }
  // A valid file at the same path loads, which shows that the refusals above came from the
  // contents.
  Write(ZoomFile(), R"({"zoomFactor": 0.75})");
  EXPECT_EQ(loadZoomFactor(), std::make_pair(0.75, true));
}

}  // namespace
}  // namespace kestovan::desktop::testing
