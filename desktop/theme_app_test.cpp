/*
 * Checks the App's theme operations end to end: which packs are listed, what activation and
 * base-style choices write, and what the page then reads back. Two files on disk carry the state,
 * the theme state file with the active pack and the user configuration with the base style, and
 * the tests compare them byte for byte or reload them after each operation. The fixture writes
 * packs and files into the store and counts change events, so a test can prove both that something
 * happened and that nothing did. Operations return an error object that is true on failure, so
 * ASSERT_FALSE around a call means it succeeded.
 */
#include "desktop/theme_app.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/theme_official.h"
#include "desktop/theme_pack.h"
#include "desktop/theme_store.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// A complete 1×1 PNG.
const std::string kThemeAppPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

// Exact bytes of a state file with no pack: two-space indent, no final newline, and the
// activeThemeId key left out rather than written empty.
constexpr std::string_view kThemeStateNoPack = "{\n  \"schemaVersion\": 2\n}";

// Drives the real app_ of the base fixture against files on disk. Tests prepare those files with
// the Write helpers, run operations, then compare what State and UserConfig return.
class ThemeAppTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Replaces the hook with a counter, so each change the App announces adds one to changed_.
    app_->themeChangedHook = [this] { ++changed_; };
  }

  // A user pack in the store; with a task background when task is set.
  void WritePack(const std::string& id, std::string_view baseStyle = "aurora", bool task = false) {
    // The folder is found from the id and the manifest repeats that id, so the two agree for packs
    // written here.
    const std::string dir = themeDir(id);
    fs::create_directories(dir);
    // home.png and task.png get the same bytes and so the same digest; the listing test relies on
    // this when it expects one digest in both URLs.
    Write(dir + "/home.png", kThemeAppPNG);
    // Left empty, the manifest ends after the background object. When set, the text starts with
    // its own comma, so it can be appended there and the JSON stays valid.
    std::string taskJSON;
    if (task) {
      Write(dir + "/task.png", kThemeAppPNG);
      taskJSON = R"(, "taskBackground": {"image": "task.png", "focusX": 0.5, "focusY": 0.5,
                     "opacity": 0.4, "overlayStrength": 0.2})";
    }
    // Doubled braces are literal braces to fmt. The four bare pairs take, in order, the id, the id
    // again inside the name, the base style and the optional task background.
    Write(dir + "/theme.json",
          fmt::format(R"({{"schemaVersion": 2, "id": "{}", "name": "Pack {}", "baseStyle": "{}",
  "tokens": {{}}, "recipes": {{"density": "comfortable", "corners": "soft"}},
  "background": {{"image": "home.png", "focusX": 0.5, "focusY": 0.5, "homeOpacity": 1,
                  "taskOpacity": 0.5, "overlayStrength": 0.2}}{}}})",
                      id, id, baseStyle, taskJSON));
  }
  void WriteState(std::string_view json) { Write(themeStatePath(), json); }
  std::string State() { return fs::exists(themeStatePath()) ? Read(themeStatePath()) : "<none>"; }
  // The bytes expected once a pack is active, in the same layout as kThemeStateNoPack. The id is
  // spliced in unescaped, so it must hold no quote or backslash.
  std::string StateWith(std::string_view id) {
    return fmt::format("{{\n  \"schemaVersion\": 2,\n  \"activeThemeId\": \"{}\"\n}}", id);
  }
  std::string UserConfig() { return fs::exists(UserFile()) ? Read(UserFile()) : "<none>"; }

  // Atomic because the concurrency test activates from three threads and the hook may run on any
  // of them.
  std::atomic<int> changed_{0};
};

// Keeps the list order, so comparing the result checks the order as well as the contents.
std::vector<std::string> themeIDsOf(const std::vector<ThemePackView>& packs) {
  std::vector<std::string> out;
  for (const auto& p : packs) out.push_back(p.id);
  return out;
}
// Returns a list rather than one id, so two entries marked active at once would fail the
// comparison.
std::vector<std::string> activeThemeIDsOf(const std::vector<ThemePackView>& packs) {
  std::vector<std::string> out;
  for (const auto& p : packs) {
    if (p.active) out.push_back(p.id);
  }
  return out;
}

