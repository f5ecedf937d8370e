// Shared pieces of the index and switching tests: saved sessions written the way the agent leaves
// them (a transcript with one user turn and its ".meta" record) in a project's session folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "bot/gateway.h"
#include "provider/types.h"
#include "session/meta.h"

namespace kestovan::bot::testing {

inline base::Time IndexTestTime(int64_t unix_seconds) {
  return base::Time(std::chrono::seconds(unix_seconds));
}

struct SavedSessionSpec {
  std::string name;  // file name without ".jsonl"
  std::string preview = "hello";
  int64_t updated = 1700000000;
  std::string topicTitle;
  std::string scope;
};

// Writes the saved session into the session folder of root (the global one for a blank root) and
// gives the transcript's path.
inline std::string WriteSavedSession(std::string_view root, const SavedSessionSpec& spec) {
  const std::string dir = botSessionDir(root);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + spec.name + ".jsonl";
  {
    provider::Message m;
    m.Role = "user";
    m.Content = spec.preview.empty() ? "hi" : spec.preview;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << provider::MarshalMessage(m) << "\n";
    EXPECT_TRUE(out.good()) << path;
  }
  session::BranchMeta meta;
  meta.CreatedAt = IndexTestTime(spec.updated);
  meta.UpdatedAt = IndexTestTime(spec.updated);
  meta.Scope = spec.scope;
  meta.TopicTitle = spec.topicTitle;
  meta.SchemaVersion = 1;
  meta.Turns = 1;
  meta.Preview = spec.preview;
  EXPECT_FALSE(session::SaveBranchMetaPreserveUpdated(path, meta)) << path;
  return path;
}

}  // namespace kestovan::bot::testing
