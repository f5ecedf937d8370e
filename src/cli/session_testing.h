// Test helper of the command line: a saved one-turn conversation in a session folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "provider/types.h"
#include "session/list.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"

namespace kestovan::cli::testing {

// A user turn and the answer saved as a new session of folder named after name, with its ".meta"
// record (the model recorded there is meta_model); the session's path.
inline std::string seedOneTurnSession(const std::string& folder, const std::string& name,
                                      const std::string& user_text, const std::string& answer,
                                      const std::string& meta_model) {
  session::Session s;
  provider::Message u;
  u.Role = "user";
  u.Content = user_text;
  provider::Message a;
  a.Role = "assistant";
  a.Content = answer;
  s.Replace(std::vector<provider::Message>{u, a});
  std::string path = session::NewSessionPath(folder, name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  EXPECT_FALSE(session::Save(s, path));
  EXPECT_FALSE(session::UpdateSessionMeta(path, meta_model, user_text, 1, true));
  return path;
}

}  // namespace kestovan::cli::testing