TEST(ThemeBaseStyleFromConfig, KeepsTheSixAndMapsOlderNames) {
  // The six current names, six older ones, then empty and unknown input. Targets repeat: linen and
  // sandstone both give amber, so the older name cannot be recovered from the result.
  const std::pair<const char*, const char*> cases[] = {
      {"graphite", "graphite"}, {"aurora", "aurora"},      {"slate", "slate"},
      {"carbon", "carbon"},     {"nocturne", "nocturne"},  {"amber", "amber"},
      {"ember", "carbon"},      {"linen", "amber"},        {"glacier", "slate"},
      {"midnight", "nocturne"}, {"porcelain", "nocturne"}, {"sandstone", "amber"},
      {"", "graphite"},         {"neon", "graphite"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(themeBaseStyleFromConfig(in), want) << in;
}

TEST_F(ThemeAppTest, ListsBaseStylesThenOfficialPacksThenUserPacksLeavingBrokenOnesOut) {
  WriteUserConfig("[desktop]\ntheme_style = \"glacier\"\n");
  WritePack("alpha", "aurora", /*task=*/true);
  WritePack("beta");
  // A folder whose manifest does not parse: the list must still succeed and simply lack this id.
  fs::create_directories(themeDir("broken"));
  Write(themeDir("broken") + "/theme.json", "{ not json");

  auto packs = app_->ListThemePacks();
  ASSERT_TRUE(packs) << packs.error().Message();

  std::vector<std::string> want = {"graphite", "aurora", "slate", "carbon", "nocturne", "amber"};
  for (const auto& id : officialPreferredOrder()) want.push_back(id);
  want.push_back("alpha");
  want.push_back("beta");
  // Fatal on mismatch, because the checks below use fixed positions: base styles at 0 to 5,
  // official packs at 6 to 13, alpha at 14 and beta at 15.
  ASSERT_EQ(themeIDsOf(*packs), want);
  // No pack active: the configured style (an older name for slate) is the one active entry.
  EXPECT_EQ(activeThemeIDsOf(*packs), std::vector<std::string>{"slate"});

  for (size_t i = 0; i < 6; ++i) {
    const ThemePackView& v = (*packs)[i];
    EXPECT_EQ(v.kind, "base");
    EXPECT_TRUE(v.builtin);
    // The joined string is empty just when all three URLs are, so one check covers them.
    EXPECT_EQ(v.backgroundUrl + v.previewUrl + v.taskBackgroundUrl, "") << v.id;
  }
  // Indexed in step with the listed packs, so this also needs officialThemes to return the packs
  // in the preferred order.
  const auto official = officialThemes();
  for (size_t i = 0; i < 8; ++i) {
    const ThemePackView& v = (*packs)[6 + i];
    EXPECT_EQ(v.kind, "official");
    EXPECT_EQ(v.backgroundUrl, fmt::format("/__kestovan_theme_asset/{}/{}/background.webp", v.id,
                                           official[i].bgDigest));
    EXPECT_EQ(v.previewUrl, fmt::format("/__kestovan_theme_asset/{}/{}/preview.webp", v.id,
                                        official[i].previewDigest));
    EXPECT_EQ(v.nameKey, "settings.themes.official." + v.id + ".name");
  }
  const std::string digest = *themeFileDigest(themeDir("alpha") + "/home.png");
  const ThemePackView& alpha = (*packs)[14];
  EXPECT_EQ(alpha.kind, "user");
  EXPECT_FALSE(alpha.builtin);
  EXPECT_EQ(alpha.backgroundUrl, "/__kestovan_theme_asset/alpha/" + digest + "/home.png");
  EXPECT_EQ(alpha.taskBackgroundUrl, "/__kestovan_theme_asset/alpha/" + digest + "/task.png");
  EXPECT_EQ(alpha.previewUrl, "");
  EXPECT_EQ((*packs)[15].taskBackgroundUrl, "");
  // Reading wrote nothing: a missing state file is version 2 without a pack.
  EXPECT_EQ(State(), "<none>");

  // With a pack active it is the one marked, and no base style is.
  ASSERT_FALSE(app_->ActivateThemePack("beta"));
  packs = app_->ListThemePacks();
  ASSERT_TRUE(packs);
  EXPECT_EQ(activeThemeIDsOf(*packs), std::vector<std::string>{"beta"});
}

TEST_F(ThemeAppTest, AStoreThatCannotBeListedFailsTheList) {
  // "themes" is a file: the store cannot be read as a folder.
  Write(themesRootDir(), "x");
  // An unreadable store is an error for the whole list; the base styles and official packs are not
  // returned on their own.
  auto packs = app_->ListThemePacks();
  EXPECT_FALSE(packs);
}

TEST_F(ThemeAppTest, ActivationRewritesTheStateFileAndTellsThePage) {
  WritePack("alpha");
  // Spaces around the id are trimmed: the state file below holds the bare id.
  ASSERT_FALSE(app_->ActivateThemePack("  official-noir-gold "));
  EXPECT_EQ(State(), StateWith("official-noir-gold"));
  EXPECT_EQ(changed_, 1);

  ASSERT_FALSE(app_->ActivateThemePack("alpha"));
  EXPECT_EQ(State(), StateWith("alpha"));
  // An empty id clears the active pack, with the same file contents as DisableThemePack and
  // ResetThemePack give.
  ASSERT_FALSE(app_->ActivateThemePack(""));
  EXPECT_EQ(State(), kThemeStateNoPack);
  ASSERT_FALSE(app_->ActivateThemePack("alpha"));
  ASSERT_FALSE(app_->DisableThemePack());
  EXPECT_EQ(State(), kThemeStateNoPack);
  ASSERT_FALSE(app_->ActivateThemePack("alpha"));
  ASSERT_FALSE(app_->ResetThemePack());
  EXPECT_EQ(State(), kThemeStateNoPack);
  // One event for each of the seven successful calls above, whether it sets a pack or clears one.
  EXPECT_EQ(changed_, 7);
  // Written aside and moved into place: no temporary file is left beside the state file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(themeStatePath()).parent_path())) {
    const std::string name = e.path().filename();
    // Matches the name as a substring, so a leftover with a prefix or suffix around it would be
    // collected too.
    if (name.find("desktop-theme-state") != std::string::npos) names.push_back(name);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("desktop-theme-state.json"));
  // Activation wrote no configuration.
  EXPECT_EQ(UserConfig(), "<none>");
}

// Each refused call must leave the state file, the configuration and the event count exactly as
// they were.
TEST_F(ThemeAppTest, RefusalsKeepBothFilesAndSendNoEvent) {
  WriteUserConfig("[desktop]\ntheme = \"light\"\ntheme_style = \"amber\"\n");
  ASSERT_FALSE(app_->ActivateThemePack("official-rose-dawn"));
  const std::string state = State(), cfg = UserConfig();
  // Drops the event of the activation above, so the final zero speaks for the refused calls alone.
  changed_ = 0;
  fs::create_directories(themeDir("broken"));
  // Valid JSON without any of the manifest's fields, unlike the unparsable text in the listing
  // test; both count as broken.
  Write(themeDir("broken") + "/theme.json", "{}");
  struct Case {
    std::function<base::Error()> op;
    std::string want;
  };
  // An id shaped like a path gets the same message as one that is absent. Older names are mapped
  // when read from the configuration but refused here: "ember" would read as carbon, yet cannot be
  // chosen.
  const Case cases[] = {
      {[&] { return app_->ActivateThemePack("slate"); },
       R"(base style "slate" is not a theme pack; use ActivateBaseStyle)"},
      {[&] { return app_->ActivateThemePack("no-such"); },
       R"(theme "no-such" is missing or invalid)"},
      {[&] { return app_->ActivateThemePack("broken"); },
       R"(theme "broken" is missing or invalid)"},
      {[&] { return app_->ActivateThemePack("../themes/x"); },
       R"(theme "../themes/x" is missing or invalid)"},
      {[&] { return app_->ActivateBaseStyle("ember"); }, R"(unknown base style "ember")"},
      {[&] { return app_->ActivateBaseStyle("official-rose-dawn"); },
       R"(unknown base style "official-rose-dawn")"},
  };
  for (const Case& c : cases) {
    base::Error err = c.op();
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_EQ(State(), state);
  EXPECT_EQ(UserConfig(), cfg);
  EXPECT_EQ(changed_, 0);
}

TEST_F(ThemeAppTest, ABaseStyleGoesIntoTheConfigurationAndClearsTheActivePack) {
  WriteUserConfig("[desktop]\ntheme = \"light\"\ntheme_style = \"carbon\"\n");
  ASSERT_FALSE(app_->ActivateThemePack("official-sage-breeze"));

  // The name is trimmed and lower-cased before it is checked and stored, so "  AURORA " ends up as
  // "aurora" in the configuration.
  ASSERT_FALSE(app_->ActivateBaseStyle("  AURORA "));
  EXPECT_EQ(State(), kThemeStateNoPack);
  auto loaded = config::LoadForEditWithoutCredentials(UserFile());
  // The mode was set beforehand and must survive the edit, which changes the style alone.
  EXPECT_EQ(loaded.desktop.theme, "light");
  EXPECT_EQ(loaded.desktop.theme_style, "aurora");
  ThemeExperienceView x = app_->GetThemeExperience();
  EXPECT_EQ(x.themeMode, "light");
  EXPECT_EQ(x.baseStyle, "aurora");
  EXPECT_EQ(x.effectiveStyle, "aurora");
  EXPECT_FALSE(x.activePack);

  ASSERT_FALSE(app_->ActivateThemePack("official-sage-breeze"));
  ASSERT_FALSE(app_->RestoreGraphiteAppearance());
  EXPECT_EQ(State(), kThemeStateNoPack);
  loaded = config::LoadForEditWithoutCredentials(UserFile());
  EXPECT_EQ(loaded.desktop.theme, "light");
  EXPECT_EQ(loaded.desktop.theme_style, "graphite");
  // Two pack activations and two style changes. A style change touches both files but sends one
  // event.
  EXPECT_EQ(changed_, 4);
}

TEST_F(ThemeAppTest, ABrokenConfigurationIsNeverOverwrittenByABaseStyle) {
  // The table header lacks its closing bracket, so the file does not parse as TOML.
  const std::string broken = "[desktop\ntheme_style = \"slate\"\n";
  WriteUserConfig(broken);
  // Succeeds despite the broken configuration, since activating a pack writes the state file and
  // not the configuration.
  ASSERT_FALSE(app_->ActivateThemePack("official-rose-dawn"));
  // The read falls back to the defaults.
  ThemeExperienceView x = app_->GetThemeExperience();
  EXPECT_EQ(x.themeMode, "auto");
  EXPECT_EQ(x.baseStyle, "graphite");
  EXPECT_EQ(x.activeThemeId, "official-rose-dawn");

  // Here true means the call failed. The configuration has to be dealt with before the pack is
  // cleared; in the other order this failure would lose the active pack.
  EXPECT_TRUE(app_->ActivateBaseStyle("slate"));
  EXPECT_EQ(UserConfig(), broken);
  // The pack stays active: nothing of the change was made.
  EXPECT_EQ(State(), StateWith("official-rose-dawn"));
}

TEST_F(ThemeAppTest, AVersionOneStateFileMovesItsBaseStyleIntoTheConfiguration) {
  WriteUserConfig("[desktop]\ntheme = \"dark\"\n");
  // In version 1 activeThemeId could also name a base style. Version 2 keeps packs there and the
  // style in the configuration.
  WriteState(R"({"schemaVersion": 1, "activeThemeId": "slate"})");

  // A read does the move: afterwards the state file is version 2 without a pack and the
  // configuration holds slate beside the untouched dark mode.
  ThemeExperienceView x = app_->GetThemeExperience();
  EXPECT_EQ(x.themeMode, "dark");
  EXPECT_EQ(x.baseStyle, "slate");
  EXPECT_EQ(x.effectiveStyle, "slate");
  EXPECT_EQ(x.activeThemeId, "");
  EXPECT_EQ(State(), kThemeStateNoPack);
  auto loaded = config::LoadForEditWithoutCredentials(UserFile());
  EXPECT_EQ(loaded.desktop.theme, "dark");
  EXPECT_EQ(loaded.desktop.theme_style, "slate");

  // A file without a version is version 1: rewritten, keeping a pack that resolves.
  WriteState(R"({"activeThemeId": "official-cyan-stage"})");
  // Reading the active pack alone is enough to trigger the rewrite; no experience read is needed.
  EXPECT_EQ(app_->GetActiveThemePack().activeThemeId, "official-cyan-stage");
  EXPECT_EQ(State(), StateWith("official-cyan-stage"));
}

TEST_F(ThemeAppTest, ChoosingABaseStyleWinsOverAnOlderStateFilesStyle) {
  WriteState(R"({"schemaVersion": 1, "activeThemeId": "slate"})");
  // No read comes before this call, so the old file still says slate. If its style were moved over
  // after the choice was stored, slate would replace aurora; the last read checks that it does not
  // come back later.
  ASSERT_FALSE(app_->ActivateBaseStyle("aurora"));
  EXPECT_EQ(config::LoadForEditWithoutCredentials(UserFile()).desktop.theme_style, "aurora");
  EXPECT_EQ(State(), kThemeStateNoPack);
  EXPECT_EQ(app_->GetThemeExperience().baseStyle, "aurora");
}

TEST_F(ThemeAppTest, AStaleActivePackIsClearedByTheFirstRead) {
  WritePack("alpha");
  ASSERT_FALSE(app_->ActivateThemePack("alpha"));
  // The state file still names alpha while its folder is gone, so the id no longer resolves.
  fs::remove_all(themeDir("alpha"));

  const ThemeActiveView v = app_->GetActiveThemePack();
  EXPECT_EQ(v.activeThemeId, "");
  EXPECT_FALSE(v.pack);
  // Both keys are left out, not sent as an empty string or null.
  EXPECT_EQ(base::CompactJson(ToJson(v)), "{}");
  EXPECT_EQ(State(), kThemeStateNoPack);

  // The same through the experience, and an id of no pack at all.
  WriteState(StateWith("gone-pack"));
  const ThemeExperienceView x = app_->GetThemeExperience();
  EXPECT_EQ(base::CompactJson(ToJson(x)),
            R"({"themeMode":"auto","baseStyle":"graphite","effectiveStyle":"graphite"})");
  EXPECT_EQ(State(), kThemeStateNoPack);
}

// Reads on an empty disk answer with defaults and create neither file, unlike the reads above that
// repair an old or stale state file.
TEST_F(ThemeAppTest, NothingOnDiskMeansAutoGraphiteAndNoPackWithoutWriting) {
  const ThemeExperienceView x = app_->GetThemeExperience();
  EXPECT_EQ(x.themeMode, "auto");
  EXPECT_EQ(x.baseStyle, "graphite");
  EXPECT_EQ(x.effectiveStyle, "graphite");
  EXPECT_FALSE(x.activePack);
  EXPECT_FALSE(app_->GetActiveThemePack().pack);
  EXPECT_EQ(State(), "<none>");
  EXPECT_EQ(UserConfig(), "<none>");
}

TEST_F(ThemeAppTest, AnActiveOfficialPackIsReportedWithItsURLsAndStyle) {
  WriteUserConfig("[desktop]\ntheme_style = \"amber\"\n");
  ASSERT_FALSE(app_->ActivateThemePack("official-violet-starlight"));

  const ThemeActiveView v = app_->GetActiveThemePack();
  ASSERT_TRUE(v.pack);
  EXPECT_EQ(v.activeThemeId, "official-violet-starlight");
  EXPECT_EQ(v.pack->kind, "official");
  EXPECT_TRUE(v.pack->active);
  EXPECT_THAT(v.pack->backgroundUrl,
              ::testing::StartsWith("/__kestovan_theme_asset/official-violet-starlight/"));
  EXPECT_THAT(v.pack->previewUrl, ::testing::EndsWith("/preview.webp"));
  EXPECT_EQ(v.pack->descriptionKey,
            "settings.themes.official.official-violet-starlight.description");

  const ThemeExperienceView x = app_->GetThemeExperience();
  // The configured style stays amber while the pack is active; only effectiveStyle follows the
  // pack, so clearing the pack brings amber back.
  EXPECT_EQ(x.baseStyle, "amber");
  EXPECT_EQ(x.effectiveStyle, "nocturne");
  ASSERT_TRUE(x.activePack);
  EXPECT_EQ(x.activePack->id, "official-violet-starlight");
  const base::Json j = ToJson(x);
  EXPECT_EQ(j["activeThemeId"], "official-violet-starlight");
  EXPECT_EQ(j["activePack"]["kind"], "official");
}

// The second argument comes back as the view's active flag, the style of a user pack comes from
// its manifest, and an unknown id gives no view.
TEST_F(ThemeAppTest, TheViewOfOnePackByKind) {
  WritePack("alpha", "slate");
  auto base = app_->loadThemeViewLocked("carbon", false);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->kind, "base");
  auto user = app_->loadThemeViewLocked("alpha", true);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->kind, "user");
  EXPECT_EQ(user->baseStyle, "slate");
  EXPECT_TRUE(user->active);
  EXPECT_FALSE(app_->loadThemeViewLocked("missing", false));
}

