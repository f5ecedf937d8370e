// Detection and resolution of prompt references over the controller's collaborators: the
// workspace root, the MCP manager (connected servers, resource reads), the memory set (the
// instruction documents already loaded) and the outside-folder registry.
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "control/controller.h"
#include "control/images.h"
#include "control/refread.h"
#include "control/refs.h"
#include "control/submit.h"
#include "control/turnseams.h"
#include "instruction/instruction.h"
#include "memory/set.h"
#include "paths/paths.h"

namespace kestovan::control {

namespace {

constexpr std::string_view kRefImageNote =
    "; sent as direct model image input only when the selected model supports vision. Text-only "
    "models can still use an available OCR/image/vision tool with this local path; image bytes "
    "are not inlined into prompt text.]";

std::string refWarning(const ref& r, std::string_view text) {
  return "@" + r.raw + " \u2014 " + std::string(text);
}

std::string refAttr(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + std::string(value) + "\"";
}

bool refPathExists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

class promptReferences final : public referenceResolver {
 public:
  promptReferences(std::string workspaceRoot, std::shared_ptr<mcpManager> mcp,
                   std::shared_ptr<memoryManager> memory,
                   std::shared_ptr<externalFolderRegistry> external)
      : root_(std::move(workspaceRoot)),
        mcp_(std::move(mcp)),
        memory_(std::move(memory)),
        external_(std::move(external)) {}

  refsResolution resolveRefs(const base::Context& ctx, std::string_view text) override {
    return resolve(ctx, text, false);
  }
  refsResolution resolveScopedRefs(const base::Context& ctx, std::string_view text) override {
    return resolve(ctx, text, true);
  }
  std::optional<std::string> fileRefLine(std::string_view line) override {
    return FileRefLine(line);
  }
  std::optional<std::string> slashPathLineRef(std::string_view line) override {
    return SlashPathLineRef(line, root_);
  }
  bool slashPathLikeLine(std::string_view line) override { return SlashPathLikeLine(line); }
  bool hasRefs(std::string_view text) override { return !detect(text, false).empty(); }
  std::vector<ref> detectRefs(std::string_view text) override { return detect(text, false); }
  std::string refRoot(const ref& r) override { return r.baseDir.empty() ? root_ : r.baseDir; }

 private:
  std::vector<ref> detect(std::string_view text, bool scoped) {
    if (text.find('@') == std::string_view::npos) return {};
    const std::vector<std::string> servers =
        mcp_ ? mcp_->serverNames() : std::vector<std::string>{};
    // A reading of a token counts as a name when it is a file or folder reference to an entry
    // that exists; a resource token keeps the plain reading.
    auto names = [&](std::string_view candidate) {
      auto r = detectOne(std::string(candidate), servers, scoped);
      return r && r->kind != refKind::refResource &&
             (r->baseDir.empty() || refPathExists(paths::Join({r->baseDir, r->path})));
    };
    const std::vector<std::string> tokens = parseRefTokens(text, names);
    std::vector<ref> out;
    for (const std::string& token : tokens) {
      if (auto r = detectOne(token, servers, scoped)) out.push_back(std::move(*r));
    }
    return out;
  }

  std::optional<ref> detectOne(const std::string& token, const std::vector<std::string>& servers,
                               bool scoped) {
    if (const size_t colon = token.find(':');
        colon != std::string::npos && colon > 0 && colon + 1 < token.size()) {
      const std::string server = token.substr(0, colon);
      if (std::find(servers.begin(), servers.end(), server) != servers.end()) {
        return ref{.kind = refKind::refResource,
                   .server = server,
                   .uri = token.substr(colon + 1),
                   .raw = token};
      }
    }
    if (external_) {
      if (auto m = external_->externalFolderRef(token)) {
        std::string display = m->sub == "." ? m->folder : paths::Join({m->folder, m->sub});
        std::replace(display.begin(), display.end(), '\\', '/');
        return ref{.kind = refKind::refFile,
                   .path = m->sub,
                   .baseDir = m->folder,
                   .displayPath = std::move(display),
                   .raw = token};
      }
    }
    if (!root_.empty()) {
      auto rel = workspaceRefPath(token, root_);
      if (!rel) return std::nullopt;
      const bool image = isAttachmentRef(*rel) && isImageAttachmentRef(*rel);
      return ref{.kind = image ? refKind::refImage : refKind::refFile, .path = *rel, .raw = token};
    }
    if (scoped) return std::nullopt;
    return classifyRef(token, refPathExists);
  }

