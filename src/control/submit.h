// The submit pipeline's view of its neighbours: reference resolution and the line tests that
// turn a slash line into a reference turn, the session lifecycle and history commands, and the
// management commands. Each is a small interface with a neutral form the controller uses when
// runtime assembly hands it none: no references, "session commands are unavailable", nothing
// handled. The pipeline itself lives on the controller (submit.cpp, shellturn.cpp).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "checkpoint/checkpoint.h"
#include "control/refs.h"

namespace kestovan::control {

// ---- References in prompts --------------------------------------------------------------------

// What resolving the "@" references of a text gives: the context block ("" for none) and the
// warnings to show, in order.
struct refsResolution {
  std::string block;
  std::vector<std::string> warnings;
};

class referenceResolver {
 public:
  virtual ~referenceResolver() = default;
  virtual refsResolution resolveRefs(const base::Context& ctx, std::string_view text) = 0;
  // The same confined to the workspace (front ends without a local user).
  virtual refsResolution resolveScopedRefs(const base::Context& ctx, std::string_view text) = 0;
  // The "@" reference when the whole (trimmed) line names an existing file.
  virtual std::optional<std::string> fileRefLine(std::string_view line) = 0;
  // The "@" reference when the leading slash word is an existing workspace file.
  virtual std::optional<std::string> slashPathLineRef(std::string_view line) = 0;
  // Whether the leading slash word looks like a path rather than a command.
  virtual bool slashPathLikeLine(std::string_view line) = 0;
  // Whether the text holds a reference that unscoped detection accepts.
  virtual bool hasRefs(std::string_view text) = 0;
  // The references unscoped detection finds, in token order (the images of a prompt).
  virtual std::vector<ref> detectRefs(std::string_view text) = 0;
  // The root a file or image reference is read under: its outside folder, else the workspace.
  virtual std::string refRoot(const ref& r) = 0;
};

class noReferences final : public referenceResolver {
 public:
  refsResolution resolveRefs(const base::Context&, std::string_view) override { return {}; }
  refsResolution resolveScopedRefs(const base::Context&, std::string_view) override { return {}; }
  std::optional<std::string> fileRefLine(std::string_view) override { return std::nullopt; }
  std::optional<std::string> slashPathLineRef(std::string_view) override { return std::nullopt; }
  bool slashPathLikeLine(std::string_view) override { return false; }
  bool hasRefs(std::string_view) override { return false; }
  std::vector<ref> detectRefs(std::string_view) override { return {}; }
  std::string refRoot(const ref& r) override { return r.baseDir; }
};

class mcpManager;
class memoryManager;
class externalFolderRegistry;
// The controller's own reference resolver: "@" tokens detected against the workspace root (a
// controller without one reads the file system unscoped), connected MCP servers and registered
// outside folders; files, folders and PDFs read through refread.h, resources through the MCP
// manager, and the instruction files a referenced path brings that the memory set lacks.
std::shared_ptr<referenceResolver> newPromptReferences(
    std::string workspaceRoot, std::shared_ptr<mcpManager> mcp,
    std::shared_ptr<memoryManager> memory, std::shared_ptr<externalFolderRegistry> external);

class inputImageSource;
// The images a prompt refers to, as data URLs for the model, when enabled() holds (the session's
// model takes images): every file or image reference refs detects that reads as an image of at
// most 10 MB, shrunk for vision; anything else adds no image, silently.
std::shared_ptr<inputImageSource> newPromptImages(std::shared_ptr<referenceResolver> refs,
                                                  std::function<bool()> enabled);
// The data URL of one reference read under root: a file reference through the root's confined
// handle, an image attachment as an attachment; any other kind fails ("reference is not an
// image").
base::Result<std::string> visionRefImageDataURL(std::string_view root, const ref& r);

// A line that starts, after trimming, with "//" or "/*": a code comment, not a command.
bool SlashCodeCommentLine(std::string_view line);

// ---- Lifecycle and history commands -----------------------------------------------------------

enum class RewindScope : int { kCode = 0, kConversation = 1, kBoth = 2 };

// "/branch" arguments: the branch name and, when given, the turn (counted from 1) to fork after.
struct branchTarget {
  std::string name;
  std::optional<int64_t> turn;
};

// "/rewind" arguments resolved against the checkpoint list.
struct rewindTarget {
  int64_t turn = 0;
  RewindScope scope = RewindScope::kBoth;
};

inline constexpr std::string_view kSessionCommandsUnavailable = "session commands are unavailable";

class sessionCommands {
 public:
  virtual ~sessionCommands() = default;
  // Summarises the conversation, with focus ("" for none) steering the summary.
  virtual base::Error compact(const base::Context& ctx, std::string_view focus) = 0;
  virtual base::Error newSession(const base::Context& ctx) = 0;
  virtual base::Error clearSession(const base::Context& ctx) = 0;
  virtual std::string branchTreeText() = 0;
  virtual base::Result<branchTarget> parseBranchTarget(std::string_view arg) = 0;
  // Forks the conversation at turn (counted from 0) under name and switches to the fork.
  virtual base::Error fork(int64_t turn, std::string_view name) = 0;
  // Branches the whole conversation under name.
  virtual base::Error branch(std::string_view name) = 0;
  virtual base::Error switchBranch(std::string_view target) = 0;
  virtual base::Result<rewindTarget> parseRewind(std::string_view arg,
                                                 const std::vector<checkpoint::Meta>& list) = 0;
  virtual base::Error rewind(int64_t turn, RewindScope scope) = 0;
};

class noSessionCommands final : public sessionCommands {
 public:
  base::Error compact(const base::Context&, std::string_view) override { return unavailable(); }
  base::Error newSession(const base::Context&) override { return unavailable(); }
  base::Error clearSession(const base::Context&) override { return unavailable(); }
  std::string branchTreeText() override { return {}; }
  // Parsing needs no session: the real parsers (branchtree.h).
  base::Result<branchTarget> parseBranchTarget(std::string_view arg) override;
  base::Error fork(int64_t, std::string_view) override { return unavailable(); }
  base::Error branch(std::string_view) override { return unavailable(); }
  base::Error switchBranch(std::string_view) override { return unavailable(); }
  base::Result<rewindTarget> parseRewind(std::string_view arg,
                                         const std::vector<checkpoint::Meta>& list) override;
  base::Error rewind(int64_t, RewindScope) override { return unavailable(); }

 private:
  static base::Error unavailable() {
    return base::NewError(std::string(kSessionCommandsUnavailable));
  }
};

// ---- Management commands ----------------------------------------------------------------------

// Answers "/mcp", "/hooks", "/model", "/skill(s)", "/memory", "/plugin(s)", "/migrate",
// "/migration", "/provider" and "/reload-cmd" with notices.
class managementCommands {
 public:
  virtual ~managementCommands() = default;
  // Whether the trimmed line was a management command (and was answered).
  virtual bool managementNotice(std::string_view trimmed) = 0;
};

class noManagementCommands final : public managementCommands {
 public:
  bool managementNotice(std::string_view) override { return false; }
};

// ---- Texts ------------------------------------------------------------------------------------

// A catalogue text (i18n) with its placeholders %s, %v, %d and %q (quoted with escapes) filled by
// args in order.
std::string fillCatalogueText(std::string_view text, std::initializer_list<std::string_view> args);

// White-space runs collapsed to single blanks; more than 160 characters cut to 160 and "...".
std::string ShortGoalForNotice(std::string_view text);

}  // namespace kestovan::control