TEST_F(ThemeAppTest, ConcurrentActivationsRunOneAtATimeAndEveryReadIsWhole) {
  // The two packs name different base styles, so a view mixing one pack's id with the other's
  // style would be noticed.
  WritePack("alpha", "slate");
  WritePack("beta", "amber");
  constexpr int kRounds = 30;
  // Set to true by any thread on a failure and not reset, then checked once all have been joined.
  std::atomic<bool> torn{false};
  auto activator = [&](const std::string& id) {
    for (int i = 0; i < kRounds; ++i) {
      if (app_->ActivateThemePack(id)) torn = true;
      const ThemeExperienceView x = app_->GetThemeExperience();
      // A pack read while the other activation runs is still one whole pack.
      const bool whole = x.activeThemeId.empty()
                             ? !x.activePack && x.effectiveStyle == x.baseStyle
                             : x.activePack && x.activePack->id == x.activeThemeId &&
                                   x.effectiveStyle == x.activePack->baseStyle;
      if (!whole) torn = true;
    }
  };
  std::thread a(activator, "alpha"), b(activator, "beta");
  // Each round sets a base style, which clears the pack, and then activates a pack again.
  std::thread c([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (app_->ActivateBaseStyle(i % 2 == 0 ? "carbon" : "nocturne")) torn = true;
      (void)app_->ActivateThemePack(i % 2 == 0 ? "alpha" : "beta");
    }
  });
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(torn);
  // Every thread's last change is a pack activation, so whichever runs last leaves alpha or beta
  // active.
  EXPECT_THAT(State(), ::testing::AnyOf(StateWith("alpha"), StateWith("beta")));
  const std::string style = config::LoadForEditWithoutCredentials(UserFile()).desktop.theme_style;
  EXPECT_THAT(style, ::testing::AnyOf("carbon", "nocturne"));
}

