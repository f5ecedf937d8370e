// "setup" and "init", the front of the setup wizard (language menu and welcome box, then the
// provider manager over a staging session), the writer of the default configuration file, and
// the session picker of a bare resume request.
//
// Without a terminal "setup" only ever creates a missing file: the default writer re-checks the
// path under the file's edit lock, so two concurrent runs cannot both write it, and an existing
// file (or anything else at the path, a dangling link included) is never replaced. The wizard
// writes nothing itself: every change is staged in the session until the manager's save.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/cards.h"
#include "cli/cli_build.h"
#include "cli/console.h"
#include "cli/render.h"
#include "cli/select.h"
#include "cli/setup.h"
#include "cli/setup_session.h"
#include "cli/theme.h"
#include "config/config.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "paths/locations.h"
#include "session/list.h"

namespace kestovan::cli {

namespace {

constexpr size_t kPickerRows = 10;

std::string productWord() { return bold("kestovan"); }

// "write config: <cause>" on standard error.
int writeConfigFailure(std::ostream& err, std::string_view cause) {
  err << i18n::Current()->WriteConfigErr << ' ' << cause << '\n';
  err.flush();
  return 1;
}

}  // namespace

std::pair<std::string, std::string> resolveSetupTargets(const std::vector<std::string>& args) {
  std::string config_path = paths::UserConfigPath();
  if (config_path.empty()) config_path = "kestovan.toml";
  for (const std::string& arg : args) {
    config_path = (arg == "-l" || arg == "--local") ? std::string("kestovan.toml") : arg;
  }
  return {config_path, paths::UserCredentialsPath()};
}

int setupConfig(const std::vector<std::string>& args) {
  const auto [config_path, credentials_path] = resolveSetupTargets(args);
  const auto& msgs = *i18n::Current();
  struct stat st {};
  const bool exists = ::lstat(config_path.c_str(), &st) == 0;
  const bool interactive = isInteractive();
  if (exists && !interactive) {
    std::cerr << control::fillCatalogueText(msgs.NotOverwritingFmt, {config_path}) << '\n';
    std::cerr.flush();
    return 1;
  }
  if (interactive) {
    if (int rc = interactiveSetupWith(setupIO::Console(), config_path, credentials_path); rc != 0) {
      return rc;
    }
    // The wizard may have switched the interface language.
    std::cout << control::fillCatalogueText(i18n::Current()->TryHintFmt, {productWord()}) << '\n';
    std::cout.flush();
    return 0;
  }
  return writeDefaultConfig(config_path);
}

int initHint() {
  std::cout << i18n::Current()->InitHint << '\n';
  std::cout.flush();
  return 0;
}

int writeDefaultConfig(std::string_view path) {
  const auto& msgs = *i18n::Current();
  const std::string target(path);
  auto ctx = base::Background();
  auto lock = config::LockConfigFileEdits(ctx, target);
  if (!lock) return writeConfigFailure(std::cerr, lock.error().Message());
  // Examined again under the lock: another run may have written it meanwhile.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    std::cerr << control::fillCatalogueText(msgs.NotOverwritingFmt, {target}) << '\n';
    std::cerr.flush();
    return 1;
  }
  if (errno != ENOENT) {
    const int error_number = errno;
    return writeConfigFailure(std::cerr, "lstat " + target + ": " + std::strerror(error_number));
  }
  const config::Config defaults = config::Default();
  if (auto err = config::SaveTo(ctx, &defaults, target)) {
    return writeConfigFailure(std::cerr, err.Message());
  }
  std::cout << control::fillCatalogueText(msgs.WroteFileFmt, {displayPath(target)}) << '\n'
            << msgs.NextHint << '\n';
  std::cout.flush();
  return 0;
}

int interactiveSetupWith(setupIO& io, const std::string& config_path,
                         const std::string& credentials_path) {
  auto cfg = config::LoadForEditReadOnlyStrict(config_path);
  if (!cfg) return writeConfigFailure(*io.err, cfg.error().Message());
  const std::string file_language = cfg->language;
  std::unique_ptr<providerSetupSession> session =
      newProviderSetupSessionForPath(std::move(*cfg), config_path);

  auto code = selectLanguage(io);
  if (!code) {
    *io.err << '\n' << i18n::Current()->SetupCancelled << '\n';
    io.err->flush();
    return 1;
  }
  if (*code != file_language) session->setLanguage(*code);
  session->applyOrcaLumeOfficialDefaultPricing();
  session->resetOriginalProviders();
  i18n::DetectLanguage(*code);

  const auto& msgs = *i18n::Current();
  *io.out << '\n'
          << boxed({accent("◆") + " " +
                        control::fillCatalogueText(msgs.WelcomeTitleFmt, {productWord()}),
                    "", dim(msgs.NoConfigYet)})
          << '\n';
  io.out->flush();
  return runProviderSetupManager(io, *session, config_path, credentials_path);
}

base::Result<std::string> selectLanguage(setupIO& io) {
  std::vector<std::pair<menuItem, std::string>> options{{{"English", ""}, "en"},
                                                        {{"中文 (简体)", ""}, "zh"}};
  if (i18n::DetectLanguage("") == "zh") std::swap(options[0], options[1]);
  std::vector<menuItem> items;
  for (const auto& option : options) items.push_back(option.first);
  auto picked = io.selectOne("Language · 语言", items);
  if (!picked) return base::Fail(picked.error());
  if (*picked >= options.size()) return base::Fail(base::NewError("language menu: no such row"));
  return options[*picked].second;
}

std::pair<std::string, int> selectSessionToResumeIn(setupIO& io, std::string_view folder,
                                                    bool interactive) {
  const auto& msgs = *i18n::Current();
  auto sessions = session::ListSessions(folder);
  if (!sessions || sessions->empty()) {
    *io.err << msgs.NoSessionToResume << '\n';
    io.err->flush();
    return {"", 1};
  }
  if (!interactive) {
    *io.err << msgs.ResumeRequiresTTY << '\n';
    io.err->flush();
    return {"", 1};
  }
  const size_t rows = std::min(sessions->size(), kPickerRows);
  std::vector<menuItem> items;
  items.reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    const session::SessionInfo& s = (*sessions)[i];
    // The menu shows every row as one line with controls made visible.
    const std::string preview =
        s.Preview.empty() ? std::string("(no user message yet)") : s.Preview;
    items.push_back({base::FormatLocalTime(s.ModTime, "%m-%d %H:%M"),
                     fmt::format("{} turns · {}", s.Turns, preview)});
  }
  auto picked = io.selectOne(msgs.PickSessionLabel, items);
  if (!picked) {
    // A cancel says nothing; a menu that cannot run (no raw mode) says why.
    if (!base::Is(picked.error(), errSelectionCancelled())) {
      printErrorLine(*io.err, picked.error().Message());
    }
    return {"", 1};
  }
  if (*picked >= rows) return {"", 1};
  return {(*sessions)[*picked].Path, 0};
}

std::pair<std::string, int> selectSessionToResume(setupIO& io) {
  return selectSessionToResumeIn(io, resolveCLISessionDir(), isInteractive());
}

}  // namespace kestovan::cli
