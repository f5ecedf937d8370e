#include "remote/protocol/buildid.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/unicode.h"
#include "remote/protocol/build_record.h"  // generated at build time, included here only
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {

namespace {

inline constexpr std::string_view kDirtySuffix = "+dirty";
inline constexpr std::string_view kSchemaHashPrefix = "sha256:";

// 40 characters from 0-9 and a-f, optionally followed by "+dirty"; nothing else.
bool validSourceRevision(std::string_view s) {
  if (s.size() == 40 + kDirtySuffix.size() && s.ends_with(kDirtySuffix)) {
    s.remove_suffix(kDirtySuffix.size());
  }
  return validLowerHex(s, 40);
}

// "sha256:" followed by exactly 64 characters from 0-9 and a-f.
bool validSchemaHash(std::string_view s) {
  if (!s.starts_with(kSchemaHashPrefix)) return false;
  s.remove_prefix(kSchemaHashPrefix.size());
  return validLowerHex(s, 64);
}

}  // namespace

base::Error BuildID::Validate() const {
  if (isBlank(ProductVersion)) return validationError("productVersion is required");
  if (!validSourceRevision(SourceRevision)) {
    return validationError(
        "sourceRevision must be a full lowercase commit hash with an optional +dirty suffix");
  }
  if (isBlank(ProtocolVersion)) return validationError("protocolVersion is required");
  if (!validSchemaHash(SchemaHash)) {
    return validationError("schemaHash must be sha256 followed by 64 lowercase hex characters");
  }
  return {};
}

const Record& BuildID::Schema() {
  static const Record r = Record::Of<BuildID>(
      "BuildID", {
                     Field(&BuildID::ProductVersion, "ProductVersion", "productVersion"),
                     Field(&BuildID::SourceRevision, "SourceRevision", "sourceRevision"),
                     Field(&BuildID::ProtocolVersion, "ProtocolVersion", "protocolVersion"),
                     Field(&BuildID::SchemaHash, "SchemaHash", "schemaHash"),
                 });
  return r;
}

std::pair<BuildID, base::Error> NewBuildID(std::string_view product_version,
                                           std::string_view source_revision) {
  BuildID id;
  id.ProductVersion = std::string(base::TrimUnicodeSpace(product_version));
  id.SourceRevision = std::string(base::TrimUnicodeSpace(source_revision));
  id.ProtocolVersion = std::string(kProtocolVersion);
  id.SchemaHash = std::string(kSchemaHash);
  base::Error err = id.Validate();
  return {std::move(id), std::move(err)};
}

BuildID currentBuildIDFrom(std::string_view product_version, std::string_view builtin_revision,
                           const std::vector<BuildSetting>& build_record) {
  std::string revision(40, '0');
  bool modified = false;
  const std::string builtin(base::TrimUnicodeSpace(builtin_revision));
  if (validSourceRevision(builtin)) {
    // A release build names its revision; the toolchain's record is not consulted.
    revision = builtin;
  } else {
    for (const BuildSetting& setting : build_record) {
      if (setting.Key == "vcs.modified") {
        modified = setting.Value == "true";
      } else if (setting.Key == "vcs.revision") {
        std::string candidate = base::LowerTrimmed(setting.Value);
        if (validSourceRevision(candidate)) revision = std::move(candidate);
      }
    }
  }
  if (modified && !revision.ends_with(kDirtySuffix)) revision += kDirtySuffix;
  auto [id, err] = NewBuildID(product_version, revision);
  if (err) return NewBuildID("dev", revision).first;
  return id;
}

BuildID CurrentBuildID(std::string_view product_version) {
  static const std::vector<BuildSetting> record = {
      {"vcs.revision", std::string(buildrecord::kVcsRevision)},
      {"vcs.modified", std::string(buildrecord::kVcsModified)},
  };
  return currentBuildIDFrom(product_version, buildrecord::kBuiltinRevision, record);
}

base::Error CompareBuildID(const BuildID& expected, const BuildID& actual) {
  if (base::Error err = expected.Validate()) return base::Errorf("expected build ID: {}", err);
  if (base::Error err = actual.Validate()) return base::Errorf("actual build ID: {}", err);
  const std::pair<std::string_view, std::string BuildID::*> fields[] = {
      {"productVersion", &BuildID::ProductVersion},
      {"sourceRevision", &BuildID::SourceRevision},
      {"protocolVersion", &BuildID::ProtocolVersion},
      {"schemaHash", &BuildID::SchemaHash},
  };
  for (const auto& [name, member] : fields) {
    if (expected.*member != actual.*member) {
      return base::MakeError<BuildIDMismatch>(std::string(name), expected.*member, actual.*member);
    }
  }
  return {};
}

const Record& Features::Schema() {
  using R = Features;
  static const Record r = Record::Of<R>(
      "Features", {
                      Field(&R::CoreSession, "CoreSession", "coreSession"),
                      Field(&R::PrimaryFileQueries, "PrimaryFileQueries", "primaryFileQueries"),
                      Field(&R::UserShell, "UserShell", "userShell"),
                      Field(&R::JobCancel, "JobCancel", "jobCancel"),
                      Field(&R::Memory, "Memory", "memory"),
                      Field(&R::Research, "Research", "research"),
                      Field(&R::MediaPreview, "MediaPreview", "mediaPreview"),
                      Field(&R::Attachments, "Attachments", "attachments"),
                      Field(&R::ClipboardImages, "ClipboardImages", "clipboardImages"),
                      Field(&R::SFTP, "SFTP", "sftp"),
                      Field(&R::LocalPathOperations, "LocalPathOperations", "localPathOperations"),
                      Field(&R::GitWrite, "GitWrite", "gitWrite"),
                      Field(&R::PTY, "PTY", "pty"),
                      Field(&R::DeliveryWorktree, "DeliveryWorktree", "deliveryWorktree"),
                  });
  return r;
}

const Record& ProtocolLimits::Schema() {
  using R = ProtocolLimits;
  static const Record r = Record::Of<R>(
      "ProtocolLimits",
      {
          Field(&R::FrameBytes, "FrameBytes", "frameBytes"),
          Field(&R::SnapshotHistoryBytes, "SnapshotHistoryBytes", "snapshotHistoryBytes"),
          Field(&R::ExternalizeFieldBytes, "ExternalizeFieldBytes", "externalizeFieldBytes"),
          Field(&R::ContentRefChunkBytes, "ContentRefChunkBytes", "contentRefChunkBytes"),
          Field(&R::ContentRefObjectBytes, "ContentRefObjectBytes", "contentRefObjectBytes"),
          Field(&R::ContentRefIdleMs, "ContentRefIdleMs", "contentRefIdleMs"),
          Field(&R::ContentRefMaxAgeMs, "ContentRefMaxAgeMs", "contentRefMaxAgeMs"),
          Field(&R::HistoryMaxTurns, "HistoryMaxTurns", "historyMaxTurns"),
          Field(&R::PageDefaultItems, "PageDefaultItems", "pageDefaultItems"),
          Field(&R::PageMaxItems, "PageMaxItems", "pageMaxItems"),
          Field(&R::SearchDefaultItems, "SearchDefaultItems", "searchDefaultItems"),
          Field(&R::SearchMaxItems, "SearchMaxItems", "searchMaxItems"),
          Field(&R::SearchMaxVisitedItems, "SearchMaxVisitedItems", "searchMaxVisitedItems"),
          Field(&R::PreviewBytes, "PreviewBytes", "previewBytes"),
          Field(&R::GitHistoryCommits, "GitHistoryCommits", "gitHistoryCommits"),
          Field(&R::GitPatchBytes, "GitPatchBytes", "gitPatchBytes"),
          Field(&R::RPCConcurrentHandlers, "RPCConcurrentHandlers", "rpcConcurrentHandlers"),
      });
  return r;
}

base::Error Capabilities::Validate() const {
  const protocol::Features& f = Features;
  if (!f.CoreSession || !f.PrimaryFileQueries || !f.UserShell || !f.JobCancel) {
    return validationError(
        "coreSession, primaryFileQueries, userShell, and jobCancel must be enabled");
  }
  if (f.MediaPreview || f.Attachments || f.ClipboardImages || f.SFTP || f.LocalPathOperations ||
      f.GitWrite || f.PTY || f.DeliveryWorktree) {
    return validationError("deferred Remote V1 capabilities must be disabled");
  }
  // Memory and research are the host's choice.
  if (Limits != FrozenProtocolLimits()) {
    return validationError("capability limits do not match the frozen Remote V1 contract");
  }
  return {};
}

const Record& Capabilities::Schema() {
  using R = Capabilities;
  static const Record r =
      Record::Of<R>("Capabilities", {
                                        Field(&R::Features, "Features", "features"),
                                        Field(&R::Limits, "Limits", "limits"),
                                    });
  return r;
}

ProtocolLimits FrozenProtocolLimits() {
  ProtocolLimits l;
  l.FrameBytes = 8388608;
  l.SnapshotHistoryBytes = 2097152;
  l.ExternalizeFieldBytes = 65536;
  l.ContentRefChunkBytes = 262144;
  l.ContentRefObjectBytes = 8388608;
  l.ContentRefIdleMs = 900000;
  l.ContentRefMaxAgeMs = 3600000;
  l.HistoryMaxTurns = 200;
  l.PageDefaultItems = 200;
  l.PageMaxItems = 1000;
  l.SearchDefaultItems = 20;
  l.SearchMaxItems = 100;
  l.SearchMaxVisitedItems = 10000;
  l.PreviewBytes = 262144;
  l.GitHistoryCommits = 100;
  l.GitPatchBytes = 1048576;
  l.RPCConcurrentHandlers = 64;
  return l;
}

Capabilities FrozenCapabilities() {
  Capabilities c;
  c.Features.CoreSession = true;
  c.Features.PrimaryFileQueries = true;
  c.Features.UserShell = true;
  c.Features.JobCancel = true;
  c.Limits = FrozenProtocolLimits();
  return c;
}

}  // namespace kestovan::remote::protocol