TEST_F(ThemeAppTest, TheOperationsAreBoundForThePage) {
  Bridge bridge;
  // The same origin is passed to each Dispatch below.
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // A superset check: the bridge also carries operations that have nothing to do with themes.
  EXPECT_THAT(bridge.Names(), ::testing::IsSupersetOf<std::vector<std::string>>(
                                  {"ActivateBaseStyle", "ActivateThemePack", "DisableThemePack",
                                   "GetActiveThemePack", "GetThemeExperience", "ListThemePacks",
                                   "ResetThemePack", "RestoreGraphiteAppearance"}));
  auto list = bridge.Dispatch("kestovan://app", R"({"op":"ListThemePacks","args":[]})");
  ASSERT_TRUE(list);
  auto parsed = base::ParseJson(*list);
  ASSERT_TRUE(parsed && parsed->is_array());
  // Six base styles and eight official packs; the store holds no user pack in this test.
  EXPECT_EQ(parsed->size(), 14u);
  EXPECT_EQ((*parsed)[0]["id"], "graphite");
  auto refused =
      bridge.Dispatch("kestovan://app", R"({"op":"ActivateThemePack","args":["amber"]})");
  // The operation's error reaches the page as a failed dispatch with its message unchanged.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            R"(base style "amber" is not a theme pack; use ActivateBaseStyle)");
  EXPECT_TRUE(bridge.Dispatch("kestovan://app", R"({"op":"ActivateBaseStyle","args":["amber"]})"));
}

}  // namespace
}  // namespace kestovan::desktop