  refsResolution resolve(const base::Context& ctx, std::string_view text, bool scoped) {
    refsResolution out;
    const std::vector<ref> refs = detect(text, scoped);
    if (refs.empty()) return out;
    const std::shared_ptr<const memory::Set> set = memory_ ? memory_->currentSet() : nullptr;
    std::set<std::string> loadedPaths;
    std::set<std::string> loadedBodies;
    if (set) {
      for (const instruction::Document& d : set->Docs) {
        loadedPaths.insert(cleanAbsPath(d.Path));
        loadedBodies.insert(d.Body);
      }
    }
    for (const ref& r : refs) {
      switch (r.kind) {
        case refKind::refResource: {
          auto got = mcp_ ? mcp_->readResource(ctx, r.server, r.uri)
                          : base::Result<std::string>(base::Fail(ErrNoMCPServersConnected));
          if (!got) {
            out.warnings.push_back(refWarning(r, got.error().Message()));
            break;
          }
          appendRefBlock(out.block, "resource", refAttr("ref", "@" + r.raw), *got);
          break;
        }
        case refKind::refFile: {
          const std::string root = r.baseDir.empty() ? root_ : r.baseDir;
          auto got = readFileRef(ctx, r.path, root);
          if (!got) {
            out.warnings.push_back(refWarning(r, got.error().Message()));
            break;
          }
          const std::string& shown = r.displayPath.empty() ? r.path : r.displayPath;
          std::vector<instruction::Diagnostic> diags;
          const std::string instructions =
              pathInstructions(r, set.get(), loadedPaths, loadedBodies, diags);
          if (!instructions.empty()) {
            appendRefBlock(out.block, "path-instructions",
                           refAttr("target", base::EscapeHTML(shown)), instructions);
          }
          for (const instruction::Diagnostic& d : diags) {
            out.warnings.push_back(refWarning(r, d.Message));
          }
          appendRefBlock(out.block, got->isDir ? "dir" : "file", refAttr("path", shown), got->text);
          break;
        }
        case refKind::refImage:
          appendRefBlock(out.block, "image", refAttr("path", r.path),
                         "[image attachment available at @" + r.path + std::string(kRefImageNote));
          break;
      }
    }
    return out;
  }

  // The instruction documents a referenced workspace path brings that the session (or an
  // earlier reference of this prompt) has not loaded, rendered; their diagnostics in diags.
  std::string pathInstructions(const ref& r, const memory::Set* set,
                               std::set<std::string>& loadedPaths,
                               std::set<std::string>& loadedBodies,
                               std::vector<instruction::Diagnostic>& diags) {
    if (set == nullptr || base::TrimSpace(root_).empty() || !r.baseDir.empty()) return "";
    const absRef confined = resolveAbsRef(r.path, root_);
    if (!confined.confined || cleanAbsPath(confined.root) != cleanAbsPath(root_)) return "";
    struct stat st {};
    const bool folder = ::stat(confined.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string target = folder ? confined.path : paths::Dir(confined.path);
    instruction::Resolution res = instruction::Resolve(confined.root, target, set->UserDir);
    diags = std::move(res.Diagnostics);
    std::vector<instruction::Document> taken;
    for (instruction::Document& d : res.Documents) {
      const std::string key = cleanAbsPath(d.Path);
      if (loadedPaths.count(key) > 0 || loadedBodies.count(d.Body) > 0) continue;
      loadedPaths.insert(key);
      loadedBodies.insert(d.Body);
      taken.push_back(std::move(d));
    }
    return instruction::Block(taken);
  }

  const std::string root_;
  const std::shared_ptr<mcpManager> mcp_;
  const std::shared_ptr<memoryManager> memory_;
  const std::shared_ptr<externalFolderRegistry> external_;
};

}  // namespace

std::optional<std::string> SlashPathLineRef(std::string_view line, std::string_view workspaceRoot) {
  auto token = leadingSlashPathToken(line);
  if (!token) return std::nullopt;
  for (const std::string& c : pathTokenCandidates(*token)) {
    if (fileRefExists(c, workspaceRoot)) return "@" + c;
  }
  return std::nullopt;
}

namespace {

class promptImages final : public inputImageSource {
 public:
  promptImages(std::shared_ptr<referenceResolver> refs, std::function<bool()> enabled)
      : refs_(std::move(refs)), enabled_(std::move(enabled)) {}

  std::vector<std::string> inputImages(std::string_view text) override {
    if (!refs_ || !enabled_ || !enabled_()) return {};
    std::vector<std::string> out;
    for (const ref& r : refs_->detectRefs(text)) {
      // A reference that is no readable image simply adds none; its text block still comes.
      if (auto url = visionRefImageDataURL(refs_->refRoot(r), r)) out.push_back(std::move(*url));
    }
    return out;
  }

 private:
  const std::shared_ptr<referenceResolver> refs_;
  const std::function<bool()> enabled_;
};

}  // namespace

base::Result<std::string> visionRefImageDataURL(std::string_view root, const ref& r) {
  switch (r.kind) {
    case refKind::refFile:
      return visionFileImageDataURL(r.path, root);
    case refKind::refImage:
      return visionImageDataURL(root, r.path);
    case refKind::refResource:
      break;
  }
  return base::Fail(base::NewError("reference is not an image"));
}

std::shared_ptr<inputImageSource> newPromptImages(std::shared_ptr<referenceResolver> refs,
                                                  std::function<bool()> enabled) {
  return std::make_shared<promptImages>(std::move(refs), std::move(enabled));
}

std::shared_ptr<referenceResolver> newPromptReferences(
    std::string workspaceRoot, std::shared_ptr<mcpManager> mcp,
    std::shared_ptr<memoryManager> memory, std::shared_ptr<externalFolderRegistry> external) {
  return std::make_shared<promptReferences>(std::move(workspaceRoot), std::move(mcp),
                                            std::move(memory), std::move(external));
}

bool Controller::HasRefs(std::string_view text) { return refs_->hasRefs(text); }

refsResolution Controller::ResolveRefs(const base::Context& ctx, std::string_view text) {
  return refs_->resolveRefs(ctx, text);
}

refsResolution Controller::ResolveScopedRefs(const base::Context& ctx, std::string_view text) {
  return refs_->resolveScopedRefs(ctx, text);
}

}  // namespace kestovan::control
