// The conflict-safe commit of a provider setup session, and the "Save and exit" flow around it.
//
// The commit never writes the session's working copy. Under the file's edit lock it reads the
// file (first snapshot), loads it afresh, replays the recorded operations onto that copy (each
// checking first that what it changes still holds what the session saw), reads the file again
// (second snapshot) and writes the fresh copy only when both snapshots agree: writers that take
// the lock are serialised by it, writers that ignore it are caught by the snapshots. The lock is
// held only for that reload, replay and save, never while the menus are open.
#include <cerrno>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "cli/console.h"
#include "cli/render.h"
#include "cli/setup.h"
#include "cli/setup_session.h"
#include "config/credentials/credentials.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "config/editlock.h"
#include "config/inspect.h"
#include "config/load/load_edit.h"
#include "config/load/resolve.h"
#include "control/submit.h"
#include "fileutil/atomic.h"
#include "i18n/i18n.h"

namespace kestovan::cli {

namespace {

// Applies a setup session's recorded operations to a newly loaded configuration and wraps that in
// a question and a report on the console. saveProviderSetupSession asks, runs the commit and only
// then stores the keys. The commit hands its fresh copy to replayOperations, which checks each
// operation against that copy before applying it. The operations share the copy, so a later one
// sees what earlier ones did. A mismatch becomes a providerSetupConflictError naming the differing
// field, which the save flow shows to the user, and an error during replay ends the commit with
// nothing written.
base::Error conflict(std::string field) {
  return base::MakeError<providerSetupConflictError>(std::move(field));
}

// The two optional tables encode the kind of change: both set is an edit, only the after table an
// addition, only the before table a removal.
base::Error replayProvider(const providerSetupOperation& op, config::Config& fresh) {
  const config::ProviderEntry* current = config::Provider(&fresh, op.providerName);
  // An edit or removal needs the table to be as the session saw it, and an addition needs the name
  // to be free. If the session adds "n" and the file has gained its own "n", the result is the
  // conflict provider "n".
  if (op.beforeProvider) {
    if (current == nullptr || !config::ProviderEntriesConfigEqual(*current, *op.beforeProvider)) {
      return conflict("provider " + base::Quote(op.providerName));
    }
  } else if (current != nullptr) {
    return conflict("provider " + base::Quote(op.providerName));
  }
  if (op.afterProvider) {
    if (base::Error err = config::UpsertProviderPreservingRuntime(fresh, *op.afterProvider)) {
      return base::Errorf("replay provider {}: {}", base::Quote(op.providerName), err);
    }
  } else if (base::Error err = config::RemoveProvider(fresh, op.providerName)) {
    return base::Errorf("replay remove provider {}: {}", base::Quote(op.providerName), err);
  }
  return {};
}

base::Error replayAccessDeclared(const providerSetupOperation& op, config::Config& fresh,
                                 bool& declares_access, const config::StringList& declared) {
  // The operation stands for a list the session found undeclared, so a declaration in the file is
  // a conflict. The flag is set below for the rest of the replay, where a second such operation
  // would conflict as well.
  if (declares_access) return conflict("desktop.provider_access");
  providerSetupFillAccess(fresh, op.projectScoped, declared);
  declares_access = true;
  return {};
}

base::Error replayAccessMember(const providerSetupOperation& op, config::Config& fresh) {
  config::StringList list = fresh.desktop.provider_access.value_or(config::StringList{});
  // Only this one name is compared, so changes to other members survive. If the session removes
  // "p2" and the file's list has shrunk to "p1" alone, beforeBool is true but the name is absent,
  // which is a conflict.
  if (providerSetupAccessContains(list, op.accessName) != op.beforeBool) {
    return conflict("desktop.provider_access[" + base::Quote(op.accessName) + "]");
  }
  if (op.afterBool) {
    list.push_back(op.accessName);
  } else {
    const std::string_view name = base::TrimSpace(op.accessName);
    // Both sides are trimmed, so an entry such as " p2 " goes along with "p2", and repeats go too.
    std::erase_if(list, [&](const std::string& item) { return base::TrimSpace(item) == name; });
  }
  fresh.desktop.provider_access = std::move(list);
  return {};
}

}  // namespace

base::Error providerSetupSession::replayOperations(config::Config& fresh, bool& declares_access,
                                                   const config::StringList& declared) const {
  using Kind = providerSetupOperationKind;
  for (const providerSetupOperation& op : operations) {
    base::Error err;
    switch (op.kind) {
      case Kind::opProvider:
        err = replayProvider(op, fresh);
        break;
      case Kind::opDefaultModel:
        // The comparison is with the copy as earlier operations left it: changes from a to b and
        // from b to c replay only in that order.
        if (fresh.default_model != op.beforeString) return conflict("default_model");
        if (base::Error e = config::SetDefaultModel(fresh, op.afterString)) {
          err = base::Errorf("replay default_model: {}", e);
        }
        break;
      case Kind::opLanguage:
        if (fresh.language != op.beforeString) return conflict("language");
        fresh.language = op.afterString;
        break;
      case Kind::opAccessDeclared:
        err = replayAccessDeclared(op, fresh, declares_access, declared);
        break;
      case Kind::opAccessMember:
        err = replayAccessMember(op, fresh);
        break;
      default:
        // An unknown kind fails the commit, because skipping it would save only part of the
        // session.
        err = base::NewError(
            fmt::format("unknown provider setup operation {}", static_cast<unsigned>(op.kind)));
    }
    // The copy may be half changed at this point, so a caller must discard it after an error.
    if (err) return err;
  }
  return {};
}

base::Result<providerSetupFileSnapshot> readProviderSetupFileSnapshot(std::string_view path) {
  // The file a save would replace: while the edit lock holds the path, the pinned one.
  auto resolved = config::resolveConfigReadPath(path);
  if (!resolved) return base::Fail(resolved.error());
  auto bytes = fileutil::ReadFile(*resolved);
  if (!bytes) {
    // A missing file is a valid snapshot, which lets a first save create the file. Other read
    // errors are failures.
    if (base::ErrnoOf(bytes.error()) == ENOENT) return providerSetupFileSnapshot{};
    return base::Fail(bytes.error());
  }
  return providerSetupFileSnapshot{true, std::move(*bytes)};
}

base::Result<bool> commitProviderSetupSession(const providerSetupSession& session,
                                              std::string_view path) {
  return commitProviderSetupSessionWith(session, path, {});
}

base::Result<bool> commitProviderSetupSessionWith(const providerSetupSession& session,
                                                  std::string_view path,
                                                  const providerSetupCommitHooks& hooks) {
  // False means there was nothing to write. It is returned before locking, so a session that holds
  // only keys does not touch the configuration file.
  if (session.operations.empty()) return false;
  const base::Context& ctx = base::Background();
  auto lock = config::LockConfigFileEdits(ctx, path);
  if (!lock) return base::Fail(lock.error());
  // This reading must come before the load. Taken after it, a write landing in between would be in
  // both snapshots but not in the loaded copy, and the save would overwrite it.
  auto first = readProviderSetupFileSnapshot(path);
  if (!first) return base::Fail(first.error());
  auto declarations = config::InspectConfigFileDeclarations(path);
  if (!declarations) return base::Fail(declarations.error());
  auto fresh = config::LoadForEditReadOnlyStrict(path);
  if (!fresh) return base::Fail(fresh.error());
  bool declares_access = declarations->declares_provider_access;
  if (base::Error err =
          session.replayOperations(*fresh, declares_access, declarations->provider_names)) {
    return base::Fail(err);
  }
  // The hook runs at the last point where an outside write is still noticed by the comparison
  // below.
  if (hooks.beforeSecondSnapshot) hooks.beforeSecondSnapshot();
  auto second = readProviderSetupFileSnapshot(path);
  if (!second) return base::Fail(second.error());
  if (*first != *second) return base::Fail(conflict("configuration file"));
  if (base::Error err = config::SaveTo(ctx, &*fresh, path)) return base::Fail(err);
  return true;
}

int saveProviderSetupSession(setupIO& io, providerSetupSession& session,
                             std::string_view config_path, std::string_view credentials_path) {
  const auto texts = i18n::Current();
  std::ostream& out = *io.out;
  std::ostream& err = *io.err;
  out << "\n" << texts->SetupSummaryTitle << "\n";
  for (const std::string& line : session.summary()) out << "  " << line << "\n";
  // An empty answer saves; the end of input is no answer, so it declines.
  const auto answer = askLine(*io.in, out, texts->SetupConfirmSave, "Y/n");
  if (!answer) {
    out << "\n";
    return 2;
  }
  // The whole answer is compared, so "NO" declines while "nope" saves. Declining leaves the staged
  // operations in the session.
  const std::string lowered = base::ToLowerASCII(*answer);
  if (lowered == "n" || lowered == "no") return 2;

  auto saved = commitProviderSetupSession(session, config_path);
  // Returning on failure keeps the new keys from being stored beside a configuration that was not
  // saved.
  if (!saved) {
    if (const auto* c = base::As<providerSetupConflictError>(saved.error())) {
      err << control::fillCatalogueText(texts->SetupConcurrentChangeFmt, {c->field()}) << "\n";
    } else {
      err << texts->WriteConfigErr << " " << saved.error().Message() << "\n";
    }
    return 1;
  }
  // A false result is still a success: no file is reported, and the flow goes on to the keys.
  if (*saved) {
    out << "\n"
        << green("✓") << " "
        << control::fillCatalogueText(texts->WroteFileFmt, {displayPath(config_path)}) << "\n";
  }
  // This is a second, separate write: if it fails the result is 1, but the configuration saved
  // above stays.
  if (const std::vector<std::string> lines = session.credentialLines(); !lines.empty()) {
    auto stored = config::StoreCredentialLines(base::Background(), lines);
    if (!stored) {
      err << texts->WriteEnvErr << " " << stored.error().Message() << "\n";
      return 1;
    }
    const std::string shown = stored->empty() ? std::string(credentials_path) : *stored;
    out << green("✓") << " "
        << control::fillCatalogueText(texts->WroteFileFmt, {displayPath(shown)}) << "\n";
  }
  out << "\n" << accent("◆") << " " << texts->SetupComplete << "\n";
  return 0;
}

}  // namespace kestovan::cli
