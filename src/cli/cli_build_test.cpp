// Session lookup by query, the model of a command line and the permission mode of a built
// controller, over real session files and a real controller.
#include "cli/cli_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/run_flags.h"
#include "cli/session_testing.h"
#include "config/load/entry_testing.h"
#include "control/controller.h"
#include "session/list.h"
#include "session/meta.h"
#include "session/save.h"
#include "testsupport/temp_dir.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;

class CliBuildTest : public ::testing::Test {
 protected:
  // A saved one-turn session named after model in the test folder, with a custom title.
  std::string Seed(const std::string& model, const std::string& user_text,
                   const std::string& title = "") {
    std::string path = testing::seedOneTurnSession(folder(), model, user_text, "ok", model);
    if (!title.empty()) {
      EXPECT_FALSE(session::RenameSession(path, title));
    }
    return path;
  }
  std::string folder() const { return dir_ / "sessions"; }

  testsupport::TempDir dir_{"kestovan-cli-build-"};
};

TEST_F(CliBuildTest, SessionQueries) {
  const std::string fixer = Seed("m1", "fix the parser", "Parser work");
  const std::string other = Seed("m2", "write docs for the Parser");
  const std::string third = Seed("m3", "unrelated");
  const std::string fixer_id = session::BranchID(fixer);
  std::ofstream(dir_ / "loose.jsonl") << "";

  const struct {
    std::string query;
    std::string want;  // "" with an error: the error's text
    std::string error;
  } cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {std::string(kResumePickerSentinel), "", ""},
      {fixer_id, fixer, ""},
      {"  " + fs::path(other).filename().string() + " ", other, ""},
      {third, third, ""},
      {"UNRELATED", third, ""},  // the preview, any case
      {"parser work", fixer, ""},
      {"parser", "", "session query \"parser\" is ambiguous (2 matches)"},
      {"nothing like it", "", "no session matches \"nothing like it\""},
      {dir_ / "loose.jsonl", dir_ / "loose.jsonl", ""},  // an existing file, outside the folder
  };
  for (const auto& c : cases) {
    auto got = resolveSessionQuery(folder(), c.query);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << c.query << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.query;
    }
  }

  // An exact id match wins over a session whose title merely contains the id.
  const std::string titled = Seed("m4", "more", "follow-up of " + fixer_id);
  auto exact = resolveSessionQuery(folder(), fixer_id);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, fixer);
  (void)titled;

  // A folder path is a query, not a file; a folder that cannot be listed fails.
  std::ofstream(dir_ / "not-a-folder") << "x";
  auto listing = resolveSessionQuery(dir_ / "not-a-folder", "abc");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().Message().rfind("list sessions: ", 0), 0u) << listing.error().Message();
}

TEST_F(CliBuildTest, ModelForCommandLine) {
  config::Config cfg;
  auto keyed = config::testing::Entry("local", "https://api.example.com/v1", {"m1", "m2"});
  keyed.resolved_api_key = "sk-test";
  auto keyless =
      config::testing::Entry("remote", "https://api.example.com/v1", {"r1"}, "REMOTE_API_KEY");
  cfg.providers = {keyed, keyless};
  cfg.default_model = "local/m2";

  auto named = resolveModelForCLI(" local/m1 ", &cfg);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->ref, "local/m1");
  EXPECT_FALSE(named->fallback);

  auto missing_key = resolveModelForCLI("remote/r1", &cfg);
  ASSERT_FALSE(missing_key);
  EXPECT_EQ(missing_key.error().Message(), "provider \"remote/r1\" requires REMOTE_API_KEY");

  auto unknown = resolveModelForCLI("gone/x", &cfg);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown model \"gone/x\"");

  auto blank = resolveModelForCLI("  ", &cfg);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->ref, "local/m2");
  EXPECT_FALSE(blank->fallback);

  // An unusable default falls back to a usable provider's model.
  cfg.default_model = "remote/r1";
  auto fallback = resolveModelForCLI("", &cfg);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->ref.rfind("local/", 0), 0u) << fallback->ref;
  EXPECT_TRUE(fallback->fallback);
}

TEST_F(CliBuildTest, PermissionModeOfABuiltController) {
  applyPermissionMode(nullptr, "yolo", true);  // nothing without a controller
  control::Parts parts;
  parts.SessionDir = folder();
  auto ctl = control::New(std::move(parts));
  for (const auto& [word, plan] : std::vector<std::pair<std::string, bool>>{
           {"plan", true}, {"dontAsk", false}, {"auto", false}}) {
    auto mode = parsePermissionMode(word);
    ASSERT_TRUE(mode);
    applyPermissionMode(ctl.get(), mode->mode, mode->plan);
    EXPECT_EQ(ctl->PlanMode(), plan) << word;
    EXPECT_EQ(ctl->ToolApprovalMode(), mode->mode) << word;
  }
  ctl->Close();
}

}  // namespace
}  // namespace kestovan::cli
