// Outbound files of the Feishu/Lark adapter: a reference is a bare file name looked up in the
// folders the user configured for sending ("outbound_media_roots"), each opened as a confined
// root so that a link or ".." cannot reach a file outside it; the file is uploaded as an image
// (when its bytes sniff as one) or as a file and posted into the chat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "bot/feishu/adapter.h"
#include "bot/feishu/client.h"
#include "bot/model.h"
#include "control/sniff.h"
#include "fileutil/confined.h"
#include "fileutil/fd.h"

namespace kestovan::bot::feishu {
// Helpers of this file (in a namespace of its own: the package's sources compile in one batch).
namespace mediacpp {
namespace {

// "feishu outbound media: <name> must be between 1 byte and 25 MB".
base::Error sizeError(std::string_view name) {
  return base::Errorf("feishu outbound media: {} must be between 1 byte and 25 MB",
                      base::Quote(name));
}

// Whether ref names a file directly, with no folder, drive or stream part: anything with a "/",
// or a ":" (a drive or stream prefix where the system has them), and the names "." and "..".
bool bareFileName(std::string_view ref) {
  if (ref.empty() || ref == "." || ref == "..") return false;
  return ref.find_first_of("/:") == std::string_view::npos;
}

// Up to limit bytes of fd, going on after short reads and interruptions; the errno of a failed
// read.
base::Result<std::string> readAtMost(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read"));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One upload's answer: the key member of its data, or the failure in the operation's words
// ("image upload", "file upload").
base::Error uploadAnswer(const base::Result<Response>& resp, std::string_view what,
                         std::string_view key_member, std::string_view key_words,
                         std::string& key) {
  if (base::Error err = answerError(resp, what)) return err;
  key = dataString(resp->data, key_member);
  if (key.empty()) return base::Errorf("feishu {} error: missing {}", what, key_words);
  return base::Error();
}

}  // namespace
}  // namespace mediacpp

std::string feishuFileType(std::string_view name) {
  const size_t slash = name.find_last_of('/');
  const std::string_view base_name =
      slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base_name.find_last_of('.');
  if (dot == std::string_view::npos) return "stream";
  const std::string ext = base::ToLowerASCII(base_name.substr(dot));
  if (ext == ".opus") return "opus";
  if (ext == ".mp4") return "mp4";
  if (ext == ".pdf") return "pdf";
  if (ext == ".doc" || ext == ".docx") return "doc";
  if (ext == ".xls" || ext == ".xlsx") return "xls";
  if (ext == ".ppt" || ext == ".pptx") return "ppt";
  return "stream";
}

base::Result<std::vector<outboundMedia>> adapter::loadOutboundMedia(
    const std::vector<std::string>& refs) {
  std::vector<outboundMedia> files;
  size_t total = 0;
  for (const std::string& ref : refs) {
    auto file = readOutboundFile(ref);
    if (!file) return base::Fail(file.error());
    if (file->first.size() > kMaxResourceBytes - total) {
      return base::Fail(
          base::NewError("feishu outbound media: total payload must not exceed 25 MB"));
    }
    total += file->first.size();
    files.push_back(outboundMedia{.name = std::move(file->second), .data = std::move(file->first)});
  }
  return files;
}

base::Result<std::pair<std::string, std::string>> adapter::readOutboundFile(std::string_view ref) {
  const std::string name = botTrimmed(ref);
  if (name.empty()) return base::Fail(base::NewError("feishu outbound media: empty ref"));
  if (cfg.outbound_media_roots.empty()) {
    return base::Fail(base::NewError(
        "feishu outbound media: local file sending is disabled (set outbound_media_roots)"));
  }
  if (!mediacpp::bareFileName(name)) {
    return base::Fail(base::NewError("feishu outbound media: ref must be a bare file name"));
  }

  // Every root is visited, so that a name present in two of them is refused rather than taken
  // from whichever comes first.
  fileutil::Fd found;
  off_t found_size = 0;
  for (size_t i = 0; i < cfg.outbound_media_roots.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    const std::string root_path = botTrimmed(cfg.outbound_media_roots[i]);
    if (root_path.empty()) continue;
    if (root_path.front() != '/') {
      return base::Fail(
          base::Errorf("feishu outbound media: configured root {} must be absolute", number));
    }
    std::optional<fileutil::ConfinedRoot> root = fileutil::ConfinedRoot::Open(root_path);
    if (!root) {
      const int err = errno;
      if (err == ENOENT) continue;
      return base::Fail(base::Errorf("feishu outbound media: configured root {} is unavailable: {}",
                                     number, base::ErrnoError("open " + root_path, err)));
    }
    // The system stops a name at its first NUL: "a.txt\0.png" would open "a.txt". Such a name
    // is no valid file name and is refused as the system refuses one (EINVAL).
    fileutil::Fd file;
    int open_err = EINVAL;
    if (name.find('\0') == std::string::npos) {
      file = root->OpenFile(name);
      open_err = errno;
    }
    root.reset();  // the root handle is not needed past the open
    if (!file) {
      if (open_err == ENOENT) continue;
      return base::Fail(
          base::Errorf("feishu outbound media: cannot open {} in configured root {}: {}",
                       base::Quote(name), number, base::ErrnoError("open " + name, open_err)));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
      const int err = errno;
      return base::Fail(base::Errorf("feishu outbound media: stat {}: {}", base::Quote(name),
                                     base::ErrnoError("stat " + name, err)));
    }
    if (!S_ISREG(st.st_mode)) continue;  // a folder or a device is no file to send
    if (found) {
      return base::Fail(base::Errorf(
          "feishu outbound media: {} exists in more than one configured root", base::Quote(name)));
    }
    found = std::move(file);
    found_size = st.st_size;
  }
  if (!found) {
    return base::Fail(base::Errorf("feishu outbound media: {} not found in any configured root",
                                   base::Quote(name)));
  }
  if (found_size <= 0 || static_cast<uint64_t>(found_size) > kMaxResourceBytes) {
    return base::Fail(mediacpp::sizeError(name));
  }
  // The file may have grown since its status was read: one byte beyond the limit tells.
  auto data = mediacpp::readAtMost(found.get(), kMaxResourceBytes + 1);
  if (!data) {
    return base::Fail(
        base::Errorf("feishu outbound media: read {}: {}", base::Quote(name), data.error()));
  }
  if (data->empty() || data->size() > kMaxResourceBytes)
    return base::Fail(mediacpp::sizeError(name));
  return std::pair<std::string, std::string>(std::move(*data), name);
}

std::pair<SendResult, base::Error> adapter::sendMedia(const base::Context& ctx,
                                                      const std::vector<outboundMedia>& files,
                                                      const OutboundMessage& msg) {
  SendResult result;
  for (const outboundMedia& f : files) {
    auto [sent, err] = sendOneMedia(ctx, f.name, f.data, msg);
    if (err) {
      logger.Warn("feishu media send failed", {{"err", err}});
      return {std::move(result), err};
    }
    result.Merge(sent);
  }
  return {std::move(result), base::Error()};
}

std::pair<SendResult, base::Error> adapter::sendOneMedia(const base::Context& ctx,
                                                         std::string_view name,
                                                         std::string_view data,
                                                         const OutboundMessage& msg) {
  if (!control::SniffImageMime(data).empty()) {
    auto image_key = uploadImage(ctx, data);
    if (image_key) {
      return sendSDKContent(ctx, "image", base::CompactJson(base::Json{{"image_key", *image_key}}),
                            msg);
    }
    logger.Warn("feishu image upload failed; falling back to file", {{"err", image_key.error()}});
  }
  auto file_key = uploadFile(ctx, name, data);
  if (!file_key) return {SendResult{}, file_key.error()};
  return sendSDKContent(ctx, "file", base::CompactJson(base::Json{{"file_key", *file_key}}), msg);
}

base::Result<std::string> adapter::uploadImage(const base::Context& ctx, std::string_view data) {
  auto client = sdkClient();
  if (!client) return base::Fail(client.error());
  const Request req{
      .method = "POST",
      .path = "/open-apis/im/v1/images",
      .form = {FormPart{.name = "image_type", .value = "message"},
               FormPart{.name = "image", .value = std::string(data), .fileName = "image"}}};
  std::string key;
  base::Error err = withTransientRetry(
      ctx, &logger, clock, "upload image", [&](const base::Context& c) -> base::Error {
        return mediacpp::uploadAnswer((*client)->Do(c, req), "image upload", "image_key",
                                      "image key", key);
      });
  if (err) return base::Fail(err);
  return key;
}

base::Result<std::string> adapter::uploadFile(const base::Context& ctx, std::string_view name,
                                              std::string_view data) {
  auto client = sdkClient();
  if (!client) return base::Fail(client.error());
  const std::string file_name = botBlank(name) ? std::string("media.bin") : std::string(name);
  const Request req{
      .method = "POST",
      .path = "/open-apis/im/v1/files",
      .form = {FormPart{.name = "file_type", .value = feishuFileType(file_name)},
               FormPart{.name = "file_name", .value = file_name},
               FormPart{.name = "file", .value = std::string(data), .fileName = file_name}}};
  std::string key;
  base::Error err = withTransientRetry(
      ctx, &logger, clock, "upload file", [&](const base::Context& c) -> base::Error {
        return mediacpp::uploadAnswer((*client)->Do(c, req), "file upload", "file_key", "file key",
                                      key);
      });
  if (err) return base::Fail(err);
  return key;
}

}  // namespace kestovan::bot::feishu
