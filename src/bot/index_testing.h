// Shared pieces of the index and switching tests and the index benchmark: saved sessions written
// the way the agent leaves them (a transcript with one user turn and its ".meta" record) in a
// project's session folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "bot/gateway.h"
#include "provider/types.h"
#include "session/meta.h"

namespace kestovan::bot::testing {

inline base::Time IndexTestTime(int64_t unix_seconds) {
  return base::Time(std::chrono::seconds(unix_seconds));
}

// Writes bytes to path, making its folders; throws std::runtime_error when it cannot.
inline void WriteIndexTestFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.good()) throw std::runtime_error("write " + path);
}

struct SavedSessionSpec {
  std::string name;  // file name without ".jsonl"
  std::string preview = "hello";
  int64_t updated = 1700000000;
  std::string topicTitle;
  std::string scope;
};

// Writes the saved session into the session folder of root (the global one for a blank root) and
// gives the transcript's path; throws std::runtime_error when it cannot be written.
inline std::string WriteSavedSession(std::string_view root, const SavedSessionSpec& spec) {
  const std::string path = botSessionDir(root) + "/" + spec.name + ".jsonl";
  provider::Message m;
  m.Role = "user";
  m.Content = spec.preview.empty() ? "hi" : spec.preview;
  WriteIndexTestFile(path, provider::MarshalMessage(m) + "\n");
  session::BranchMeta meta;
  meta.CreatedAt = IndexTestTime(spec.updated);
  meta.UpdatedAt = IndexTestTime(spec.updated);
  meta.Scope = spec.scope;
  meta.TopicTitle = spec.topicTitle;
  meta.SchemaVersion = 1;
  meta.Turns = 1;
  meta.Preview = spec.preview;
  if (base::Error err = session::SaveBranchMetaPreserveUpdated(path, meta)) {
    throw std::runtime_error(err.Message());
  }
  return path;
}

}  // namespace kestovan::bot::testing
